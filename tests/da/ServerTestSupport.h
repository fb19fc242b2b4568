// Test support for servers created in the test process: the server's settings in a registry store
// of the test program's own, and an object's interface as a typed pointer.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/com/Unknown.h"
#include "platform/registry/Registry.h"

namespace servertest {

inline constexpr const char* kServerKey = "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE";

// Points TESSALY_REGISTRY at an empty store named after the test program and its process; the
// store's path, to remove at the end.
inline std::string UseFreshRegistry(const std::string& name) {
  std::string path = ::testing::TempDir() + name + "-" + std::to_string(getpid()) + ".db";
  unlink(path.c_str());
  setenv("TESSALY_REGISTRY", path.c_str(), 1);
  return path;
}

inline void WriteDword(const std::string& name, DWORD value) {
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, kServerKey), ERROR_SUCCESS);
  ASSERT_EQ(RegSetDword(key.Get(), name, value), ERROR_SUCCESS);
}

inline void WriteConfigurationFile(const std::string& path) {
  CRegKey key;
  ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, std::string(kServerKey) + "\\Configuration"), ERROR_SUCCESS);
  ASSERT_EQ(RegSetString(key.Get(), "FileName", path, REG_SZ), ERROR_SUCCESS);
}

// The object's interface iid, or null.
template <class T>
ComPtr<T> As(IUnknown* object, REFIID iid) {
  ComPtr<T> typed;
  if (object != nullptr) QueryInterfaceAs(object, iid, typed);
  return typed;
}

}  // namespace servertest

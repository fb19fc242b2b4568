// A private registry database per test, helpers that write the server's values into it, and an
// application whose store has no file, for tests that are not about the configuration file.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/com/TaskAllocator.h"
#include "platform/registry/Registry.h"
#include "server/app/CKoyoApplication.h"

inline constexpr const char* kServerKeyPath = "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE";

class RegistryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> sequence{0};
    path_ = ::testing::TempDir() + "tessaly-app-" + std::to_string(getpid()) + "-" +
            std::to_string(sequence++) + ".db";
    unlink(path_.c_str());
    setenv("TESSALY_REGISTRY", path_.c_str(), 1);
    ResetOutOfMemoryCount();
  }
  void TearDown() override {
    ResetOutOfMemoryCount();
    unlink(path_.c_str());
  }

 public:
  static void WriteDword(const std::string& name, DWORD value, const char* subKey = kServerKeyPath) {
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, subKey), ERROR_SUCCESS);
    ASSERT_EQ(RegSetDword(key.Get(), name, value), ERROR_SUCCESS);
  }
  static void WriteString(const std::string& name, const std::string& value, DWORD type = REG_SZ,
                          const char* subKey = kServerKeyPath) {
    CRegKey key;
    ASSERT_EQ(key.Create(HKEY_LOCAL_MACHINE, subKey), ERROR_SUCCESS);
    ASSERT_EQ(RegSetString(key.Get(), name, value, type), ERROR_SUCCESS);
  }
  static void WriteConfigurationString(const std::string& name, const std::string& value) {
    WriteString(name, value, REG_SZ, "SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE\\Configuration");
  }

 protected:
  std::string path_;
};

// This server's application with a store that has no file to open, which counts as loaded.
class FileLessApplication : public CKoyoApplication {
 public:
  static ComPtr<FileLessApplication> Create() {
    ComPtr<FileLessApplication> application = MakeCom<FileLessApplication>();
    EXPECT_EQ(application->Construct(), S_OK);
    return application;
  }

 protected:
  HRESULT CreateConfigStore(ComPtr<COPCConfigStore>& store) override {
    store = MakeCom<COPCConfigStore>();
    return S_OK;
  }
};

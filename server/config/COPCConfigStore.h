// COPCConfigStore: the store of the loaded configuration (the operations the application drives), and
// IOPCPersistFile, the interface through which a store is opened on its configuration file.
#pragma once
#include <string>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"

class COPCApplication;

// Access modes of IOPCPersistFile::Load.
constexpr DWORD STGM_READ = 0x00000000;

// {6F1D2A40-3B7C-4E55-9A1E-2C8D4B7F0A11}
constexpr IID IID_IOPCPersistFile =
    MakeGuid(0x6F1D2A40, 0x3B7C, 0x4E55, {0x9A, 0x1E, 0x2C, 0x8D, 0x4B, 0x7F, 0x0A, 0x11});

// Opening a store on a file. A store that does not offer it has nothing to open and counts as loaded.
struct IOPCPersistFile : public virtual IUnknown {
  virtual HRESULT Load(const std::string& path, DWORD mode) = 0;
};

class COPCConfigStore : public CUnknown {
 public:
  // Out of line: the counted application member needs the complete class, which derived stores in
  // this library do not include.
  COPCConfigStore();

  // The "CreateCounters" and "ShowCounters" settings, given before the application.
  virtual HRESULT SetCreateCounters(bool createCounters);
  virtual HRESULT SetShowCounters(bool showCounters);
  bool CreateCounters() const;
  bool ShowCounters() const;

  virtual HRESULT SetApplication(COPCApplication* application);
  // Drops the application when it uninitialises, so that the two do not keep each other alive.
  virtual HRESULT DetachApplication();
  virtual HRESULT GetApplication(ComPtr<COPCApplication>& application);

 protected:
  ~COPCConfigStore() override;

  mutable CCriticalSection lock_;

 private:
  ComPtr<COPCApplication> application_;
  bool createCounters_ = false;
  bool showCounters_ = false;
};

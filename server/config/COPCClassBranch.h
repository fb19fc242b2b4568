// COPCClassBranch: a branch that also answers a class interface naming what kind of branch it is.
#pragma once
#include "server/config/COPCMemoryBranch.h"

// {6A0E39B2-5C1D-4F3E-9B7A-2D41C8E5F314}
inline constexpr IID IID_IOPCClassBranch =
    MakeGuid(0x6A0E39B2, 0x5C1D, 0x4F3E, {0x9B, 0x7A, 0x2D, 0x41, 0xC8, 0xE5, 0xF3, 0x14});

// The one more interface of a class branch: the class of the branch (for example the port or device
// class of the configuration) and an object that serves it, so that users reach the branch's own
// services (a driver interface, a counter source) through the tree.
struct IOPCClassBranch : public virtual IUnknown {
  virtual HRESULT GetBranchClass(CLSID& branchClass) = 0;
  // The serving object, counted; S_FALSE and null when there is none.
  virtual HRESULT GetClassObject(ComPtr<IUnknown>& classObject) = 0;
};

class COPCClassBranch : public COPCMemoryBranch,
                        public virtual IOPCClassBranch,
                        private CCountedObject<COPCClassBranch> {
 public:
  static constexpr const char* kObjectCounterName = "COPCClassBranch";

  COPCClassBranch(std::string name, const CLSID& branchClass, IUnknown* classObject = nullptr);
  ~COPCClassBranch() override;

  HRESULT GetBranchClass(CLSID& branchClass) override;
  HRESULT GetClassObject(ComPtr<IUnknown>& classObject) override;
  void SetClassObject(IUnknown* classObject);

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  const CLSID branchClass_;
  ComPtr<IUnknown> classObject_;
};

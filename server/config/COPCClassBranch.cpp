// COPCClassBranch: the class interface of a branch.
#include "server/config/COPCClassBranch.h"

#include "server/config/AddressSpaceLock.h"
#include "server/engine/Locks.h"

// Adds to a tree branch a class ID fixed at construction and a serving object that can be replaced
// later. The extra interface is answered here and other requests go to the base class; the tree
// lock guards the object pointer.
COPCClassBranch::COPCClassBranch(std::string name, const CLSID& branchClass, IUnknown* classObject)
    : COPCMemoryBranch(std::move(name)), branchClass_(branchClass), classObject_(classObject) {}

COPCClassBranch::~COPCClassBranch() = default;

void* COPCClassBranch::GetInterface(REFIID iid) {
  if (iid == IID_IOPCClassBranch) return static_cast<IOPCClassBranch*>(this);
  return COPCMemoryBranch::GetInterface(iid);
}

HRESULT COPCClassBranch::GetBranchClass(CLSID& branchClass) {
  branchClass = branchClass_;
  return S_OK;
}

HRESULT COPCClassBranch::GetClassObject(ComPtr<IUnknown>& classObject) {
  // The counted copy is taken under the lock, so it stays valid if SetClassObject replaces the
  // member afterwards.
  CReadLock lock(AddressSpaceTreeLock());
  classObject = classObject_;
  return classObject_ ? S_OK : S_FALSE;
}

void COPCClassBranch::SetClassObject(IUnknown* classObject) {
  CWriteLock lock(AddressSpaceTreeLock());
  classObject_ = classObject;
}

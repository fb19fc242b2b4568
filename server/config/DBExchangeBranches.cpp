// The configuration branches: their table tags and the settings their rows give them.
#include "server/config/DBExchangeBranches.h"

#include "server/config/AddressSpaceLock.h"
#include "server/config/ConfigTableRules.h"
#include "server/engine/Locks.h"

// Keeps on each node the settings its configuration row gave it and hands them out as copies. The
// getters and setters here hold the one address-space tree lock for their own call only, so a
// single call sees a consistent state, while two calls in sequence may see different rows.
// GetInterface works from the most derived class upwards: a port or device answers its own
// identifier, then passes the request to the branch class, which passes it on to COPCClassBranch.
CDBExchangeBranch::CDBExchangeBranch(std::string name, ConfigTable table, const CLSID& branchClass)
    : COPCClassBranch(std::move(name), branchClass), table_(table) {}

void* CDBExchangeBranch::GetInterface(REFIID iid) {
  if (iid == IID_CDBExchangeBranch) return static_cast<CDBExchangeBranch*>(this);
  return COPCClassBranch::GetInterface(iid);
}

LONG CDBExchangeBranch::Key() {
  CReadLock lock(AddressSpaceTreeLock());
  return key_;
}

void CDBExchangeBranch::SetKey(LONG key) {
  CWriteLock lock(AddressSpaceTreeLock());
  key_ = key;
}

bool CDBExchangeBranch::NodeFlag() {
  CReadLock lock(AddressSpaceTreeLock());
  return nodeFlag_;
}

void CDBExchangeBranch::SetNodeFlag(bool flag) {
  CWriteLock lock(AddressSpaceTreeLock());
  nodeFlag_ = flag;
}

std::optional<WORD> CDBExchangeBranch::Template2Parameter() {
  CReadLock lock(AddressSpaceTreeLock());
  return template2Parameter_;
}

void CDBExchangeBranch::SetTemplate2Parameter(std::optional<WORD> parameter) {
  CWriteLock lock(AddressSpaceTreeLock());
  template2Parameter_ = parameter;
}

void* CDBExchangePort::GetInterface(REFIID iid) {
  if (iid == IID_CDBExchangePort) return static_cast<CDBExchangePort*>(this);
  return CDBExchangeBranch::GetInterface(iid);
}

void CDBExchangePort::ApplyRow(const PortsRow& row) {
  // The name is worked out before the lock is taken, so the lock covers just the two assignments,
  // and readers find the row and its name changed together.
  std::string deviceName = SerialDeviceNameFromText(row.SerialDeviceName);
  CWriteLock lock(AddressSpaceTreeLock());
  row_ = row;
  serialDeviceName_ = std::move(deviceName);
}

PortsRow CDBExchangePort::Row() {
  CReadLock lock(AddressSpaceTreeLock());
  return row_;
}

std::string CDBExchangePort::SerialDeviceName() {
  CReadLock lock(AddressSpaceTreeLock());
  return serialDeviceName_;
}

void* CDBExchangeDevice::GetInterface(REFIID iid) {
  if (iid == IID_CDBExchangeDevice) return static_cast<CDBExchangeDevice*>(this);
  return CDBExchangeBranch::GetInterface(iid);
}

void CDBExchangeDevice::ApplyRow(const DevicesRow& row, IUnknown* parameterSet) {
  CWriteLock lock(AddressSpaceTreeLock());
  row_ = row;
  parameterSet_ = parameterSet;
}

DevicesRow CDBExchangeDevice::Row() {
  CReadLock lock(AddressSpaceTreeLock());
  return row_;
}

LONG CDBExchangeDevice::DeviceParametersKey() {
  CReadLock lock(AddressSpaceTreeLock());
  // The substitution is made on reading: DeviceParametersID 0 gives 2 here, while Row() still
  // returns the stored 0.
  return EffectiveParametersKey(row_.DeviceParametersID);
}

HRESULT CDBExchangeDevice::GetDeviceParameters(ComPtr<IUnknown>& parameterSet) {
  CReadLock lock(AddressSpaceTreeLock());
  parameterSet = parameterSet_;
  // S_FALSE is a success code, so SUCCEEDED cannot tell a missing set from a found one.
  return parameterSet_ ? S_OK : S_FALSE;
}

// COPCOperation: building the batch (positions and members) and registering its tags.
#include "server/engine/COPCOperation.h"

#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCTag.h"
#include "server/engine/LockedName.h"
#include "server/engine/Locks.h"

COPCOperation::~COPCOperation() = default;

HRESULT COPCOperation::Attach(COPCScanner* scanner) {
  ComPtr<COPCScanner> old;  // released after the locks
  std::map<COPCTag*, Member> oldMembers;
  if (scanner == nullptr) {
    // The batch's tags are released outside the lock as well: a tag's destruction may reach its
    // channel, which must not happen under an operation lock.
    CWriteLock lock(operationLock_);
    oldMembers.swap(members_);
    ClearBatchLocked();
  }
  std::lock_guard<std::mutex> guard(stateLock_);
  old = std::move(scanner_);
  scanner_ = scanner;
  return S_OK;
}

HRESULT COPCOperation::GetScanner(ComPtr<COPCScanner>& scanner) {
  std::lock_guard<std::mutex> guard(stateLock_);
  scanner = scanner_;
  return scanner_ ? S_OK : S_FALSE;
}

void COPCOperation::ClearBatchLocked() {
  positions_.clear();
  members_.clear();
  group_ = nullptr;
  locale_ = 0;
}

HRESULT COPCOperation::EnterMemberLocked(COPCTag* tag, DWORD propertyId, const DWORD* position) {
  if (tag == nullptr) return E_INVALIDARG;
  try {
    Member& member = members_[tag];
    if (!member.tag) member.tag = tag;
    std::vector<DWORD>& positions = member.properties[propertyId];
    if (position != nullptr) positions.push_back(*position);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCOperation::SetMembers(DWORD count, COPCTag* const* tags, const DWORD* propertyIds) {
  if (count != 0 && (tags == nullptr || propertyIds == nullptr)) return E_INVALIDARG;
  std::map<COPCTag*, Member> oldMembers;
  CWriteLock lock(operationLock_);
  oldMembers.swap(members_);
  ClearBatchLocked();
  HRESULT result = S_OK;
  for (DWORD i = 0; i < count; ++i) {
    if (FAILED(EnterMemberLocked(tags[i], propertyIds[i], nullptr))) result = S_FALSE;
  }
  HRESULT hr = RegisterMembers();
  if (FAILED(hr)) return hr;
  return hr == S_FALSE ? S_FALSE : result;
}

HRESULT COPCOperation::SetItems(IOPCOperationGroup* group, DWORD count, const OPCHANDLE* serverHandles) {
  if (group == nullptr || (count != 0 && serverHandles == nullptr)) return E_INVALIDARG;
  std::map<COPCTag*, Member> oldMembers;
  CWriteLock lock(operationLock_);
  oldMembers.swap(members_);
  ClearBatchLocked();
  group_ = group;
  LCID locale = 0;
  if (SUCCEEDED(group->GetLocale(&locale))) locale_ = locale;
  try {
    positions_.resize(count);
  } catch (const std::bad_alloc&) {
    ClearBatchLocked();
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  for (DWORD i = 0; i < count; ++i) {
    Position& position = positions_[i];
    ComPtr<IOPCOperationItem> item;
    OPCHANDLE clientHandle = 0;
    HRESULT hr = group->GetOperationItem(serverHandles[i], item, &clientHandle);
    if (SUCCEEDED(hr) && !item) hr = OPC_E_INVALIDHANDLE;
    ComPtr<COPCTag> tag;
    DWORD propertyId = 0;
    if (SUCCEEDED(hr)) hr = item->GetTag(tag);
    if (SUCCEEDED(hr) && !tag) hr = E_UNEXPECTED;
    if (SUCCEEDED(hr)) hr = item->GetPropertyId(&propertyId);
    if (SUCCEEDED(hr)) {
      position.clientHandle = clientHandle;
      position.item = item;
      hr = EnterMemberLocked(tag.Get(), propertyId, &i);
      if (FAILED(hr)) position.item = nullptr;
    }
    position.initialError = hr;
  }
  HRESULT hr = RegisterMembers();
  return FAILED(hr) ? hr : S_OK;
}

HRESULT COPCOperation::RegisterMembers() {
  CWriteLock lock(operationLock_);
  HRESULT result = S_OK;
  std::vector<DWORD> ids;
  for (auto& [raw, member] : members_) {
    try {
      ids.clear();
      for (const auto& [propertyId, positions] : member.properties) ids.push_back(propertyId);
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    // A tag that cannot register stays in the batch: its read or write then fails per item.
    if (FAILED(AddTag(member.tag.Get(), static_cast<DWORD>(ids.size()), ids.data()))) result = S_FALSE;
  }
  return result;
}

HRESULT COPCOperation::SetName(const std::string& name) { return CopyNameLocked(stateLock_, name, name_); }

HRESULT COPCOperation::GetName(std::string& name) { return CopyNameLocked(stateLock_, name_, name); }

HRESULT COPCOperation::GetLocale(LCID* locale) {
  if (locale == nullptr) return E_POINTER;
  CWriteLock lock(operationLock_);
  *locale = locale_;
  return S_OK;
}

HRESULT COPCOperation::Complete() { return S_OK; }

DWORD COPCOperation::GetPositionCount() {
  CWriteLock lock(operationLock_);
  return static_cast<DWORD>(positions_.size());
}

DWORD COPCOperation::GetMemberTagCount() {
  CWriteLock lock(operationLock_);
  return static_cast<DWORD>(members_.size());
}

std::vector<std::pair<ComPtr<COPCTag>, DWORD>> COPCOperation::GetMembers() {
  CWriteLock lock(operationLock_);
  std::vector<std::pair<ComPtr<COPCTag>, DWORD>> members;
  for (const auto& [raw, member] : members_) {
    for (const auto& [propertyId, positions] : member.properties)
      members.emplace_back(member.tag, propertyId);
  }
  return members;
}

// COPCOperation: building the batch (positions and members) and registering its tags.
#include "server/engine/COPCOperation.h"

#include <algorithm>
#include <functional>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCTag.h"
#include "server/engine/LockedName.h"
#include "server/engine/Locks.h"

COPCOperation::~COPCOperation() = default;

// A non-null scanner leaves the batch as it is. With null, the operation lock's block ends before
// stateLock_ is taken, so the two locks are never nested here.
HRESULT COPCOperation::Attach(COPCScanner* scanner) {
  ComPtr<COPCScanner> old;  // released after the locks
  std::vector<Member> oldMembers;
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

// Both outcomes pass SUCCEEDED: S_FALSE means that the returned pointer is null, so a caller has
// to tell the two codes apart or test the pointer.
HRESULT COPCOperation::GetScanner(ComPtr<COPCScanner>& scanner) {
  std::lock_guard<std::mutex> guard(stateLock_);
  scanner = scanner_;
  return scanner_ ? S_OK : S_FALSE;
}

// Clearing members_ here would drop the tag references under the lock, so callers that replace a
// batch swap members_ into a local vector first.
void COPCOperation::ClearBatchLocked() {
  positions_.clear();
  members_.clear();
  memberPositions_.clear();
  memberTagCount_ = 0;
  group_ = nullptr;
  locale_ = 0;
}

// The position comes by pointer so that null can mean "none"; it is stored as kNoPosition, which
// FinishMembersLocked leaves out of memberPositions_.
HRESULT COPCOperation::EnterMemberLocked(std::vector<MemberEntry>& entries, COPCTag* tag, DWORD propertyId,
                                         const DWORD* position) {
  if (tag == nullptr) return E_INVALIDARG;
  try {
    entries.push_back({tag, propertyId, position != nullptr ? *position : kNoPosition});
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// Needs members_, memberPositions_ and memberTagCount_ cleared beforehand. Example, with tag A
// sorting before B: positions 0 to 3 ask for (A,0), (B,0), (A,0), (A,5). Sorted, the positions run
// 0, 2, 3, 1, which becomes memberPositions_. The members are (A,0) with first 0 and count 2,
// (A,5) with first 2 and count 1, (B,0) with first 3 and count 1; memberTagCount_ is 2.
HRESULT COPCOperation::FinishMembersLocked(std::vector<MemberEntry>& entries) {
  // Stable, so that the positions of a pair keep the order in which they were entered.
  std::stable_sort(entries.begin(), entries.end(), [](const MemberEntry& a, const MemberEntry& b) {
    // std::less orders unrelated pointers consistently, which the built-in < does not promise.
    return a.tag.Get() != b.tag.Get() ? std::less<COPCTag*>()(a.tag.Get(), b.tag.Get())
                                      : a.propertyId < b.propertyId;
  });
  try {
    // A first pass counts distinct pairs and real positions, so that both tables are reserved at
    // their exact size before the second pass fills them.
    std::size_t pairs = 0, positions = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i == 0 || entries[i].tag.Get() != entries[i - 1].tag.Get() ||
          entries[i].propertyId != entries[i - 1].propertyId)
        ++pairs;
      if (entries[i].position != kNoPosition) ++positions;
    }
    members_.reserve(pairs);
    memberPositions_.reserve(positions);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const MemberEntry& entry = entries[i];
      const bool newTag = members_.empty() || members_.back().tag.Get() != entry.tag.Get();
      if (newTag || members_.back().propertyId != entry.propertyId) {
        // The pair's positions start at the current end of memberPositions_. They stay contiguous
        // because sorting has put equal pairs next to each other.
        members_.push_back({entry.tag, entry.propertyId, static_cast<DWORD>(memberPositions_.size()), 0});
        if (newTag) ++memberTagCount_;
      }
      if (entry.position != kNoPosition) {
        memberPositions_.push_back(entry.position);
        ++members_.back().positionCount;
      }
    }
  } catch (const std::bad_alloc&) {
    // The tables may be partly filled at this point; both callers clear the batch when this fails.
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCOperation::SetMembers(DWORD count, COPCTag* const* tags, const DWORD* propertyIds) {
  if (count != 0 && (tags == nullptr || propertyIds == nullptr)) return E_INVALIDARG;
  // Declared before the lock, so the previous batch's tags are released only after the lock is
  // gone.
  std::vector<Member> oldMembers;
  CWriteLock lock(operationLock_);
  oldMembers.swap(members_);
  ClearBatchLocked();
  HRESULT result = S_OK;
  std::vector<MemberEntry> entries;
  try {
    entries.reserve(count);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  for (DWORD i = 0; i < count; ++i) {
    if (FAILED(EnterMemberLocked(entries, tags[i], propertyIds[i], nullptr))) result = S_FALSE;
  }
  if (FAILED(FinishMembersLocked(entries))) {
    ClearBatchLocked();
    return E_OUTOFMEMORY;
  }
  HRESULT hr = RegisterMembers();
  if (FAILED(hr)) return hr;
  // S_FALSE from either source survives: a pair that was not entered, or a tag that refused to
  // register.
  return hr == S_FALSE ? S_FALSE : result;
}

namespace {

// What the group says of one of its handles.
struct GroupItem {
  HRESULT hr = S_OK;
  ComPtr<IOPCOperationItem> item;
  OPCHANDLE clientHandle = 0;
  ComPtr<COPCTag> tag;
  DWORD propertyId = 0;
};

// Each step runs only if the ones before it succeeded, so hr keeps the first failure. A success
// that delivers no item or no tag is turned into an error, so callers may use both pointers
// whenever hr is a success.
GroupItem AskGroup(IOPCOperationGroup* group, OPCHANDLE serverHandle) {
  GroupItem asked;
  asked.hr = group->GetOperationItem(serverHandle, asked.item, &asked.clientHandle);
  if (SUCCEEDED(asked.hr) && !asked.item) asked.hr = OPC_E_INVALIDHANDLE;
  if (SUCCEEDED(asked.hr)) asked.hr = asked.item->GetTag(asked.tag);
  if (SUCCEEDED(asked.hr) && !asked.tag) asked.hr = E_UNEXPECTED;
  if (SUCCEEDED(asked.hr)) asked.hr = asked.item->GetPropertyId(&asked.propertyId);
  return asked;
}

}  // namespace

HRESULT COPCOperation::SetItems(IOPCOperationGroup* group, DWORD count, const OPCHANDLE* serverHandles) {
  if (group == nullptr || (count != 0 && serverHandles == nullptr)) return E_INVALIDARG;
  // The group is asked before operationLock_ is taken: its calls take the group's lock, which a
  // synchronous read or write already holds when it sets the operation's items, so taking them
  // under operationLock_ would order the two locks both ways across the pooled operations.
  LCID locale = 0;
  const bool hasLocale = SUCCEEDED(group->GetLocale(&locale));
  std::vector<GroupItem> asked;
  bool outOfMemory = false;
  try {
    asked.reserve(count);
    for (DWORD i = 0; i < count; ++i) asked.push_back(AskGroup(group, serverHandles[i]));
  } catch (const std::bad_alloc&) {
    // Only noted here, because the previous batch must still be dropped under the lock before the
    // call fails.
    outOfMemory = true;
  }
  std::vector<Member> oldMembers;
  CWriteLock lock(operationLock_);
  oldMembers.swap(members_);
  ClearBatchLocked();
  group_ = group;
  // Without a locale from the group, locale_ keeps the 0 that ClearBatchLocked set.
  if (hasLocale) locale_ = locale;
  std::vector<MemberEntry> entries;
  try {
    if (!outOfMemory) {
      // All positions exist from the start, so index i always belongs to serverHandles[i], even
      // when that handle's lookup failed.
      positions_.resize(count);
      entries.reserve(count);
    }
  } catch (const std::bad_alloc&) {
    outOfMemory = true;
  }
  if (outOfMemory) {
    ClearBatchLocked();
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  for (DWORD i = 0; i < count; ++i) {
    Position& position = positions_[i];
    const GroupItem& item = asked[i];
    // A failed handle keeps its position with a null item and adds no member. With three handles
    // of which the second is unknown, positions_ has three entries, and only 0 and 2 can appear in
    // memberPositions_.
    HRESULT hr = item.hr;
    if (SUCCEEDED(hr)) {
      position.clientHandle = item.clientHandle;
      position.item = item.item;
      hr = EnterMemberLocked(entries, item.tag.Get(), item.propertyId, &i);
      if (FAILED(hr)) position.item = nullptr;
    }
    position.initialError = hr;
  }
  if (FAILED(FinishMembersLocked(entries))) {
    ClearBatchLocked();
    return E_OUTOFMEMORY;
  }
  HRESULT hr = RegisterMembers();
  // A tag's refusal (S_FALSE) is folded into S_OK here, unlike in SetMembers.
  return FAILED(hr) ? hr : S_OK;
}

// Relies on members_ being ordered by tag: each run of equal tags becomes one AddTag call. Members
// (A,0), (A,5), (B,0) give AddTag(A, 2, {0, 5}) and then AddTag(B, 1, {0}). SetMembers and
// SetItems call this with operationLock_ already held, so the lock must allow re-entry by the same
// thread.
HRESULT COPCOperation::RegisterMembers() {
  CWriteLock lock(operationLock_);
  HRESULT result = S_OK;
  std::vector<DWORD> ids;
  for (std::size_t first = 0; first < members_.size();) {
    COPCTag* tag = members_[first].tag.Get();
    std::size_t end = first;
    try {
      ids.clear();
      for (; end < members_.size() && members_[end].tag.Get() == tag; ++end) ids.push_back(members_[end].propertyId);
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    // A tag that cannot register stays in the batch: its read or write then fails per item.
    if (FAILED(AddTag(tag, static_cast<DWORD>(ids.size()), ids.data()))) result = S_FALSE;
    first = end;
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

// Counts handles whose lookup failed as well; a batch from SetMembers has none.
DWORD COPCOperation::GetPositionCount() {
  CWriteLock lock(operationLock_);
  return static_cast<DWORD>(positions_.size());
}

DWORD COPCOperation::GetMemberTagCount() {
  CWriteLock lock(operationLock_);
  return memberTagCount_;
}

// The copy holds its own tag references, so it stays usable after the batch is replaced. A pair
// asked for by several positions appears once.
std::vector<std::pair<ComPtr<COPCTag>, DWORD>> COPCOperation::GetMembers() {
  CWriteLock lock(operationLock_);
  std::vector<std::pair<ComPtr<COPCTag>, DWORD>> members;
  for (const Member& member : members_) members.emplace_back(member.tag, member.propertyId);
  return members;
}

// COPCEnumGroup: Next, Skip, Reset and Clone over a snapshot of a server's groups.
#include "server/da/COPCEnumGroup.h"

#include <algorithm>
#include <new>

#include "server/mgmt/CounterTable.h"

// Steps through a fixed list of named groups for one of two COM enumerator interfaces; the iid
// given at construction decides which one and selects the matching run of call counters. The list
// does not change after construction, so the only moving state is position_, which Next, Skip and
// Reset update under lock_. It stays between 0 and the list size, so the subtraction that yields
// the remaining count cannot wrap. A request that runs past the end takes what is left and returns
// S_FALSE. A clone copies list and position and then advances on its own.
COPCEnumGroup::COPCEnumGroup(REFIID iid, COPCApplication* application, std::vector<Entry> entries)
    : iid_(iid),
      firstCounter_(iid == IID_IEnumString ? counters::kEnumGroupStringNext : counters::kEnumGroupUnknownNext),
      application_(application),
      entries_(std::move(entries)) {}

COPCEnumGroup::~COPCEnumGroup() = default;

// Both interfaces are inherited, but only the one matching iid_ is answered. IUnknown goes through
// IEnumUnknown in either case, because the class has more than one IUnknown base and identity
// needs one fixed pointer.
void* COPCEnumGroup::GetInterface(REFIID iid) {
  if (iid == iid_ && iid == IID_IEnumUnknown) return static_cast<IEnumUnknown*>(this);
  if (iid == iid_ && iid == IID_IEnumString) return static_cast<IEnumString*>(this);
  if (iid == IID_IUnknown) return static_cast<IUnknown*>(static_cast<IEnumUnknown*>(this));
  return nullptr;
}

void COPCEnumGroup::Count(DWORD method) {
  if (application_) application_->CountCall(firstCounter_ + method);
}

HRESULT COPCEnumGroup::Next(ULONG celt, std::vector<ComPtr<IUnknown>>* elements) {
  Count(counters::kEnumNext);
  if (elements == nullptr) return E_INVALIDARG;
  elements->clear();
  CCriticalSectionLock guard(lock_);
  // With 5 entries, position_ 3 and celt 4, count is 2: two groups go out, position_ becomes 5 and
  // the result is S_FALSE.
  const std::size_t count = std::min<std::size_t>(celt, entries_.size() - position_);
  try {
    elements->reserve(count);
    for (std::size_t i = 0; i < count; ++i) elements->push_back(entries_[position_ + i].group);
  } catch (const std::bad_alloc&) {
    elements->clear();
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // Moved only after all copies succeeded, so a call that ran out of memory can be repeated from
  // the same place.
  position_ += count;
  return count == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumGroup::Next(ULONG celt, std::string* elements, ULONG* fetched) {
  Count(counters::kEnumNext);
  if (fetched != nullptr) *fetched = 0;
  // A null array is accepted when celt is 0, since nothing is written to it.
  if (elements == nullptr && celt != 0) return E_INVALIDARG;
  CCriticalSectionLock guard(lock_);
  const std::size_t count = std::min<std::size_t>(celt, entries_.size() - position_);
  try {
    for (std::size_t i = 0; i < count; ++i) elements[i] = entries_[position_ + i].name;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  position_ += count;
  if (fetched != nullptr) *fetched = static_cast<ULONG>(count);
  return count == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumGroup::Skip(ULONG celt) {
  Count(counters::kEnumSkip);
  CCriticalSectionLock guard(lock_);
  const std::size_t skipped = std::min<std::size_t>(celt, entries_.size() - position_);
  position_ += skipped;
  return skipped == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumGroup::Reset() {
  Count(counters::kEnumReset);
  CCriticalSectionLock guard(lock_);
  position_ = 0;
  return S_OK;
}

HRESULT COPCEnumGroup::CloneAs(REFIID iid, void** enumerator) {
  Count(counters::kEnumClone);
  if (enumerator == nullptr) return E_INVALIDARG;
  *enumerator = nullptr;
  CCriticalSectionLock guard(lock_);
  ComPtr<COPCEnumGroup> clone;
  try {
    clone = ComPtr<COPCEnumGroup>(new COPCEnumGroup(iid_, application_.Get(), entries_));
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // Set without the clone's own lock, as no one else holds the clone yet.
  clone->position_ = position_;
  return clone->QueryInterface(iid, enumerator);
}

HRESULT COPCEnumGroup::Clone(IEnumUnknown** enumerator) {
  return CloneAs(IID_IEnumUnknown, reinterpret_cast<void**>(enumerator));
}

HRESULT COPCEnumGroup::Clone(IEnumString** enumerator) {
  return CloneAs(IID_IEnumString, reinterpret_cast<void**>(enumerator));
}

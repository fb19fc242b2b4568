// COPCEnumItem: Next, Skip, Reset and Clone over a snapshot of a group's items.
#include "server/da/COPCEnumItem.h"

#include <algorithm>
#include <new>

#include "server/engine/Locks.h"
#include "server/mgmt/CounterTable.h"

// Hands out the attributes of a fixed list of items, reading them from each item at the time of
// the Next call and not when the list was taken. Set-up comes first: application and group, then
// Init with the items, then SetPosition if the walk is to begin elsewhere, because Init puts the
// position back to 0. After that Next, Skip and Reset share position_ under lock_, and it never
// exceeds the list size. Clone repeats the same set-up on a new object.
COPCEnumItem::COPCEnumItem() = default;

COPCEnumItem::~COPCEnumItem() = default;

void* COPCEnumItem::GetInterface(REFIID iid) {
  if (iid == IID_IEnumOPCItemAttributes) return static_cast<IEnumOPCItemAttributes*>(this);
  return CUnknown::GetInterface(iid);
}

void COPCEnumItem::Count(DWORD counterId) {
  if (application_) application_->CountCall(counterId);
}

// Takes no lock, unlike the other setters, so it has to be called before the enumerator is handed
// out.
void COPCEnumItem::SetApplication(COPCApplication* application) { application_ = application; }

void COPCEnumItem::SetGroup(IUnknown* group) {
  CWriteLock guard(lock_);
  group_ = group;
}

HRESULT COPCEnumItem::Init(std::vector<ComPtr<COPCItem>> items) {
  CWriteLock guard(lock_);
  items_ = std::move(items);
  position_ = 0;
  return S_OK;
}

// Clamped to the list size, since Next and Skip subtract position_ from it unsigned; position 9 on
// 4 items becomes 4, the end.
void COPCEnumItem::SetPosition(std::size_t position) {
  CWriteLock guard(lock_);
  position_ = std::min(position, items_.size());
}

HRESULT COPCEnumItem::Next(ULONG celt, std::vector<OPCITEMATTRIBUTES>* items) {
  Count(counters::kEnumItemNext);
  if (items == nullptr) return E_INVALIDARG;
  items->clear();
  CWriteLock guard(lock_);
  // Filled apart from the caller's vector, which therefore stays empty when the call fails.
  std::vector<OPCITEMATTRIBUTES> filled;
  try {
    filled.reserve(std::min<std::size_t>(celt, items_.size() - position_));
    while (filled.size() < celt && position_ < items_.size()) {
      OPCITEMATTRIBUTES attributes;
      HRESULT hr = items_[position_]->GetAttributes(attributes);
      if (FAILED(hr)) return hr;  // the records filled so far are dropped; the position keeps their advance
      filled.push_back(std::move(attributes));
      ++position_;
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  const bool complete = filled.size() == celt;
  *items = std::move(filled);
  return complete ? S_OK : S_FALSE;
}

HRESULT COPCEnumItem::Skip(ULONG celt) {
  Count(counters::kEnumItemSkip);
  CWriteLock guard(lock_);
  const std::size_t left = items_.size() - position_;
  const std::size_t skipped = std::min<std::size_t>(celt, left);
  position_ += skipped;
  return skipped == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumItem::Reset() {
  Count(counters::kEnumItemReset);
  CWriteLock guard(lock_);
  position_ = 0;
  return S_OK;
}

HRESULT COPCEnumItem::Clone(IEnumOPCItemAttributes** enumerator) {
  Count(counters::kEnumItemClone);
  if (enumerator == nullptr) return E_INVALIDARG;
  *enumerator = nullptr;
  CWriteLock guard(lock_);
  ComPtr<COPCEnumItem> clone(new (std::nothrow) COPCEnumItem());
  if (!clone) return CountIfOutOfMemory(E_OUTOFMEMORY);
  clone->SetApplication(application_.Get());
  // The clone holds the group too, so it can outlive this enumerator.
  clone->SetGroup(group_.Get());
  try {
    // Passing items_ by value copies the list, which is what can throw here.
    HRESULT hr = clone->Init(items_);
    if (FAILED(hr)) return hr;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  clone->SetPosition(position_);
  *enumerator = static_cast<IEnumOPCItemAttributes*>(clone.Detach());
  return S_OK;
}

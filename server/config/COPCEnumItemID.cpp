// COPCEnumItemID: lazy branch, leaf and flat walks with their filters; Next, Skip, Reset, Clone.
#include "server/config/COPCEnumItemID.h"

#include <cstdio>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/AddressSpaceNames.h"
#include "server/config/COPCProperty.h"

// Hands out branch names, leaf names or full item IDs as a COM string enumeration, walking the
// tree only as far as callers ask. Next, Skip and IsEmpty call ProduceNext when the stored strings
// run out; it runs the walk for the browse type, which filters candidates and appends one match to
// produced_. next_ is only a read index into that list, so rewinding repeats no walk. Position and
// filters must be set before the first request, because stored strings are not filtered again.
COPCEnumItemID::COPCEnumItemID() = default;

COPCEnumItemID::~COPCEnumItemID() = default;

void* COPCEnumItemID::GetInterface(REFIID iid) {
  if (iid == IID_IEnumString) return static_cast<IEnumString*>(this);
  return CUnknown::GetInterface(iid);
}

void COPCEnumItemID::SetCallCounter(AddressSpaceCallCounter counter) {
  CCriticalSectionLock lock(lock_);
  counter_ = std::move(counter);
}

void COPCEnumItemID::SetMessageSink(AddressSpaceMessageSink sink) {
  CCriticalSectionLock lock(lock_);
  messages_ = std::move(sink);
}

void COPCEnumItemID::SetAddressSpace(COPCAddressSpace* space) {
  CCriticalSectionLock lock(lock_);
  space_ = space;
}

void COPCEnumItemID::SetPosition(COPCBranchPos* position) {
  CCriticalSectionLock lock(lock_);
  position_ = position;
}

HRESULT COPCEnumItemID::SetBrowseFilterType(DWORD browseType) {
  CCriticalSectionLock lock(lock_);
  // The three browse types are consecutive, so a range check covers them. A rejected value leaves
  // the earlier browseType_ in force.
  if (browseType < OPC_BRANCH || browseType > OPC_FLAT) {
    if (messages_) {
      char text[128];
      std::snprintf(text, sizeof text, "COPCEnumItemID::SetBrowseFilterType: invalid BrowseFilterType (%d)",
                    static_cast<int>(browseType));
      messages_(text);
    }
    return E_INVALIDARG;
  }
  browseType_ = browseType;
  return S_OK;
}

void COPCEnumItemID::SetFilterCriteria(const std::string* criteria) {
  CCriticalSectionLock lock(lock_);
  // Both parts are cleared first, so null criteria also end an earlier alarm selection.
  criteria_.clear();
  alarmCriteria_ = false;
  if (criteria == nullptr) return;
  const std::string_view prefix = kAlarmCriteriaPrefix;
  // "$$ALARM:Tank*" sets the alarm flag and keeps "Tank*" as the pattern; "$$ALARM:" alone leaves
  // the pattern empty, so alarm-marked elements pass whatever their name. A string shorter than
  // the prefix compares unequal and becomes a plain pattern.
  if (criteria->compare(0, prefix.size(), prefix) == 0) {
    alarmCriteria_ = true;
    criteria_ = criteria->substr(prefix.size());
  } else {
    criteria_ = *criteria;
  }
}

void COPCEnumItemID::SetDataTypeFilter(VARTYPE dataType) {
  CCriticalSectionLock lock(lock_);
  dataTypeFilter_ = dataType;
}

void COPCEnumItemID::SetAccessRightsFilter(DWORD accessRights) {
  CCriticalSectionLock lock(lock_);
  accessRightsFilter_ = accessRights;
}

void COPCEnumItemID::SetShowPropertyNodes(bool show) {
  CCriticalSectionLock lock(lock_);
  showPropertyNodes_ = show;
}

void COPCEnumItemID::Count(DWORD counterId) {
  if (counter_) counter_(counterId);
}

bool COPCEnumItemID::Qualifies(DWORD flags, const std::string& nameOrItemId) {
  // In alarm mode one masked comparison demands two things: the alarm bit is set and the
  // not-usable bit is clear.
  const DWORD usable = alarmCriteria_
                           ? ((flags & (kNodeFlagAlarmBrowse | kNodeFlagNotUsable)) == kNodeFlagAlarmBrowse)
                           : ((flags & kNodeFlagNotUsable) == 0);
  if (!usable) return false;
  // Branch browsing ignores plain criteria; only what follows "$$ALARM:" is still matched.
  const bool matchName = !criteria_.empty() && (browseType_ != OPC_BRANCH || alarmCriteria_);
  // The pattern meets whatever the walk passes in: the bare name in a branch or leaf browse, the
  // whole item ID in a flat one. Without an address space no name is rejected.
  if (matchName && space_ && space_->MatchName(nameOrItemId, criteria_) != S_OK) return false;
  return true;
}

bool COPCEnumItemID::LeafQualifies(COPCLeafPos* leaf, const std::string& nameOrItemId) {
  if (!Qualifies(leaf->GetFlags(), nameOrItemId)) return false;
  DWORD rights = 0;
  // A leaf whose rights or type can't be read is left out rather than listed unfiltered.
  if (FAILED(leaf->Node()->GetAccessRights(rights))) return false;
  // Every requested bit must be present: filter 3 rejects a leaf with rights 1, since 1 & 3 is 1.
  // Filter 0 accepts all leaves.
  if ((rights & accessRightsFilter_) != accessRightsFilter_) return false;
  // VT_EMPTY means no type filter; otherwise the type must be identical, so VT_I4 does not accept
  // a VT_I2 leaf.
  if (dataTypeFilter_ != VT_EMPTY) {
    VARTYPE type = VT_EMPTY;
    if (FAILED(leaf->Node()->GetDataType(0, type)) || type != dataTypeFilter_) return false;
  }
  return true;
}

bool COPCEnumItemID::ProduceBranch() {
  for (;;) {
    ComPtr<COPCBranchPos> next;
    if (!started_) {
      started_ = true;
      position_->FirstChildBranch(next);
    } else {
      branchCursor_->NextSibling(next);
    }
    if (!next) return false;
    // The cursor moves before the filters run, so a rejected branch is stepped past in the next
    // round instead of being met again.
    branchCursor_ = next;
    std::string name;
    if (FAILED(next->Node()->GetName(name))) continue;
    if (!Qualifies(next->GetFlags(), name)) continue;
    produced_.push_back(std::move(name));
    return true;
  }
}

bool COPCEnumItemID::ProduceLeaf() {
  for (;;) {
    ComPtr<COPCLeafPos> next;
    if (!started_) {
      started_ = true;
      position_->FirstLeaf(next);
    } else {
      leafCursor_->NextSibling(next);
    }
    if (!next) return false;
    // As in ProduceBranch, the cursor advances even when the leaf is then rejected.
    leafCursor_ = next;
    std::string name;
    if (FAILED(next->Node()->GetName(name))) continue;
    if (!LeafQualifies(next.Get(), name)) continue;
    produced_.push_back(std::move(name));
    return true;
  }
}

// Property nodes are tested only for usability and a readable name; the name, type and rights
// filters apply to their leaf alone.
void COPCEnumItemID::QueuePropertyNodes(COPCLeafPos* leaf, const std::string& leafItemId) {
  std::vector<ComPtr<COPCProperty>> properties;
  if (FAILED(leaf->Node()->GetPropertyNodes(properties))) return;
  for (const auto& property : properties) {
    if ((property->GetFlags() & kNodeFlagNotUsable) != 0) continue;
    std::string name;
    if (FAILED(property->GetName(name))) continue;
    pendingProperties_.push_back(leafItemId + std::string(kAddressSpaceSeparator) + name);
  }
}

bool COPCEnumItemID::ProduceFlat() {
  if (!started_) {
    started_ = true;
    // An explicit stack replaces recursion so that the walk can stop after any string and resume
    // later. Each frame yields its own leaves first, then descends into its children: a root with
    // leaves A and D and a branch holding C gives A, D, C.
    flatStack_.push_back(FlatFrame{position_, nullptr, nullptr});
  }
  for (;;) {
    // Queued properties go out before the walk moves on, which places them directly behind their
    // leaf.
    if (!pendingProperties_.empty()) {
      produced_.push_back(std::move(pendingProperties_.front()));
      pendingProperties_.pop_front();
      return true;
    }
    if (flatStack_.empty()) return false;
    FlatFrame& frame = flatStack_.back();
    if (!frame.leavesDone) {
      ComPtr<COPCLeafPos> next;
      if (!frame.leavesStarted) {
        frame.leavesStarted = true;
        frame.branch->FirstLeaf(next);
      } else {
        frame.leaf->NextSibling(next);
      }
      if (!next) {
        frame.leavesDone = true;
        frame.leaf = nullptr;
        continue;
      }
      frame.leaf = next;
      std::string itemId;
      // The null base makes the ID relative to the root, even when the browse started at a deeper
      // branch.
      if (FAILED(next->BuildItemID(nullptr, itemId))) continue;
      if (!LeafQualifies(next.Get(), itemId)) continue;
      // This must come before the move below, which empties itemId.
      if (showPropertyNodes_) QueuePropertyNodes(next.Get(), itemId);
      produced_.push_back(std::move(itemId));
      return true;
    }
    ComPtr<COPCBranchPos> child;
    if (!frame.childrenStarted) {
      frame.childrenStarted = true;
      frame.branch->FirstChildBranch(child);
    } else {
      frame.child->NextSibling(child);
    }
    if (!child) {
      flatStack_.pop_back();
      continue;
    }
    // Stored before the flag tests, so that a pruned branch is still the starting point for its
    // next sibling.
    frame.child = child;
    const DWORD flags = child->GetFlags();
    // Skipping the branch here leaves out its whole subtree, since no frame is pushed for it.
    if ((flags & kNodeFlagNotUsable) != 0) continue;
    // Below a branch without the alarm mark there is no alarm-marked leaf.
    if (alarmCriteria_ && (flags & kNodeFlagAlarmBrowse) == 0) continue;
    // frame refers into flatStack_ and may dangle once push_back reallocates, so nothing may use
    // it after this line in the same round.
    flatStack_.push_back(FlatFrame{child, nullptr, nullptr});
  }
}

bool COPCEnumItemID::ProduceNext() {
  if (exhausted_) return false;
  bool produced = false;
  try {
    if (position_) {
      switch (browseType_) {
        case OPC_BRANCH:
          produced = ProduceBranch();
          break;
        case OPC_LEAF:
          produced = ProduceLeaf();
          break;
        default:
          produced = ProduceFlat();
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();
    produced = false;
  }
  if (!produced) {
    // The end is final, also after an allocation failure: later calls return at the top and never
    // step from a cleared cursor. Dropping the cursors and the stack releases the tree nodes they
    // hold.
    exhausted_ = true;
    branchCursor_ = nullptr;
    leafCursor_ = nullptr;
    flatStack_.clear();
  }
  return produced;
}

bool COPCEnumItemID::IsEmpty() {
  CCriticalSectionLock lock(lock_);
  // The string found stays stored and next_ does not move, so the following Next still delivers
  // it.
  if (produced_.empty()) ProduceNext();
  return produced_.empty();
}

HRESULT COPCEnumItemID::Next(ULONG celt, std::string* elements, ULONG* fetched) {
  CCriticalSectionLock lock(lock_);
  Count(kCounterNext);
  if (fetched != nullptr) *fetched = 0;
  if (celt > 0 && elements == nullptr) return E_INVALIDARG;
  // A caller may omit the count only when asking for one element, where S_OK or S_FALSE already
  // tells whether it arrived.
  if (fetched == nullptr && celt != 1) return E_INVALIDARG;
  ULONG delivered = 0;
  try {
    while (delivered < celt) {
      // Stored strings are used up before the walk is asked for more. With two elements left, a
      // request for three delivers two, sets fetched to 2 and returns S_FALSE.
      if (next_ >= produced_.size() && !ProduceNext()) break;
      elements[delivered++] = produced_[next_++];
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  if (fetched != nullptr) *fetched = delivered;
  return delivered == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumItemID::Skip(ULONG celt) {
  CCriticalSectionLock lock(lock_);
  Count(kCounterSkip);
  ULONG skipped = 0;
  while (skipped < celt) {
    // Skipped elements are still produced and stored, so a later Reset can deliver them.
    if (next_ >= produced_.size() && !ProduceNext()) break;
    ++next_;
    ++skipped;
  }
  return skipped == celt ? S_OK : S_FALSE;
}

HRESULT COPCEnumItemID::Reset() {
  CCriticalSectionLock lock(lock_);
  Count(kCounterReset);
  next_ = 0;
  return S_OK;
}

HRESULT COPCEnumItemID::Clone(IEnumString** enumerator) {
  CCriticalSectionLock lock(lock_);
  Count(kCounterClone);
  if (enumerator == nullptr) return E_INVALIDARG;
  *enumerator = nullptr;
  try {
    // next_ is deliberately absent from the copied fields and stays 0. The smart pointer frees a
    // half-filled clone if a copy throws.
    ComPtr<COPCEnumItemID> clone = MakeCom<COPCEnumItemID>();
    clone->counter_ = counter_;
    clone->messages_ = messages_;
    clone->space_ = space_;
    clone->position_ = position_;
    clone->browseType_ = browseType_;
    clone->criteria_ = criteria_;
    clone->alarmCriteria_ = alarmCriteria_;
    clone->dataTypeFilter_ = dataTypeFilter_;
    clone->accessRightsFilter_ = accessRightsFilter_;
    clone->showPropertyNodes_ = showPropertyNodes_;
    clone->produced_ = produced_;
    clone->exhausted_ = exhausted_;
    clone->started_ = started_;
    clone->branchCursor_ = branchCursor_;
    clone->leafCursor_ = leafCursor_;
    clone->flatStack_ = flatStack_;
    clone->pendingProperties_ = pendingProperties_;
    *enumerator = static_cast<IEnumString*>(clone.Detach());
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

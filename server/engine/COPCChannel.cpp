// COPCChannel: pending membership changes, ticks, hand-over to the reader, stop.
#include "server/engine/COPCChannel.h"

#include <algorithm>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"
#include "server/engine/COPCReadOperation.h"
#include "server/engine/COPCScanner.h"
#include "server/engine/COPCScheduler.h"
#include "server/engine/LockedName.h"
#include "server/engine/Locks.h"

namespace {

// A tag that was handed a channel adds its keys at once on the same thread; a note older than
// this is stale (the tag had no key to add) and no longer keeps the channel alive.
constexpr FILETIME kJoiningLifetime = 10 * kFileTimeTicksPerSecond;

}  // namespace

COPCChannel::COPCChannel() = default;

COPCChannel::~COPCChannel() = default;

void* COPCChannel::GetInterface(REFIID iid) {
  if (iid == IID_COPCChannel) return this;
  if (iid == IID_IOPCTagChannel) return static_cast<IOPCTagChannel*>(this);
  return CUnknown::GetInterface(iid);
}

ComPtr<COPCScanner> COPCChannel::Scanner() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return scanner_;
}

HRESULT COPCChannel::SetScanner(COPCScanner* scanner) {
  ComPtr<COPCScanner> old;
  std::lock_guard<std::mutex> guard(stateLock_);
  old = std::move(scanner_);
  scanner_ = scanner;
  return S_OK;
}

HRESULT COPCChannel::SetRate(DWORD ms) {
  rate_ = std::max(ms, kMinimumRate);
  return S_OK;
}

HRESULT COPCChannel::GetRate(DWORD* ms) {
  if (ms == nullptr) return E_POINTER;
  *ms = rate_.load();
  return S_OK;
}

HRESULT COPCChannel::SetName(const std::string& name) { return CopyNameLocked(stateLock_, name, name_); }

HRESULT COPCChannel::GetName(std::string& name) { return CopyNameLocked(stateLock_, name_, name); }

ComPtr<COPCReadOperation> COPCChannel::GetReader() {
  std::lock_guard<std::mutex> guard(stateLock_);
  return reader_;
}

// ---------------------------------------------------------------------------------------------
// Start, schedule, stop

HRESULT COPCChannel::Start() {
  if (stopped_) return E_ABORT;  // a stopped channel never runs again
  ComPtr<COPCScanner> scanner = Scanner();
  if (!scanner) return E_UNEXPECTED;
  std::string name;
  HRESULT hr = GetName(name);
  if (FAILED(hr)) return hr;
  ComPtr<COPCReadOperation> reader;
  hr = scanner->NewReadOperation(reader);
  if (SUCCEEDED(hr) && !reader) hr = E_UNEXPECTED;
  if (SUCCEEDED(hr)) hr = reader->Attach(scanner.Get());
  if (SUCCEEDED(hr)) hr = reader->SetName(name);
  if (FAILED(hr)) {
    if (reader) reader->Attach(nullptr);
    return hr;
  }
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    reader_ = reader;
  }
  hr = Schedule();
  if (FAILED(hr)) {
    reader->Attach(nullptr);
    std::lock_guard<std::mutex> guard(stateLock_);
    reader_ = nullptr;
    return hr;
  }
  return S_OK;
}

void COPCChannel::TickCallback(void* context) { static_cast<COPCChannel*>(context)->Tick(); }

HRESULT COPCChannel::Schedule() {
  ComPtr<COPCScanner> scanner = Scanner();
  if (!scanner) return E_UNEXPECTED;
  ComPtr<COPCScheduler> scheduler;
  HRESULT hr = scanner->GetChannelScheduler(scheduler);
  if (FAILED(hr)) return hr;
  if (!scheduler) return E_UNEXPECTED;
  std::lock_guard<std::mutex> guard(stateLock_);
  if (scheduled_) return S_OK;
  // Set before the first tick can run, which may be at once on another thread.
  scheduled_ = true;
  DWORD handle = 0;
  if (!scheduler->ScheduleTask(&COPCChannel::TickCallback, this, 0, rate_.load(), &handle,
                               static_cast<IUnknown*>(this))) {
    scheduled_ = false;
    task_ = 0;
    return E_FAIL;
  }
  task_ = handle;
  scheduler_ = scheduler;
  return S_OK;
}

HRESULT COPCChannel::Unschedule() {
  ComPtr<COPCScheduler> scheduler;
  DWORD task = 0;
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    scheduler = std::move(scheduler_);
    task = std::exchange(task_, 0);
    scheduled_ = false;
  }
  // Never waits for a tick under way: this is also called from within a tick.
  if (scheduler && task != 0) scheduler->CancelTask(task);
  return S_OK;
}

HRESULT COPCChannel::Stop() {
  CWriteLock tick(tickLock_);
  if (stopped_) return S_OK;
  ComPtr<COPCScanner> scanner = Scanner();
  if (scanner) {
    std::string name;
    GetName(name);
    scanner->RemoveChannel(name, this);
  }
  Shut();
  return S_OK;
}

void COPCChannel::Shut() {
  MemberMap members, adds, removes;  // the tags are released after the locks
  ComPtr<COPCReadOperation> reader;
  ComPtr<COPCScanner> scanner;
  {
    CWriteLock pending(pendingLock_);
    CWriteLock membersGuard(membersLock_);
    stopped_ = true;
    members.swap(members_);
    adds.swap(pendingAdds_);
    removes.swap(pendingRemoves_);
    joining_.clear();
    presentTags_ = 0;
  }
  Unschedule();
  {
    std::lock_guard<std::mutex> guard(stateLock_);
    reader = std::move(reader_);
    scanner = std::move(scanner_);
  }
  if (reader) reader->Attach(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Memberships

void COPCChannel::InsertPair(MemberMap& map, COPCTag* tag, DWORD propertyId) {
  map.emplace(tag, std::make_pair(ComPtr<COPCTag>(tag), propertyId));
}

bool COPCChannel::ContainsPair(const MemberMap& map, COPCTag* tag, DWORD propertyId) {
  auto [first, last] = map.equal_range(tag);
  return std::any_of(first, last, [&](const auto& entry) { return entry.second.second == propertyId; });
}

bool COPCChannel::ErasePair(MemberMap& map, COPCTag* tag, DWORD propertyId) {
  auto [first, last] = map.equal_range(tag);
  auto found =
      std::find_if(first, last, [&](const auto& entry) { return entry.second.second == propertyId; });
  if (found == last) return false;
  map.erase(found);
  return true;
}

bool COPCChannel::IsPresentLocked(COPCTag* tag) const {
  return members_.find(tag) != members_.end() || pendingAdds_.find(tag) != pendingAdds_.end();
}

void COPCChannel::NoteInsertLocked(bool wasPresent) {
  if (!wasPresent) ++presentTags_;
}

void COPCChannel::NoteEraseLocked(COPCTag* tag) {
  if (IsPresentLocked(tag) || presentTags_ == 0) return;
  --presentTags_;
  NoteRoomFreed();
}

void COPCChannel::NoteRoomFreed() {
  if (ComPtr<COPCScanner> scanner = Scanner()) scanner->NoteChannelRoom();
}

HRESULT COPCChannel::AddTagKey(COPCTag* tag, DWORD propertyId) {
  if (tag == nullptr) return E_INVALIDARG;
  ComPtr<COPCTag> keep(tag);  // an erased entry may hold the last reference; released after the lock
  CWriteLock lock(pendingLock_);
  const auto self = std::this_thread::get_id();
  auto note =
      std::find_if(joining_.begin(), joining_.end(), [&](const Joining& j) { return j.thread == self; });
  const bool wasJoining = note != joining_.end();
  if (wasJoining) joining_.erase(note);
  if (stopped_) return S_OK;  // nothing polls any more; the tag is not kept
  ErasePair(pendingRemoves_, tag, propertyId);
  const bool wasPresent = IsPresentLocked(tag);
  try {
    InsertPair(pendingAdds_, tag, propertyId);
  } catch (const std::bad_alloc&) {
    if (wasJoining) NoteRoomFreed();
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  NoteInsertLocked(wasPresent);
  // A joining tag that was a member already gives back the place its note held.
  if (wasJoining && wasPresent) NoteRoomFreed();
  return S_OK;
}

HRESULT COPCChannel::RemoveTagKey(COPCTag* tag, DWORD propertyId) {
  if (tag == nullptr) return E_INVALIDARG;
  ComPtr<COPCTag> keep(tag);
  CWriteLock lock(pendingLock_);
  if (stopped_) return S_OK;
  if (ErasePair(pendingAdds_, tag, propertyId)) NoteEraseLocked(tag);
  try {
    InsertPair(pendingRemoves_, tag, propertyId);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCChannel::RemoveTag(COPCTag* tag) {
  if (tag == nullptr) return E_INVALIDARG;
  ComPtr<COPCTag> keep(tag);
  CWriteLock pending(pendingLock_);
  CWriteLock members(membersLock_);
  if (stopped_) return S_OK;
  if (pendingAdds_.erase(tag) != 0) NoteEraseLocked(tag);
  try {
    auto [first, last] = members_.equal_range(tag);
    for (auto it = first; it != last; ++it) InsertPair(pendingRemoves_, tag, it->second.second);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCChannel::RequestResend() {
  resendSignal_.Set();
  return S_OK;
}

size_t COPCChannel::LiveJoiningLocked() {
  const FILETIME now = FileTimeNow();
  if (std::erase_if(joining_, [&](const Joining& j) { return j.since + kJoiningLifetime < now; }) != 0) {
    NoteRoomFreed();
  }
  return joining_.size();
}

void COPCChannel::NoteJoining() {
  CWriteLock lock(pendingLock_);
  try {
    joining_.push_back(Joining{std::this_thread::get_id(), FileTimeNow()});
  } catch (const std::bad_alloc&) {
    CountOutOfMemory();
  }
}

bool COPCChannel::IsIdle() {
  CWriteLock pending(pendingLock_);
  CWriteLock members(membersLock_);
  return pendingAdds_.empty() && pendingRemoves_.empty() && members_.empty() && LiveJoiningLocked() == 0;
}

HRESULT COPCChannel::GetTagCount(DWORD* count) {
  if (count == nullptr) return E_POINTER;
  CWriteLock pending(pendingLock_);
  // Tags about to leave still count until the tick that removes them, which at worst opens a
  // further channel a little early.
  *count = presentTags_ + static_cast<DWORD>(LiveJoiningLocked());
  return scheduled_ ? S_OK : S_FALSE;
}

std::vector<std::pair<ComPtr<COPCTag>, DWORD>> COPCChannel::GetMembers() {
  CWriteLock members(membersLock_);
  std::vector<std::pair<ComPtr<COPCTag>, DWORD>> copy;
  for (const auto& [raw, entry] : members_) copy.push_back(entry);
  return copy;
}

// ---------------------------------------------------------------------------------------------
// Ticks

HRESULT COPCChannel::HandOverMembers() {
  std::vector<ComPtr<COPCTag>> references;
  std::vector<COPCTag*> tags;
  std::vector<DWORD> propertyIds;
  {
    CWriteLock members(membersLock_);
    try {
      references.reserve(members_.size());
      tags.reserve(members_.size());
      propertyIds.reserve(members_.size());
    } catch (const std::bad_alloc&) {
      return CountIfOutOfMemory(E_OUTOFMEMORY);
    }
    for (const auto& [raw, entry] : members_) {
      references.push_back(entry.first);
      tags.push_back(raw);
      propertyIds.push_back(entry.second);
    }
  }
  // The reader registers the tags with itself (and a driver plans its blocks) outside the
  // channel's locks, so tags may keep changing their memberships meanwhile.
  ComPtr<COPCReadOperation> reader = GetReader();
  if (!reader) return E_FAIL;
  return reader->SetMembers(static_cast<DWORD>(tags.size()), tags.data(), propertyIds.data());
}

HRESULT COPCChannel::ReadNow() {
  ComPtr<COPCReadOperation> reader = GetReader();
  if (!reader) return E_FAIL;
  return reader->Execute(0, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool COPCChannel::ApplyPendingLocked(bool& changed) {
  changed = !pendingAdds_.empty() || !pendingRemoves_.empty();
  if (!changed) return members_.empty();
  for (const auto& [tag, entry] : pendingRemoves_) {
    if (ErasePair(members_, tag, entry.second)) NoteEraseLocked(tag);
  }
  for (const auto& [tag, entry] : pendingAdds_) {
    // A key removed and added again before this tick is still a member: it is not entered twice.
    if (ContainsPair(members_, tag, entry.second)) continue;
    try {
      members_.emplace(tag, entry);
    } catch (const std::bad_alloc&) {
      CountOutOfMemory();
    }
  }
  return members_.empty();
}

void COPCChannel::Tick() {
  ComPtr<COPCScanner> scanner = Scanner();
  if (!scanner || stopped_) return;
  scanner->WaitWhilePaused();
  CWriteLock tick(tickLock_);
  if (stopped_) return;
  bool changed = false;
  bool empty = false;
  {
    MemberMap adds, removes;  // the applied changes' tag references go after the locks
    CWriteLock pending(pendingLock_);
    CWriteLock members(membersLock_);
    empty = ApplyPendingLocked(changed);
    adds.swap(pendingAdds_);
    removes.swap(pendingRemoves_);
  }
  if (empty) {
    // The scanner decides under its main lock, so that no tag is handed this channel between the
    // decision and the channel leaving the registry.
    std::string name;
    GetName(name);
    if (scanner->RemoveIdleChannel(name, this) == S_OK) Shut();
    return;
  }
  if (!scheduled_) return;
  if (resendSignal_.IsSet()) {
    resendSignal_.Reset();
    changed = true;
  }
  if (changed) HandOverMembers();
  ReadNow();
}

// COPCChannel: the periodic poller of one update rate: its memberships, its read operation and its task.
//
// Tags add and remove (tag, property id) memberships at any time; the changes wait in two pending
// maps and take effect at the next tick, which hands the whole membership to the channel's read
// operation when it changed and then tells it to read. A channel whose membership is empty at a
// tick stops for good and leaves the scanner; a tag that needs the rate again gets a new channel.
//
// Locks, in this order when nested: tickLock (one tick at a time), then the scanner's main lock,
// then pendingLock, then membersLock. A tick never holds pendingLock or membersLock while it calls
// the read operation or the scanner, so tags (which call AddTagKey under their client lock) and
// the scanner (which asks GetTagCount under its main lock) never wait for a tick in progress.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/engine/COPCTag.h"
#include "server/engine/ObjectCounters.h"

class COPCReadOperation;
class COPCScanner;
class COPCScheduler;

// {5B7E2A10-93C4-4E1F-8D2A-6C0E4B7F1A10}
inline constexpr IID IID_COPCChannel =
    MakeGuid(0x5B7E2A10, 0x93C4, 0x4E1F, {0x8D, 0x2A, 0x6C, 0x0E, 0x4B, 0x7F, 0x1A, 0x10});

class COPCChannel : public CUnknown, public IOPCTagChannel, private CCountedObject<COPCChannel> {
 public:
  static constexpr const char* kObjectCounterName = "COPCChannel";
  // The fastest rate a channel polls at, and so the fastest the engine supports.
  static constexpr DWORD kMinimumRate = 2;

  COPCChannel();

  // Creates the read operation and schedules the ticks (first one at once) on the scanner's
  // channel pool. On failure nothing is left scheduled and the channel holds no reader.
  virtual HRESULT Start();
  virtual HRESULT SetScanner(COPCScanner* scanner);
  // Rates below kMinimumRate become kMinimumRate.
  virtual HRESULT SetRate(DWORD ms);
  virtual HRESULT SetName(const std::string& name);
  HRESULT GetName(std::string& name);
  HRESULT GetRate(DWORD* ms) override;
  // The tags the channel serves once its pending changes are applied, plus the tags that were just
  // handed this channel and have not added their keys yet. S_FALSE while the channel is not
  // scheduled (never started, or its start failed); the count is given all the same.
  virtual HRESULT GetTagCount(DWORD* count);

  HRESULT AddTagKey(COPCTag* tag, DWORD propertyId) override;
  HRESULT RemoveTagKey(COPCTag* tag, DWORD propertyId) override;
  HRESULT RemoveTag(COPCTag* tag) override;
  // The next tick hands the whole membership to the reader again before it reads.
  virtual HRESULT RequestResend();
  // Tells the reader to read now (a poll without positions).
  virtual HRESULT ReadNow();
  // Gives the reader the current membership.
  virtual HRESULT HandOverMembers();
  // Unschedules, drops the reader, leaves the scanner and drops every membership; final.
  virtual HRESULT Stop();
  // One poll; the scheduler's callback.
  virtual void Tick();
  virtual HRESULT Schedule();
  virtual HRESULT Unschedule();

  bool IsScheduled() const { return scheduled_.load(); }
  bool IsStopped() const { return stopped_.load(); }
  // The membership as the reader last received it is the members map; this is a copy of it.
  std::vector<std::pair<ComPtr<COPCTag>, DWORD>> GetMembers();
  // Counted reference to the reader, null when there is none.
  ComPtr<COPCReadOperation> GetReader();

  // The scanner, under its main lock: a tag on this thread is about to add its keys (so the
  // channel must neither stop nor be counted as having room for that tag), and whether the channel
  // has nothing left to do and no such tag on its way, so that it may leave the registry.
  void NoteJoining();
  bool IsIdle();

 protected:
  ~COPCChannel() override;
  void* GetInterface(REFIID iid) override;

 private:
  using MemberMap = std::multimap<COPCTag*, std::pair<ComPtr<COPCTag>, DWORD>>;
  struct Joining {
    std::thread::id thread;
    FILETIME since;
  };

  static void TickCallback(void* context);
  // Under pendingLock and membersLock: applies the pending changes. changed tells whether there
  // were any; the result tells whether the membership is now empty.
  bool ApplyPendingLocked(bool& changed);
  // Under pendingLock (every change of members_ also holds it, so members_ may be read): the
  // running count of distinct tags among the members and the pending additions, kept as entries
  // come and go, so that counting costs nothing however many tags the channel serves.
  bool IsPresentLocked(COPCTag* tag) const;
  void NoteInsertLocked(bool wasPresent);
  void NoteEraseLocked(COPCTag* tag);
  // Tells the scanner that this channel may have room again, so that its search for a channel
  // with room looks at the channels it had found full.
  void NoteRoomFreed();
  size_t LiveJoiningLocked();
  static void InsertPair(MemberMap& map, COPCTag* tag, DWORD propertyId);
  static bool ErasePair(MemberMap& map, COPCTag* tag, DWORD propertyId);
  static bool ContainsPair(const MemberMap& map, COPCTag* tag, DWORD propertyId);
  ComPtr<COPCScanner> Scanner();
  // Stop's steps once the channel has left the scanner's registry.
  void Shut();

  std::mutex stateLock_;  // leaf: scanner_, name_, scheduler_, task_, reader_
  ComPtr<COPCScanner> scanner_;
  std::atomic<DWORD> rate_{kMinimumRate};
  std::string name_;
  std::atomic<bool> scheduled_{false};
  std::atomic<bool> stopped_{false};
  ComPtr<COPCScheduler> scheduler_;
  DWORD task_ = 0;
  ComPtr<COPCReadOperation> reader_;

  CCriticalSection tickLock_;
  CEvent resendSignal_{true, false};

  CCriticalSection pendingLock_;
  MemberMap pendingAdds_;
  MemberMap pendingRemoves_;
  std::vector<Joining> joining_;

  CCriticalSection membersLock_;
  MemberMap members_;
  // Distinct tags among members_ and pendingAdds_; pendingLock.
  DWORD presentTags_ = 0;
};

// COPCOperation: the batch shared by read and write operations: positions, members, scanner and name.
//
// An operation carries one batch of device I/O. A channel hands it (tag, property id) pairs through
// SetMembers; a group hands it server handles through SetItems, each of which becomes a position
// that remembers its client handle, its item and the outcome of its lookup. Every distinct
// (tag, property id) of the batch is a member, with the positions that asked for it. Each member
// tag registers with the operation (RegisterMembers) so that a driver can plan its device blocks.
//
// One caller uses an operation at a time (the scanner's pools, a channel's tick); the operation
// lock still guards every batch entry, and tags are called with it held. The scanner and the name
// have a leaf lock of their own: a channel attaches and names its new reader while a tag holds its
// client lock, and a tick updates that tag's cache under the operation lock, so attaching must not
// take the operation lock.
#pragma once
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "interfaces/OpcDa.h"
#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"
#include "platform/sync/Sync.h"

class COPCScanner;
class COPCTag;

// {5B7E2A10-93C4-4E1F-8D2A-6C0E4B7F1A01}
inline constexpr IID IID_IOPCOperationItem =
    MakeGuid(0x5B7E2A10, 0x93C4, 0x4E1F, {0x8D, 0x2A, 0x6C, 0x0E, 0x4B, 0x7F, 0x1A, 0x01});
// {5B7E2A10-93C4-4E1F-8D2A-6C0E4B7F1A02}
inline constexpr IID IID_IOPCOperationGroup =
    MakeGuid(0x5B7E2A10, 0x93C4, 0x4E1F, {0x8D, 0x2A, 0x6C, 0x0E, 0x4B, 0x7F, 0x1A, 0x02});

// What an operation needs of one item of a group (the OPC item implements it).
struct IOPCOperationItem : virtual IUnknown {
  virtual HRESULT GetTag(ComPtr<COPCTag>& tag) = 0;
  // The property the item reads and writes; 0 for the item's value.
  virtual HRESULT GetPropertyId(DWORD* propertyId) = 0;
  // The data type the client asked for; VT_EMPTY for the canonical type.
  virtual HRESULT GetRequestedType(VARTYPE* vartype) = 0;
};

// What an operation needs of the requesting group (the group's internal interface).
struct IOPCOperationGroup : virtual IUnknown {
  virtual HRESULT GetLocale(LCID* locale) = 0;
  // The item of a server handle and its client handle; the failure of an invalid handle is the
  // position's error (OPC_E_INVALIDHANDLE for an unknown one).
  virtual HRESULT GetOperationItem(OPCHANDLE serverHandle, ComPtr<IOPCOperationItem>& item,
                                   OPCHANDLE* clientHandle) = 0;
};

class COPCOperation : public CUnknown {
 public:
  // Keeps the scanner while the operation is in use; nullptr first drops the batch.
  virtual HRESULT Attach(COPCScanner* scanner);
  HRESULT GetScanner(ComPtr<COPCScanner>& scanner);

  // The channel's entry: a batch without positions and without group. A pair that cannot be
  // entered (null tag) makes the result S_FALSE; the others are still entered and registered.
  virtual HRESULT SetMembers(DWORD count, COPCTag* const* tags, const DWORD* propertyIds);
  // The group's entry: one position per server handle. The lookup outcome of each handle is its
  // position's initial error, not the call's result. E_INVALIDARG for a null group or handle array.
  virtual HRESULT SetItems(IOPCOperationGroup* group, DWORD count, const OPCHANDLE* serverHandles);
  // Every member tag registers once with the operation (AddTag). S_FALSE when a tag refused.
  virtual HRESULT RegisterMembers();

  virtual HRESULT SetName(const std::string& name);
  virtual HRESULT GetName(std::string& name);
  // The locale of the current request; 0 without a group.
  virtual HRESULT GetLocale(LCID* locale);

  // The scanner's completion step after a successful Execute; the results are already in the
  // caller's arrays, so the engine's operations have nothing left to do.
  virtual HRESULT Complete();

  // The batch as it stands (diagnostics and tests).
  DWORD GetPositionCount();
  DWORD GetMemberTagCount();
  // (tag, property id) pairs in member order.
  std::vector<std::pair<ComPtr<COPCTag>, DWORD>> GetMembers();

 protected:
  COPCOperation() = default;
  ~COPCOperation() override;

  // The tag's registration with this operation (AddToReadOperation or AddToWriteOperation).
  virtual HRESULT AddTag(COPCTag* tag, DWORD count, const DWORD* propertyIds) = 0;

  struct Position {
    OPCHANDLE clientHandle = 0;
    ComPtr<IOPCOperationItem> item;
    HRESULT initialError = S_OK;
  };
  // One (tag, property id) of the batch, with the positions that asked for it (none for a
  // channel's batch): MemberPositions gives them, in the order they were entered.
  struct Member {
    ComPtr<COPCTag> tag;
    DWORD propertyId = 0;
    DWORD firstPosition = 0;  // into memberPositions_
    DWORD positionCount = 0;
  };
  // A pair as it is entered, before the batch is ordered.
  struct MemberEntry {
    ComPtr<COPCTag> tag;
    DWORD propertyId = 0;
    DWORD position = 0;  // kNoPosition for a channel's pair
  };
  static constexpr DWORD kNoPosition = 0xFFFFFFFF;

  // Under the operation lock.
  void ClearBatchLocked();
  HRESULT EnterMemberLocked(std::vector<MemberEntry>& entries, COPCTag* tag, DWORD propertyId,
                            const DWORD* position);
  // Orders the entered pairs by tag, then property id, into members_.
  HRESULT FinishMembersLocked(std::vector<MemberEntry>& entries);
  std::span<const DWORD> MemberPositions(const Member& member) const {
    return {memberPositions_.data() + member.firstPosition, member.positionCount};
  }

  // Entered through CWriteLock, like every engine object lock.
  CCriticalSection operationLock_;
  ComPtr<IOPCOperationGroup> group_;
  LCID locale_ = 0;
  std::vector<Position> positions_;
  // Ordered by tag so that every execution walks the tags in the same order, then by property id.
  // A flat table: a plant's read holds a hundred thousand members.
  std::vector<Member> members_;
  std::vector<DWORD> memberPositions_;
  DWORD memberTagCount_ = 0;

 private:
  std::mutex stateLock_;  // leaf: scanner_ and name_
  ComPtr<COPCScanner> scanner_;
  std::string name_;
};

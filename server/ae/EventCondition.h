// EventCondition: the OPC condition record of one condition of one source; it holds the condition's
// state and raises one event for every update that changed it.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "interfaces/OpcAe.h"
#include "platform/com/Unknown.h"
#include "platform/sync/Sync.h"
#include "server/ae/CAeEvent.h"
#include "server/ae/IEventDispatch.h"

// {BD9C230C-03E8-4914-8F81-45CF100AD202}
inline constexpr IID IID_EventCondition =
    MakeGuid(0xBD9C230C, 0x03E8, 0x4914, {0x8F, 0x81, 0x45, 0xCF, 0x10, 0x0A, 0xD2, 0x02});

// Changes are made between BeginUpdate and EndUpdate; the outermost EndUpdate raises one event when
// anything changed. The record has its own re-entrant lock, held by the updating thread from
// BeginUpdate to the matching EndUpdate, so that an acknowledgement arriving from a client thread
// never lands in the middle of an evaluation; every other operation takes it for its own span.
class EventCondition : public CUnknown {
 public:
  // dispatch receives the events; it must outlive the record (null: events are built and dropped).
  EventCondition(std::string conditionName, std::string sourceName, IEventDispatch* dispatch);

  const std::string& ConditionName() const { return conditionName_; }
  const std::string& SourceName() const { return sourceName_; }
  // Unique among the records alive in the process, never 0; acknowledgements must name it.
  DWORD Cookie() const { return cookie_; }

  // Updates nest; the thread that begins one must end it. EndUpdate without a BeginUpdate of its
  // thread is E_UNEXPECTED. The outermost EndUpdate returns the dispatch result (S_OK when no event).
  HRESULT BeginUpdate();
  HRESULT EndUpdate();

  // Activates the sub-condition name (a multi-state condition) or "Default" (a single-state one).
  HRESULT SetActive(const std::string& subCondition, FILETIME time);
  HRESULT SetActive(FILETIME time);
  HRESULT SetInactive(FILETIME time);
  HRESULT SetQuality(WORD quality);
  HRESULT SetSeverity(DWORD severity);
  HRESULT SetMessage(const std::string& text);
  HRESULT SetTime(FILETIME time);
  HRESULT SetAckRequired(bool required);
  // Applied on return to normal: a default severity of 0 leaves the severity as it is; the message
  // only when messageFlag is set.
  HRESULT SetDefaults(DWORD severity, bool messageFlag, const std::string& message);
  HRESULT SetCategory(DWORD category);
  HRESULT SetSubConditionDefinition(const std::string& name, const std::string& text);
  HRESULT SetSubConditionSeverity(const std::string& name, DWORD severity);
  HRESULT SetSubConditionDescription(const std::string& name, const std::string& text);
  // Copies value; raises nothing by itself.
  HRESULT SetAttribute(DWORD attributeId, const VARIANT& value);

  bool GetActive();
  bool GetAcknowledged();
  // E_FAIL when the attribute was never set.
  HRESULT GetAttribute(DWORD attributeId, VARIANT& value);

  // Marks the condition acknowledged (as of now, UTC) and stores who did it and why.
  HRESULT Acknowledge(const std::string& acknowledgerId, const std::string& comment);
  // A client's acknowledgement, checked first: OPC_S_ALREADYACKED when nothing is left to
  // acknowledge, OPC_E_INVALIDTIME when activeTime is not the time of the latest activation (the
  // client has not seen it yet), E_INVALIDARG for a cookie that is not this record's.
  HRESULT AckCondition(const std::string& acknowledgerId, const std::string& comment, FILETIME activeTime,
                       DWORD cookie);

  // The condition's state with the values of attributeIds (VT_EMPTY and E_FAIL for one it lacks).
  HRESULT GetConditionState(const std::vector<DWORD>& attributeIds, OPCCONDITIONSTATE& state);
  // An event describing the current state, with the change mask of the update in progress (0
  // outside one); what a refresh sends.
  HRESULT BuildEvent(CAeEvent& event);

 protected:
  ~EventCondition() override;
  void* GetInterface(REFIID iid) override;

 private:
  struct SubCondition {
    std::string name;
    std::string definition;
    DWORD severity = 0;
    std::string description;
  };

  WORD StateBits() const;
  void Change(WORD bit) { changeMask_ |= bit; }
  SubCondition& SubConditionEntry(const std::string& name);
  const SubCondition* FindSubCondition(const std::string& name) const;
  // Fills event from the record (the caller holds the lock; may throw std::bad_alloc).
  void FillEvent(CAeEvent& event, WORD changeMask) const;
  // The attribute values an event or a state carries: the stored ones and "ACK COMMENT".
  std::map<DWORD, VARIANT> ReportedAttributes() const;

  const std::string conditionName_;
  const std::string sourceName_;
  IEventDispatch* const dispatch_;
  const DWORD cookie_;

  CCriticalSection lock_;
  bool enabled_ = true;
  bool active_ = false;
  bool acknowledged_ = true;
  WORD quality_ = 0xC0;
  DWORD category_ = 0;
  DWORD severity_ = 0;
  std::string activeName_;
  std::string activeDefinition_;
  DWORD activeSeverity_ = 0;
  std::string activeDescription_;
  std::string message_;
  FILETIME eventTime_ = 0;
  FILETIME lastAckTime_ = 0;
  FILETIME subConditionLastActive_ = 0;
  FILETIME conditionLastActive_ = 0;
  FILETIME conditionLastInactive_ = 0;
  bool ackRequired_ = false;
  bool reportedAckRequired_ = false;  // cleared by an acknowledgement
  DWORD defaultSeverity_ = 0;
  bool defaultMessageFlag_ = false;
  std::string defaultMessage_;
  std::vector<SubCondition> subConditions_;  // in the order they were first named
  std::map<DWORD, VARIANT> attributes_;
  std::string acknowledgerId_;
  std::string ackComment_;
  WORD changeMask_ = 0;
  DWORD updateNesting_ = 0;
};

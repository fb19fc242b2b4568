// EventCondition: state changes, acknowledgement and the events and state records built from them.
#include "server/ae/EventCondition.h"

#include <mutex>
#include <new>
#include <set>
#include <utility>

#include "platform/com/TaskAllocator.h"
#include "platform/time/Time.h"
#include "server/ae/AeIdentifiers.h"

namespace {

// Cookies of the live records: handed out in turn, skipping 0 and any still in use after a wrap.
struct CookieTable {
  // Guards both fields below; records may be created and destroyed on different threads.
  std::mutex mutex;
  std::set<DWORD> live;
  // The next number to try. It is unsigned, so it wraps to 0, which the allocation loop skips.
  DWORD next = 1;
};

// A function-local static is built on first use, and the language makes that first use
// thread-safe.
CookieTable& Cookies() {
  static CookieTable table;
  return table;
}

// The counter moves on even when lower numbers are free, so a destroyed record's cookie does not
// come back until the counter wraps. With 1 and 2 live after a wrap, next goes from 0 past both
// and 3 is handed out.
DWORD AllocateCookie() {
  CookieTable& table = Cookies();
  std::lock_guard<std::mutex> guard(table.mutex);
  while (table.next == 0 || table.live.count(table.next) != 0) ++table.next;
  const DWORD cookie = table.next++;
  table.live.insert(cookie);
  return cookie;
}

void FreeCookie(DWORD cookie) {
  CookieTable& table = Cookies();
  std::lock_guard<std::mutex> guard(table.mutex);
  table.live.erase(cookie);
}

// Runs an operation that copies strings or values; running out of memory becomes its result.
template <class Operation>
HRESULT Guarded(Operation&& operation) {
  // Only std::bad_alloc is turned into a result. Whatever the operation changed before the throw
  // stays changed.
  try {
    return operation();
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

}  // namespace

EventCondition::EventCondition(std::string conditionName, std::string sourceName, IEventDispatch* dispatch)
    : conditionName_(std::move(conditionName)),
      sourceName_(std::move(sourceName)),
      dispatch_(dispatch),
      cookie_(AllocateCookie()) {}

EventCondition::~EventCondition() { FreeCookie(cookie_); }

void* EventCondition::GetInterface(REFIID iid) {
  if (iid == IID_EventCondition) return static_cast<EventCondition*>(this);
  return CUnknown::GetInterface(iid);
}

// Only the outermost call clears the mask, so nested updates gather their bits into one event.
// Bits left by setters called outside an update are dropped here and never raise an event.
HRESULT EventCondition::BeginUpdate() {
  lock_.Enter();  // held until the matching EndUpdate
  if (updateNesting_ == 0) changeMask_ = 0;
  ++updateNesting_;
  return S_OK;
}

// The guard is a second hold on the re-entrant lock, so the record stays locked until return even
// after the explicit Leave. For an Acknowledge inside an evaluation, nesting goes 1, 2, 1, 0 and
// only the last step dispatches. Dispatch runs under the lock, so it must not wait for a thread
// that needs this record.
HRESULT EventCondition::EndUpdate() {
  CCriticalSectionLock guard(lock_);
  // Holding the lock, a non-zero nesting can only be this thread's own update.
  if (updateNesting_ == 0) return E_UNEXPECTED;
  HRESULT hr = S_OK;
  if (--updateNesting_ == 0 && changeMask_ != 0) {
    hr = Guarded([&] {
      CAeEvent event;
      FillEvent(event, changeMask_);
      return dispatch_ != nullptr ? dispatch_->DispatchEvent(event) : S_OK;
    });
    // Cleared even when dispatch failed: the failure is returned, but the event is not sent again.
    changeMask_ = 0;
  }
  lock_.Leave();  // the hold taken by the matching BeginUpdate
  return hr;
}

// Returns null for a name no setter has used. The pointer goes into the vector, so it is good only
// until SubConditionEntry appends.
const EventCondition::SubCondition* EventCondition::FindSubCondition(const std::string& name) const {
  for (const SubCondition& entry : subConditions_)
    if (entry.name == name) return &entry;
  return nullptr;
}

// Adds an empty entry on first use, so the definition, severity and description may be set in any
// order without duplicates. The reference is good only until the next append.
EventCondition::SubCondition& EventCondition::SubConditionEntry(const std::string& name) {
  for (SubCondition& entry : subConditions_)
    if (entry.name == name) return entry;
  subConditions_.push_back(SubCondition{name, {}, 0, {}});
  return subConditions_.back();
}

// Also serves a move between sub-conditions while already active. Going from "HI" to "HI_HI"
// withdraws an earlier acknowledgement if one is required and renews the sub-condition time, but
// keeps conditionLastActive_ and does not report a change of active state.
HRESULT EventCondition::SetActive(const std::string& subCondition, FILETIME time) {
  CCriticalSectionLock guard(lock_);
  return Guarded([&] {
    if (ackRequired_ && acknowledged_) {
      acknowledged_ = false;
      Change(OPC_CHANGE_ACK_STATE);
    }
    if (!active_) {
      active_ = true;
      Change(OPC_CHANGE_ACTIVE_STATE);
      conditionLastActive_ = time;
      ackComment_.clear();
    }
    const SubCondition* entry = FindSubCondition(subCondition);
    // Compared before activeName_ is overwritten. The name is empty while inactive, so a first
    // activation as "Default" reports this bit too.
    if (activeName_ != subCondition) Change(OPC_CHANGE_SUBCONDITION);
    // AckCondition compares the client's time with this one, so each activation makes
    // acknowledgements of earlier ones out of date unless the times are equal.
    subConditionLastActive_ = time;
    activeName_ = subCondition;
    // An unknown sub-condition is still activated, with empty texts and severity 0.
    activeDefinition_ = entry != nullptr ? entry->definition : std::string();
    activeDescription_ = entry != nullptr ? entry->description : std::string();
    HRESULT hr = SetMessage(activeDescription_);
    if (FAILED(hr)) return hr;
    // Must follow active_ = true, because SetSeverity updates activeSeverity_ only while active.
    hr = SetSeverity(entry != nullptr ? entry->severity : 0);
    if (FAILED(hr)) return hr;
    return SetTime(time);
  });
}

HRESULT EventCondition::SetActive(FILETIME time) { return SetActive(kSubConditionDefault, time); }

// Leaves acknowledged_ and subConditionLastActive_ alone, so an alarm that has returned to normal
// can still be acknowledged with its activation time. Defaults and time are applied even if the
// condition was not active.
HRESULT EventCondition::SetInactive(FILETIME time) {
  CCriticalSectionLock guard(lock_);
  // Runs while active_ may still be true and so can write activeSeverity_; the block below resets
  // that to 0.
  if (defaultSeverity_ != 0) SetSeverity(defaultSeverity_);
  if (defaultMessageFlag_) {
    HRESULT hr = SetMessage(defaultMessage_);
    if (FAILED(hr)) return hr;
  }
  SetTime(time);
  if (active_) {
    active_ = false;
    Change(OPC_CHANGE_ACTIVE_STATE);
    activeName_.clear();
    activeDefinition_.clear();
    activeDescription_.clear();
    activeSeverity_ = 0;
    conditionLastInactive_ = time;
  }
  return S_OK;
}

HRESULT EventCondition::SetQuality(WORD quality) {
  CCriticalSectionLock guard(lock_);
  if (quality != quality_) {
    quality_ = quality;
    Change(OPC_CHANGE_QUALITY);
  }
  return S_OK;
}

// activeSeverity_ follows even when severity_ is unchanged, since the return to normal zeroes only
// the former.
HRESULT EventCondition::SetSeverity(DWORD severity) {
  CCriticalSectionLock guard(lock_);
  if (active_) activeSeverity_ = severity;
  if (severity != severity_) {
    severity_ = severity;
    Change(OPC_CHANGE_SEVERITY);
  }
  return S_OK;
}

HRESULT EventCondition::SetMessage(const std::string& text) {
  CCriticalSectionLock guard(lock_);
  return Guarded([&] {
    if (text != message_) {
      message_ = text;
      Change(OPC_CHANGE_MESSAGE);
    }
    return S_OK;
  });
}

// Sets no change bit, so a new time alone raises no event.
HRESULT EventCondition::SetTime(FILETIME time) {
  CCriticalSectionLock guard(lock_);
  eventTime_ = time;
  return S_OK;
}

// ackRequired_ is the rule SetActive reads; reportedAckRequired_ is what events carry. They are
// separate so that an acknowledgement can clear the second without changing the rule for the next
// activation. acknowledged_ is not touched here.
HRESULT EventCondition::SetAckRequired(bool required) {
  CCriticalSectionLock guard(lock_);
  ackRequired_ = required;
  reportedAckRequired_ = required;
  return S_OK;
}

HRESULT EventCondition::SetDefaults(DWORD severity, bool messageFlag, const std::string& message) {
  CCriticalSectionLock guard(lock_);
  return Guarded([&] {
    defaultSeverity_ = severity;
    defaultMessageFlag_ = messageFlag;
    defaultMessage_ = message;
    return S_OK;
  });
}

HRESULT EventCondition::SetCategory(DWORD category) {
  CCriticalSectionLock guard(lock_);
  category_ = category;
  return S_OK;
}

// Like the severity and description, this reaches the active state only at the next SetActive,
// which copies the entry.
HRESULT EventCondition::SetSubConditionDefinition(const std::string& name, const std::string& text) {
  CCriticalSectionLock guard(lock_);
  return Guarded([&] {
    SubConditionEntry(name).definition = text;
    return S_OK;
  });
}

HRESULT EventCondition::SetSubConditionSeverity(const std::string& name, DWORD severity) {
  CCriticalSectionLock guard(lock_);
  return Guarded([&] {
    SubConditionEntry(name).severity = severity;
    return S_OK;
  });
}

HRESULT EventCondition::SetSubConditionDescription(const std::string& name, const std::string& text) {
  CCriticalSectionLock guard(lock_);
  return Guarded([&] {
    SubConditionEntry(name).description = text;
    return S_OK;
  });
}

HRESULT EventCondition::SetAttribute(DWORD attributeId, const VARIANT& value) {
  CCriticalSectionLock guard(lock_);
  return Guarded([&] {
    attributes_[attributeId] = value;
    return S_OK;
  });
}

bool EventCondition::GetActive() {
  CCriticalSectionLock guard(lock_);
  return active_;
}

bool EventCondition::GetAcknowledged() {
  CCriticalSectionLock guard(lock_);
  return acknowledged_;
}

// Looks only at stored values; the "ACK COMMENT" that events add from ackComment_ is not found
// here unless it was also set.
HRESULT EventCondition::GetAttribute(DWORD attributeId, VARIANT& value) {
  CCriticalSectionLock guard(lock_);
  auto found = attributes_.find(attributeId);
  if (found == attributes_.end()) return E_FAIL;
  return Guarded([&] {
    value = found->second;
    return S_OK;
  });
}

// Runs as an update, so it raises its own event, or joins the one in progress when nested. If
// already acknowledged, the name and comment are replaced but the times stay and no bit is set.
HRESULT EventCondition::Acknowledge(const std::string& acknowledgerId, const std::string& comment) {
  BeginUpdate();
  HRESULT hr = Guarded([&] {
    if (!acknowledged_) {
      acknowledged_ = true;
      Change(OPC_CHANGE_ACK_STATE);
      // The event time moves too, so the event carries the time of the acknowledgement and not of
      // the activation.
      lastAckTime_ = eventTime_ = FileTimeNow();
    }
    reportedAckRequired_ = false;
    acknowledgerId_ = acknowledgerId;
    ackComment_ = comment;
    return S_OK;
  });
  // Reached even after a failure, because BeginUpdate's hold on the lock has to be released.
  HRESULT ended = EndUpdate();
  return FAILED(hr) ? hr : ended;
}

HRESULT EventCondition::AckCondition(const std::string& acknowledgerId, const std::string& comment,
                                     FILETIME activeTime, DWORD cookie) {
  // One hold over the checks and the acknowledgement, so no activation can slip in between.
  CCriticalSectionLock guard(lock_);
  // Tested first, so a repeated acknowledgement gets this success code even with an old time or a
  // wrong cookie.
  if (acknowledged_) return OPC_S_ALREADYACKED;
  if (activeTime != subConditionLastActive_) return OPC_E_INVALIDTIME;
  if (cookie != cookie_) return E_INVALIDARG;
  return Acknowledge(acknowledgerId, comment);
}

// A new record reads as enabled, acknowledged and not active.
WORD EventCondition::StateBits() const {
  WORD state = 0;
  if (enabled_) state |= OPC_CONDITION_ENABLED;
  if (active_) state |= OPC_CONDITION_ACTIVE;
  if (acknowledged_) state |= OPC_CONDITION_ACKED;
  return state;
}

// Works on a copy, and the current comment replaces any value stored under the same id.
std::map<DWORD, VARIANT> EventCondition::ReportedAttributes() const {
  std::map<DWORD, VARIANT> reported = attributes_;
  reported[kAttributeAckComment] = MakeVariantBstr(ackComment_);
  return reported;
}

HRESULT EventCondition::BuildEvent(CAeEvent& event) {
  CCriticalSectionLock guard(lock_);
  return Guarded([&] {
    // Outside an update the mask may still hold bits from lone setters, so 0 is passed instead.
    FillEvent(event, updateNesting_ > 0 ? changeMask_ : 0);
    return S_OK;
  });
}

void EventCondition::FillEvent(CAeEvent& event, WORD changeMask) const {
  ONEVENTSTRUCT& fields = event.fields;
  // Clears fields left from earlier use, such as szActorID, which is filled only on some events.
  fields = ONEVENTSTRUCT{};
  fields.wChangeMask = changeMask;
  fields.wNewState = StateBits();
  fields.szSource = sourceName_;
  fields.ftTime = eventTime_;
  fields.szMessage = message_;
  fields.dwEventType = OPC_CONDITION_EVENT;
  fields.dwEventCategory = category_;
  fields.dwSeverity = severity_;
  fields.szConditionName = conditionName_;
  fields.szSubconditionName = activeName_;
  fields.wQuality = quality_;
  fields.bAckRequired = reportedAckRequired_ ? TRUE : FALSE;
  // The client hands this time and the cookie back to AckCondition, which compares both.
  fields.ftActiveTime = subConditionLastActive_;
  fields.dwCookie = cookie_;
  // Who acknowledged, on the event that reports the acknowledgement.
  if ((fields.wChangeMask & OPC_CHANGE_ACK_STATE) != 0 && acknowledged_) fields.szActorID = acknowledgerId_;
  event.attributes = ReportedAttributes();
}

// Fills a local structure and moves it out at the end, so running out of memory leaves the
// caller's state unchanged.
HRESULT EventCondition::GetConditionState(const std::vector<DWORD>& attributeIds, OPCCONDITIONSTATE& state) {
  CCriticalSectionLock guard(lock_);
  return Guarded([&] {
    OPCCONDITIONSTATE filled;
    filled.wState = StateBits();
    filled.szActiveSubCondition = activeName_;
    filled.szASCDefinition = activeDefinition_;
    filled.dwASCSeverity = activeSeverity_;
    filled.szASCDescription = activeDescription_;
    filled.wQuality = quality_;
    filled.ftLastAckTime = lastAckTime_;
    filled.ftSubCondLastActive = subConditionLastActive_;
    filled.ftCondLastActive = conditionLastActive_;
    filled.ftCondLastInactive = conditionLastInactive_;
    filled.szAcknowledgerID = acknowledgerId_;
    filled.szComment = ackComment_;
    for (const SubCondition& entry : subConditions_) {
      filled.subConditionNames.push_back(entry.name);
      filled.subConditionDefinitions.push_back(entry.definition);
      filled.subConditionSeverities.push_back(entry.severity);
      filled.subConditionDescriptions.push_back(entry.description);
    }
    const std::map<DWORD, VARIANT> reported = ReportedAttributes();
    filled.eventAttributes.resize(attributeIds.size());
    // Values and errors run parallel to attributeIds. For one known and one unknown id the errors
    // are S_OK and E_FAIL, and the call itself still returns S_OK.
    filled.errors.assign(attributeIds.size(), S_OK);
    for (std::size_t i = 0; i < attributeIds.size(); ++i) {
      auto found = reported.find(attributeIds[i]);
      if (found != reported.end())
        filled.eventAttributes[i] = found->second;
      else
        filled.errors[i] = E_FAIL;
    }
    state = std::move(filled);
    return S_OK;
  });
}

// AlarmCondition: the common part of evaluation, set-up and message formatting.
#include "server/ae/AlarmCondition.h"

#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/ae/AeIdentifiers.h"
#include "server/ae/AlarmMessageFormat.h"
#include "server/ae/IOPCLoopDescription.h"
#include "server/config/DBExchangeDataItem.h"
#include "server/engine/Locks.h"

namespace {

// One update of the record: begun when built, ended by End or, on the way out of a failure, when
// destroyed, so the record's lock is never left held.
class UpdateScope {
 public:
  explicit UpdateScope(EventCondition& record) : record_(record) { record_.BeginUpdate(); }
  ~UpdateScope() {
    if (!ended_) record_.EndUpdate();
  }
  UpdateScope(const UpdateScope&) = delete;
  UpdateScope& operator=(const UpdateScope&) = delete;
  HRESULT End() {
    // Set before the call, so the destructor does not end the update a second time even if
    // EndUpdate throws.
    ended_ = true;
    return record_.EndUpdate();
  }

 private:
  EventCondition& record_;
  bool ended_ = false;
};

// Both top bits of the quality byte must be set, and the lower bits are ignored: 0xD8 masks to
// 0xC0 and is good, while 0x40 stays 0x40 and is not.
constexpr bool IsGood(WORD quality) { return (quality & 0xC0) == 0xC0; }

}  // namespace

void* AlarmCondition::GetInterface(REFIID iid) {
  if (iid == IID_AlarmCondition) return static_cast<AlarmCondition*>(this);
  return CUnknown::GetInterface(iid);
}

// Takes one sampled value to the condition. Failed reads, poor quality, empty values and values
// that cannot be converted all return S_OK without evaluation, so the alarm keeps its state until
// a usable value arrives.
HRESULT AlarmCondition::OnSourceValue(const VARIANT& value, WORD quality, FILETIME timestamp,
                                      HRESULT result) {
  CWriteLock lock(lock_);
  if (FAILED(result)) return S_OK;
  if (!initialized_) return E_UNEXPECTED;
  try {
    // Done before the quality test, so that a change to bad quality still reaches the record
    // although the value is not evaluated.
    SetQuality(quality, timestamp);
    if (!IsGood(quality)) return S_OK;
    // An empty value is no value: it must not read as 0 and raise a low alarm.
    if (value.vt == VT_EMPTY || value.vt == VT_NULL) return S_OK;
    VARIANT converted;
    if (FAILED(VariantChangeType(&converted, &value, 0, EvaluationType()))) return S_OK;

    UpdateScope update(*eventCondition_);
    HRESULT hr = Evaluate(converted, timestamp);
    // The update is ended even when Evaluate failed, and the evaluation error takes precedence
    // over the result of ending it.
    HRESULT ended = update.End();
    return FAILED(hr) ? hr : ended;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

HRESULT AlarmCondition::SetDefinition(AlarmDefinition* definition) {
  CWriteLock lock(lock_);
  if (definition == nullptr) return E_INVALIDARG;
  definition_ = definition;
  return S_OK;
}

HRESULT AlarmCondition::SetSourceNode(IUnknown* node) {
  CWriteLock lock(lock_);
  sourceNode_ = node;
  return S_OK;
}

// Needs the definition and the source node to be set already. Prepares the return-to-normal
// message, then lets the derived kind set itself up through InitializeKind. It takes lock_ and
// calls methods that take it again, so the lock must let the same thread re-enter.
HRESULT AlarmCondition::Initialize(EventCondition* condition) {
  CWriteLock lock(lock_);
  if (condition == nullptr) return E_INVALIDARG;
  if (!definition_) return E_UNEXPECTED;
  // Assigned before InitializeKind, since SetLoopDescriptionAttribute writes to this record.
  // initialized_ stays false until the end, so after a failure OnSourceValue answers E_UNEXPECTED.
  eventCondition_ = condition;
  initialized_ = false;
  try {
    bool returnToNormal = false;
    std::string text, message;
    HRESULT hr = definition_->GetReturnToNormalMessage(returnToNormal);
    if (SUCCEEDED(hr)) hr = definition_->GetReturnToNormalText(text);
    if (SUCCEEDED(hr)) hr = FormatSubConditionMessage(text, message);
    // A default severity of 0: the severity stays as it was when the condition returns to normal.
    if (SUCCEEDED(hr)) hr = condition->SetDefaults(0, returnToNormal, message);
    if (SUCCEEDED(hr)) hr = InitializeKind(*condition);
    if (FAILED(hr)) return hr;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  initialized_ = true;
  return S_OK;
}

HRESULT AlarmCondition::SetMessageFormat(const std::string& format) {
  CWriteLock lock(lock_);
  try {
    messageFormat_ = format;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  // The messages were formatted when the condition was initialised; they follow the new format.
  if (initialized_) return Initialize(eventCondition_.Get());
  return S_OK;
}

void AlarmCondition::SetKey(DWORD key) {
  CWriteLock lock(lock_);
  key_ = key;
}

DWORD AlarmCondition::GetKey() {
  CReadLock lock(lock_);
  return key_;
}

// Runs as an update of its own, separate from the one around Evaluate. An unchanged quality
// returns early, so the record's time moves here only when the quality changes.
HRESULT AlarmCondition::SetQuality(WORD quality, FILETIME timestamp) {
  CWriteLock lock(lock_);
  if (!eventCondition_) return E_UNEXPECTED;
  if (quality == lastQuality_) return S_OK;
  UpdateScope update(*eventCondition_);
  lastQuality_ = quality;
  eventCondition_->SetQuality(quality);
  eventCondition_->SetTime(timestamp);
  return update.End();
}

HRESULT AlarmCondition::FormatMessage(const std::string& first, const std::string& second,
                                      std::string& message) {
  CReadLock lock(lock_);
  try {
    // The limit grows with the inserted texts: for 10 and 20 characters it is 30 plus
    // kMessageExtraCharacters.
    const std::size_t limit = CharacterCount(first) + CharacterCount(second) + kMessageExtraCharacters;
    message = FormatAlarmMessage(messageFormat_, first, second, limit);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT AlarmCondition::GetLoopDescription(std::string& description) {
  CReadLock lock(lock_);
  ComPtr<IOPCLoopDescription> loop;
  HRESULT hr = QueryInterfaceAs(sourceNode_.Get(), IID_IOPCLoopDescription, loop);
  if (FAILED(hr)) return hr;
  return loop->GetLoopDescription(description);
}

// The item's source text becomes the first insert and the given text the second. A source node
// that is not a configuration item makes this fail, and Initialize with it.
HRESULT AlarmCondition::FormatSubConditionMessage(const std::string& text, std::string& message) {
  CReadLock lock(lock_);
  ComPtr<CDBExchangeDataItem> item;
  HRESULT hr = QueryInterfaceAs(sourceNode_.Get(), IID_CDBExchangeDataItem, item);
  if (FAILED(hr)) return hr;
  return FormatMessage(item->SourceText(), text, message);
}

// Call only once eventCondition_ is set, as it is not checked here. If the source has no loop
// description, the error is returned and the attribute is left untouched.
HRESULT AlarmCondition::SetLoopDescriptionAttribute() {
  std::string description;
  HRESULT hr = GetLoopDescription(description);
  if (FAILED(hr)) return hr;
  return eventCondition_->SetAttribute(kAttributeLoopDescription, MakeVariantBstr(description));
}

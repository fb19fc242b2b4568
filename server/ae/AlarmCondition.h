// AlarmCondition: the evaluation of one alarm definition for one item, driving the item's
// EventCondition from the item's value updates; the base of the limit and digital conditions.
#pragma once
#include <cstddef>
#include <string>

#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"
#include "platform/sync/Sync.h"
#include "server/ae/AlarmDefinition.h"
#include "server/ae/EventCondition.h"

// {65ED5DF9-37A2-4D91-9DC8-A199F45E8C5B}
inline constexpr IID IID_AlarmCondition =
    MakeGuid(0x65ED5DF9, 0x37A2, 0x4D91, {0x9D, 0xC8, 0xA1, 0x99, 0xF4, 0x5E, 0x8C, 0x5B});

// Set up with SetDefinition, SetSourceNode and Initialize (in that order), then fed with
// OnSourceValue. Every operation holds the condition's lock, so updates from the sampling thread
// and calls from elsewhere run one at a time.
class AlarmCondition : public CUnknown {
 public:
  static constexpr const char* kDefaultMessageFormat = "%s %s";
  static constexpr const char* kDefaultSubConditionDefinition = "Default Definition Text";
  // The room a message has beyond the length of its two texts, in characters.
  static constexpr std::size_t kMessageExtraCharacters = 240;

  // One value update of the source item. A failed result changes nothing. A quality that differs
  // from the last one is recorded first (one event when the record's quality changes); then a good
  // value that converts to the kind's type is evaluated (one event when the state changed). A bad
  // or uncertain quality, or a value that does not convert, leaves the alarm state as it is.
  // Returns the evaluation's result (S_OK when there was none); E_UNEXPECTED before Initialize
  // has succeeded.
  HRESULT OnSourceValue(const VARIANT& value, WORD quality, FILETIME timestamp, HRESULT result);

  // Binds the definition; E_INVALIDARG when it is not of this condition's kind.
  virtual HRESULT SetDefinition(AlarmDefinition* definition);
  // The item node the condition watches: its settings give the source text of the messages.
  HRESULT SetSourceNode(IUnknown* node);
  // Binds the record the condition drives and gives it the definition's category, sub-conditions,
  // severities and messages. The first failure is returned and leaves the condition unusable.
  HRESULT Initialize(EventCondition* condition);
  // The message format, a text with up to two string conversions (the source text, the
  // definition's text). An initialised condition rebuilds its messages with the new format.
  HRESULT SetMessageFormat(const std::string& format);
  // A key the owner files the condition under (the sampling subscription's client handle).
  void SetKey(DWORD key);
  DWORD GetKey();

  // Records the source's quality when it differs from the last one: the record's quality and
  // event time change, in an update of their own.
  HRESULT SetQuality(WORD quality, FILETIME timestamp);
  // The message format applied to the two texts, cut at (their lengths + 240) characters.
  HRESULT FormatMessage(const std::string& first, const std::string& second, std::string& message);
  // The source item's loop description; fails for items that have none (those of this server).
  HRESULT GetLoopDescription(std::string& description);
  // FormatMessage(source text of the item, text).
  HRESULT FormatSubConditionMessage(const std::string& text, std::string& message);

 protected:
  AlarmCondition() = default;
  ~AlarmCondition() override = default;
  void* GetInterface(REFIID iid) override;

  // The kind's part of Initialize: category, sub-conditions, severities and their messages.
  virtual HRESULT InitializeKind(EventCondition& record) = 0;
  // The type the kind evaluates (VT_R8, VT_BOOL).
  virtual VARTYPE EvaluationType() const = 0;
  // Evaluates a converted value inside an update of the record; called with the lock held.
  virtual HRESULT Evaluate(const VARIANT& value, FILETIME timestamp) = 0;
  // Stores the loop description as "LOOP DESC"; its failure is returned after the rest is set.
  HRESULT SetLoopDescriptionAttribute();

  CCriticalSection& Lock() { return lock_; }
  AlarmDefinition* Definition() const { return definition_.Get(); }
  EventCondition* Record() const { return eventCondition_.Get(); }
  bool Evaluated() const { return evaluated_; }
  void MarkEvaluated() { evaluated_ = true; }

 private:
  CCriticalSection lock_;
  ComPtr<AlarmDefinition> definition_;
  ComPtr<IUnknown> sourceNode_;
  ComPtr<EventCondition> eventCondition_;
  std::string messageFormat_ = kDefaultMessageFormat;
  // Starts as the record's own quality (good), so that the first update reports a bad source,
  // whatever its bad quality, instead of leaving the record good.
  WORD lastQuality_ = 0xC0;
  bool evaluated_ = false;
  bool initialized_ = false;
  DWORD key_ = 0;
};

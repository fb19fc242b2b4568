// The event server object: status, the methods it does not offer, and the argument and lookup
// errors of GetConditionState and AckCondition.
#include <gtest/gtest.h>

#include "AeServerFixture.h"
#include "server/mgmt/CounterTable.h"

namespace aetest {
namespace {

TEST_F(AeServerTest, GetStatusReportsTheApplicationAndTheLastDelivery) {
  AttachEventServer();
  OPCEVENTSERVERSTATUS status;
  ASSERT_EQ(eventServer_->GetStatus(&status), S_OK);
  EXPECT_EQ(status.dwServerState, OPCAE_STATUS_RUNNING);
  EXPECT_EQ(status.ftStartTime, application_->StartTime());
  EXPECT_GE(status.ftCurrentTime, status.ftStartTime);
  // 0 stands for no delivery so far; creating and attaching the server must not set it.
  EXPECT_EQ(status.ftLastUpdateTime, 0u);
  EXPECT_EQ(status.szVendorInfo, "Dalmoret Tessaly35 DA and Tessaly35 AE");
  EXPECT_EQ(status.wMajorVersion, 3);
  EXPECT_EQ(status.wMinorVersion, 50);

  // The time is set through the server's internal interface, so this test needs no subscription or
  // alarm to see it reported.
  As<IEventServerInternal>(eventServer_.Get(), IID_IEventServerInternal)->SetLastUpdateTime(1234);
  ASSERT_EQ(eventServer_->GetStatus(&status), S_OK);
  EXPECT_EQ(status.ftLastUpdateTime, 1234u);
  EXPECT_EQ(eventServer_->GetStatus(nullptr), E_INVALIDARG);
}

TEST_F(AeServerTest, TheMethodsNotOfferedAnswerNotImplementedAndAreCounted) {
  AttachEventServer();
  // Read before the calls, because only the difference counts and the counter need not start at 0.
  const DWORD before = [&] {
    DWORD value = 0;
    application_->ReadCounter(0x03, &value);  // QueryEventCategories
    return value;
  }();
  std::vector<DWORD> ids;
  std::vector<std::string> names;
  DWORD mask = 0;
  IUnknown* browser = nullptr;
  EXPECT_EQ(eventServer_->QueryAvailableFilters(&mask), E_NOTIMPL);
  EXPECT_EQ(eventServer_->QueryEventCategories(OPC_ALL_EVENTS, &ids, &names), E_NOTIMPL);
  EXPECT_EQ(eventServer_->QueryConditionNames(kCategoryLimit, &names), E_NOTIMPL);
  EXPECT_EQ(eventServer_->QuerySubConditionNames(kConditionLimitExceeded, &names), E_NOTIMPL);
  EXPECT_EQ(eventServer_->QuerySourceConditions(kLevel, &names), E_NOTIMPL);
  EXPECT_EQ(eventServer_->EnableConditionBySource({kLevel}), E_NOTIMPL);
  EXPECT_EQ(eventServer_->DisableConditionByArea({"Line"}), E_NOTIMPL);
  EXPECT_EQ(eventServer_->CreateAreaBrowser(IID_IOPCEventAreaBrowser, &browser), E_NOTIMPL);
  EXPECT_EQ(browser, nullptr);
  DWORD after = 0;
  application_->ReadCounter(0x03, &after);
  // Eight methods were called, but this counter may rise by one only: a counter shared between
  // them would have risen by eight.
  EXPECT_EQ(after, before + 1);
  // Ties the index used above to the method's name, so a shifted counter table is noticed.
  EXPECT_EQ(counters::CounterName(0x03), "OPCEventServer_IOPCEventServer_QueryEventCategories");
}

TEST_F(AeServerTest, GetConditionStateNamesOnlyConditionsThatExist) {
  struct Case {
    const char* name;
    const char* source;
    const char* condition;
    bool withState;
    HRESULT expected;
  };
  // The refusals share one code, so a client cannot tell an unknown source from an item whose
  // alarm flag is off or that has no definitions. Source and condition must also belong together:
  // the level item has limits but no digital condition.
  const Case cases[] = {
      {"limit condition", kLevel, kConditionLimitExceeded, true, S_OK},
      {"digital condition", kFault, kConditionDigitalException, true, S_OK},
      {"no state", kLevel, kConditionLimitExceeded, false, E_INVALIDARG},
      {"empty source", "", kConditionLimitExceeded, true, E_INVALIDARG},
      {"empty condition", kLevel, "", true, E_INVALIDARG},
      {"alarm flag off", kHidden, kConditionLimitExceeded, true, E_INVALIDARG},
      {"item without definitions", kSetpoint, kConditionLimitExceeded, true, E_INVALIDARG},
      {"other kind", kLevel, kConditionDigitalException, true, E_INVALIDARG},
      {"unknown source", "Line.Unit.Nothing", kConditionLimitExceeded, true, E_INVALIDARG},
  };
  AttachEventServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OPCCONDITIONSTATE state;
    EXPECT_EQ(eventServer_->GetConditionState(c.source, c.condition, {}, c.withState ? &state : nullptr),
              c.expected);
  }
  // Requested attributes come back in order; one the condition lacks is VT_EMPTY with E_FAIL.
  OPCCONDITIONSTATE state;
  // The call succeeds as a whole even if a requested attribute fails; the failure appears only in
  // the error list, at the index of that attribute.
  ASSERT_EQ(eventServer_->GetConditionState(kLevel, kConditionLimitExceeded,
                                            {kAttributeAckComment, kAttributeBatchId}, &state),
            S_OK);
  ASSERT_EQ(state.errors.size(), 2u);
  EXPECT_EQ(state.errors[0], S_OK);
  // The comment attribute exists as a string even before anyone has acknowledged the condition.
  EXPECT_EQ(state.eventAttributes[0].vt, VT_BSTR);
  EXPECT_EQ(state.errors[1], E_FAIL);
  EXPECT_EQ(state.eventAttributes[1].vt, VT_EMPTY);
}

TEST_F(AeServerTest, AckConditionChecksItsArgumentsBeforeAnyEntry) {
  struct Case {
    const char* name;
    std::string acknowledger;
    std::vector<std::string> sources;
    std::vector<std::string> conditions;
    std::vector<FILETIME> times;
    std::vector<DWORD> cookies;
    bool withErrors;
  };
  // Each case breaks one rule: at least one entry, an error array, an acknowledger, and as many
  // conditions, times and cookies as sources. Errors in single entries yield S_FALSE instead, so
  // E_INVALIDARG as the return value shows that the call was refused as a whole.
  const Case cases[] = {
      {"no entries", "op", {}, {}, {}, {}, true},
      {"no error array", "op", {kLevel}, {kConditionLimitExceeded}, {0}, {1}, false},
      {"empty acknowledger", "", {kLevel}, {kConditionLimitExceeded}, {0}, {1}, true},
      {"fewer names", "op", {kLevel, kFault}, {kConditionLimitExceeded}, {0, 0}, {1, 1}, true},
      {"fewer times", "op", {kLevel}, {kConditionLimitExceeded}, {}, {1}, true},
      {"fewer cookies", "op", {kLevel}, {kConditionLimitExceeded}, {0}, {}, true},
  };
  AttachEventServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with one element, so an empty list afterwards proves that the refused call cleared
    // it.
    std::vector<HRESULT> errors{S_OK};
    EXPECT_EQ(eventServer_->AckCondition(c.acknowledger, "", c.sources, c.conditions, c.times, c.cookies,
                                         c.withErrors ? &errors : nullptr),
              E_INVALIDARG);
    if (c.withErrors) {
      EXPECT_TRUE(errors.empty());
    }
  }
}

TEST_F(AeServerTest, AckConditionAnswersEveryEntryOnItsOwn) {
  AttachEventServer();
  AttachDataAccessClient();
  ASSERT_EQ(Write(kLevel, MakeVariantR8(95)), S_OK);
  auto raised = recorder_->WaitFor(ConditionEvent(kLevel, "HI_HI", true));
  ASSERT_TRUE(raised);
  // Time and cookie come from the received event, the way a client would learn them.
  const FILETIME time = raised->ftActiveTime;
  const DWORD cookie = raised->dwCookie;

  struct Entry {
    std::string source;
    std::string condition;
    FILETIME time;
    DWORD cookie;
    HRESULT expected;
  };
  // The order matters. The four wrong entries come first and must leave the condition
  // unacknowledged, otherwise the fifth could not return S_OK; the sixth repeats the fifth and
  // finds it done.
  const Entry entries[] = {
      {kLevel, kConditionLimitExceeded, time + 1, cookie, OPC_E_INVALIDTIME},  // not the latest activation
      {kLevel, kConditionLimitExceeded, time, cookie + 1, E_INVALIDARG},       // not this condition's cookie
      {kSetpoint, kConditionLimitExceeded, time, cookie, E_INVALIDARG},        // a source without alarms
      {kLevel, kConditionDigitalException, time, cookie, E_INVALIDARG},        // a condition it does not have
      {kLevel, kConditionLimitExceeded, time, cookie, S_OK},
      {kLevel, kConditionLimitExceeded, time, cookie, OPC_S_ALREADYACKED},
  };
  // The call takes parallel lists, in which one index describes one acknowledgement.
  std::vector<std::string> sources, conditions;
  std::vector<FILETIME> times;
  std::vector<DWORD> cookies;
  for (const Entry& entry : entries) {
    sources.push_back(entry.source);
    conditions.push_back(entry.condition);
    times.push_back(entry.time);
    cookies.push_back(entry.cookie);
  }
  std::vector<HRESULT> errors;
  // S_FALSE reports that some entries failed; the valid one among them is still carried out.
  EXPECT_EQ(eventServer_->AckCondition("operator", "seen", sources, conditions, times, cookies, &errors),
            S_FALSE);
  ASSERT_EQ(errors.size(), std::size(entries));
  for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], entries[i].expected) << "entry " << i;

  // Both bits are needed: an activation that requires acknowledgement also reports a changed
  // acknowledgement state, but without the acknowledged bit.
  auto acknowledged = recorder_->WaitFor([](const ONEVENTSTRUCT& event) {
    return (event.wChangeMask & OPC_CHANGE_ACK_STATE) != 0 && (event.wNewState & OPC_CONDITION_ACKED) != 0;
  });
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->szActorID, "operator");
  OPCCONDITIONSTATE state;
  ASSERT_EQ(eventServer_->GetConditionState(kLevel, kConditionLimitExceeded, {}, &state), S_OK);
  // Acknowledging does not end the alarm, so the active bit stays set while the level is still at
  // 95.
  EXPECT_EQ(state.wState, OPC_CONDITION_ENABLED | OPC_CONDITION_ACTIVE | OPC_CONDITION_ACKED);
  EXPECT_EQ(state.szAcknowledgerID, "operator");
  EXPECT_EQ(state.szComment, "seen");

  // All entries good: S_OK.
  ASSERT_EQ(Write(kLevel, MakeVariantR8(5)), S_OK);
  auto low = recorder_->WaitFor(ConditionEvent(kLevel, "LO_LO", true));
  ASSERT_TRUE(low);
  EXPECT_EQ(eventServer_->AckCondition("operator", "", {kLevel}, {kConditionLimitExceeded},
                                       {low->ftActiveTime}, {low->dwCookie}, &errors),
            S_OK);
  // The list still held six results from the earlier call, so this also shows that they are
  // replaced and not appended to.
  EXPECT_EQ(errors, std::vector<HRESULT>{S_OK});
}

TEST_F(AeServerTest, CreateEventSubscriptionNeedsItsOutArguments) {
  AttachEventServer();
  IUnknown* subscription = nullptr;
  DWORD revisedTime = 0, revisedSize = 0;
  // Each call leaves out one of the three out pointers. The zeros for time and size are not the
  // cause, since such values are revised and not refused.
  EXPECT_EQ(eventServer_->CreateEventSubscription(TRUE, 0, 0, 1, IID_IOPCEventSubscriptionMgt, &subscription,
                                                  &revisedTime, nullptr),
            E_INVALIDARG);
  EXPECT_EQ(eventServer_->CreateEventSubscription(TRUE, 0, 0, 1, IID_IOPCEventSubscriptionMgt, &subscription,
                                                  nullptr, &revisedSize),
            E_INVALIDARG);
  EXPECT_EQ(eventServer_->CreateEventSubscription(TRUE, 0, 0, 1, IID_IOPCEventSubscriptionMgt, nullptr,
                                                  &revisedTime, &revisedSize),
            E_INVALIDARG);
  EXPECT_EQ(subscription, nullptr);
  // A refused call must leave no subscription object behind, as the client has no pointer with
  // which to release it.
  EXPECT_EQ(ObjectCounter("COPCEventSubscription").Current(), 0);
}

}  // namespace
}  // namespace aetest

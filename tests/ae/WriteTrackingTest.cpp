// Write tracking: the tracking and simple events that the write path raises through the
// alarms-and-events component, and none while that component is not attached.
#include <gtest/gtest.h>

#include "AeServerFixture.h"
#include "server/engine/COPCWriteOperation.h"

namespace aetest {
namespace {

class WriteTrackingTest : public AeServerTest {
 protected:
  // The mode is read when the application initialises, that is at the first attach.
  void SetUp() override {
    WriteDword("TrackingWrites", 3);
    AeServerTest::SetUp();
  }
  void TearDown() override {
    AeServerTest::TearDown();
    WriteDword("TrackingWrites", 0);
  }
};

struct TrackedWrite {
  const char* name;
  const char* itemId;
  VARIANT value;
  HRESULT result;
  DWORD severity;
  const char* message;
};

TEST_F(WriteTrackingTest, EveryWriteRaisesATrackingAndASimpleEventWithItsResult) {
  const TrackedWrite cases[] = {
      {"written", kSetpoint, MakeVariantR8(12), S_OK, 100, kWriteMessageSucceeded},
      {"value of another type", kSetpoint, MakeVariantBstr("twelve"), DISP_E_TYPEMISMATCH, 500,
       kWriteMessageCanonicalConversion},
      {"empty value", kSetpoint, VARIANT(), OPC_E_BADTYPE, 500, kWriteMessageEmptyValue},
  };
  AttachEventServer();
  AttachDataAccessClient();
  for (const TrackedWrite& write : cases) {
    SCOPED_TRACE(write.name);
    StopRecording();
    Record();
    ASSERT_EQ(Write(write.itemId, write.value), write.result);
    // Raised on the writing thread, before the write returns; the sampling of the alarm items may
    // add condition events meanwhile.
    std::vector<ONEVENTSTRUCT> events;
    for (const ONEVENTSTRUCT& event : recorder_->Events()) {
      if (event.dwEventType != OPC_CONDITION_EVENT) events.push_back(event);
    }
    ASSERT_EQ(events.size(), 2u);
    const DWORD types[] = {OPC_TRACKING_EVENT, OPC_SIMPLE_EVENT};
    const DWORD categories[] = {kCategoryAdvancedControl, kCategorySystemMessage};
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(events[i].dwEventType, types[i]);
      EXPECT_EQ(events[i].dwEventCategory, categories[i]);
      EXPECT_EQ(events[i].dwSeverity, write.severity);
      EXPECT_EQ(events[i].szMessage, write.message);
      EXPECT_EQ(events[i].szSource, write.itemId);
      EXPECT_EQ(events[i].szActorID, "");
      EXPECT_NE(events[i].ftTime, 0u);
    }
  }
}

TEST_F(WriteTrackingTest, NoEventIsRaisedWhileNoAlarmsAndEventsComponentIsAttached) {
  AttachDataAccessClient();
  Record();  // in the component's set, which is not running
  ASSERT_EQ(Write(kSetpoint, MakeVariantR8(12)), S_OK);
  EXPECT_TRUE(recorder_->Events().empty());
}

}  // namespace
}  // namespace aetest

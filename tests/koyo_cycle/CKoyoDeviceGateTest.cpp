// The device gate: consecutive failures, suspension, and the end of a suspension.
#include <gtest/gtest.h>

#include "platform/time/Time.h"
#include "server/koyo/CKoyoDeviceGate.h"

namespace {

constexpr FILETIME kStart = 133'000'000'000'000'000ULL;
constexpr FILETIME Ms(DWORD ms) { return static_cast<FILETIME>(ms) * kFileTimeTicksPerMs; }

TEST(DeviceGate, SuspendsAfterTheConsecutiveFailuresForTheSuspendTime) {
  auto gate = MakeCom<CKoyoDeviceGate>(3, 10000);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(gate->IsAvailable(kStart + Ms(i)));
    gate->ReportResult(true, kStart + Ms(i));
  }
  // The fourth exchange within 10 s is not sent.
  EXPECT_FALSE(gate->IsAvailable(kStart + Ms(3)));
  EXPECT_FALSE(gate->IsAvailable(kStart + Ms(2 + 9999)));
  EXPECT_TRUE(gate->IsSuspended());
  // The suspension ends 10 s after the third failure and clears the count.
  EXPECT_TRUE(gate->IsAvailable(kStart + Ms(2 + 10000)));
  EXPECT_FALSE(gate->IsSuspended());
  EXPECT_EQ(gate->FailureCount(), 0u);
  // It takes three new failures to suspend again.
  gate->ReportResult(true, kStart + Ms(20000));
  gate->ReportResult(true, kStart + Ms(20001));
  EXPECT_TRUE(gate->IsAvailable(kStart + Ms(20002)));
}

TEST(DeviceGate, ASuccessClearsTheCount) {
  auto gate = MakeCom<CKoyoDeviceGate>(3, 10000);
  gate->ReportResult(true, kStart);
  gate->ReportResult(true, kStart);
  gate->ReportResult(false, kStart);
  gate->ReportResult(true, kStart);
  gate->ReportResult(true, kStart);
  EXPECT_TRUE(gate->IsAvailable(kStart));
  EXPECT_EQ(gate->FailureCount(), 2u);
}

TEST(DeviceGate, NoSuspendTimeNeverSuspends) {
  auto gate = MakeCom<CKoyoDeviceGate>(1, 0);
  for (int i = 0; i < 10; ++i) gate->ReportResult(true, kStart);
  EXPECT_TRUE(gate->IsAvailable(kStart));
  EXPECT_EQ(gate->FailureCount(), 0u);
}

TEST(DeviceGate, ExchangeLockAdmitsOneHolder) {
  auto gate = MakeCom<CKoyoDeviceGate>(3, 1000);
  ASSERT_EQ(gate->Lock(), S_OK);
  EXPECT_EQ(gate->Unlock(), S_OK);
  EXPECT_EQ(gate->Unlock(), E_FAIL);  // never more than one unit
}

}  // namespace

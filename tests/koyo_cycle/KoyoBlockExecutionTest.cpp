// One block exchange behind the device gate, on a line where nobody answers: what is sent, the
// block statuses, and the pause before each exchange.
#include <gtest/gtest.h>

#include "server/koyo/CKoyoDeviceGate.h"
#include "server/koyo/KoyoBlockPlanner.h"
#include "server/serial/CSerialPort.h"

namespace {

// A line that takes every byte and never answers.
class CSilentLine : public CSerialPort {
 public:
  HRESULT Read(void* /*buffer*/, DWORD /*length*/, DWORD* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT Write(const void* /*buffer*/, DWORD length, DWORD* count) override {
    written += length;
    *count = length;
    return S_OK;
  }
  HRESULT Purge(DWORD /*flags*/) override { return S_OK; }
  HRESULT BeginTimeoutsChange() override { return S_OK; }
  HRESULT EndTimeoutsChange() override { return S_OK; }
  DWORD written = 0;
};

TEST(BlockExecution, SuspendedDeviceIsNotAskedAgain) {
  KoyoValueDevice device;
  device.Parameters.KoyoCpuType = 4;
  device.Parameters.ReadTimeout = 1;
  KoyoRequest request;
  ASSERT_EQ(BuildReadRequest({3, 1024, 4}, device.Parameters, &request), S_OK);
  auto line = MakeCom<CSilentLine>();
  auto gate = MakeCom<CKoyoDeviceGate>(3, 10000);
  for (int exchange = 0; exchange < 3; ++exchange) {
    const DWORD before = line->written;
    const KoyoBlockResult result = ExecuteKoyoBlock(request, device, *line, gate.Get(), 38400);
    EXPECT_EQ(result.status, kBlockStatusNoReply);
    EXPECT_TRUE(result.reply.empty());
    EXPECT_GT(line->written, before);  // the enquiry went out
    EXPECT_EQ(result.range.ElementAddress, 1024);
  }
  // The fourth exchange within the suspend time is not sent.
  const DWORD before = line->written;
  const KoyoBlockResult skipped = ExecuteKoyoBlock(request, device, *line, gate.Get(), 38400);
  EXPECT_EQ(skipped.status, kBlockStatusSuspended);
  EXPECT_EQ(line->written, before);
  EXPECT_EQ(KoyoBlockQuality(skipped.status), 24);
}

TEST(BlockExecution, PauseDependsOnSpeedAndMessageLength) {
  struct Case {
    DWORD baud;
    std::size_t length;
    DWORD pause;
  };
  const Case cases[] = {{9600, 9, 10},   {9600, 10, 15}, {4800, 17, 15},  {14400, 9, 10},
                        {14400, 17, 10}, {19200, 9, 5},  {19200, 17, 10}, {115200, 8, 5}};
  for (const Case& c : cases) {
    EXPECT_EQ(KoyoInterFramePauseMs(c.baud, c.length), c.pause)
        << c.baud << " baud, " << c.length << " bytes";
  }
}

}  // namespace

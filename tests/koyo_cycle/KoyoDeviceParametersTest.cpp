// The device model record (built-in table, fallback, DeviceParameters set) and the block limits and
// port settings the driver reads from the configuration nodes.
#include <gtest/gtest.h>

#include "server/config/ConfigTableRows.h"
#include "server/config/DBExchangeBranches.h"
#include "server/config/DBExchangeDefinitions.h"
#include "server/koyo/KoyoDeviceParameters.h"

namespace {

// One model's expected caps for one memory area. Sizes count elements of the area, so they are
// bits in a bit area and words in a word area.
struct LimitsCase {
  WORD cpuType;
  DWORD area;
  DWORD readElements;
  DWORD writeElements;  // 0: writes refused
};

// Settings as the driver would build them from a device row. The two gaps differ on purpose, so
// that the MaximumGap of a result tells which of them was chosen. A null set leaves the model to
// the built-in table.
KoyoDeviceSettings SettingsFor(WORD cpuType, const DeviceParametersRow* set = nullptr) {
  DevicesRow row;
  row.KoyoCpuType = cpuType;
  row.BitBlockGap = 16;
  row.WordBlockGap = 8;
  KoyoDeviceSettings settings;
  MakeKoyoDeviceSettings(row, set, &settings);
  return settings;
}

class BuiltInLimitsTest : public ::testing::TestWithParam<LimitsCase> {};

TEST_P(BuiltInLimitsTest, CapsTheModelSizes) {
  const LimitsCase& c = GetParam();
  const KoyoDeviceSettings device = SettingsFor(c.cpuType);
  KoyoBlockLimits limits;
  ASSERT_EQ(ReadBlockLimits(device, c.area, &limits), S_OK);
  EXPECT_EQ(limits.MaximumElements, c.readElements);
  // Areas 3, 6, 8 and 10 count words and must take the word gap of 8; the other areas in the cases
  // take the bit gap of 16.
  EXPECT_EQ(limits.MaximumGap, c.area == 3 || c.area == 6 || c.area == 8 || c.area == 10 ? 8u : 16u);
  EXPECT_EQ(limits.Boundary, 0u);
  if (c.writeElements == 0) {
    EXPECT_EQ(WriteBlockLimits(device, c.area, &limits), E_INVALIDARG);
  } else {
    ASSERT_EQ(WriteBlockLimits(device, c.area, &limits), S_OK);
    EXPECT_EQ(limits.MaximumElements, c.writeElements);
    // A write block may bridge no gap: the elements in between have no value from an item, and
    // sending them would overwrite the PLC's memory.
    EXPECT_EQ(limits.MaximumGap, 0u);
  }
}

// Two caps show in the first cases. For CPU type 3 the 800 bits per write come out as 480 and the
// 254 words per read as 124, while 512 bits and 60 words lie under their caps and pass unchanged.
INSTANTIATE_TEST_SUITE_P(Cases, BuiltInLimitsTest,
                         ::testing::Values(
                             // CPU type 3: 512 bits and 254 words read, 800 bits and 60 words written.
                             LimitsCase{3, 0, 512, 480}, LimitsCase{3, 3, 124, 60}, LimitsCase{3, 8, 124, 60},
                             // CPU type 4 reads 2000 bits, capped at 1024.
                             LimitsCase{4, 2, 1024, 480}, LimitsCase{4, 6, 124, 100},
                             // Unknown CPU types take the table's last row (key 8): 64 bits, 32 words.
                             LimitsCase{0, 1, 64, 64}, LimitsCase{0, 3, 32, 32}, LimitsCase{12, 9, 64, 64},
                             // Key 7 sits before key 6 in the table; each still finds its own row.
                             LimitsCase{7, 3, 32, 32}, LimitsCase{6, 3, 124, 100}, LimitsCase{11, 0, 99, 99},
                             // Special relays and system words are read only.
                             LimitsCase{4, 4, 1024, 0}, LimitsCase{4, 10, 124, 0}));

TEST(DeviceModel, ParameterSetReplacesTheBuiltInRow) {
  DeviceParametersRow set;
  // Entries 0 and 2 come back as the read sizes for bits and words, and the two 200s as the write
  // sizes.
  set.LimitValues = {300, 0, 40, 0, 200, 200, 0, 0};  // columns 4..7, 12..15
  set.OptionFlagA = true;                             // column 37
  set.OptionFlagB = true;                             // column 38
  KoyoDeviceModelRecord record;
  // S_OK tells that the stored set was used; the built-in table answers S_FALSE, as the next test
  // expects.
  EXPECT_EQ(SelectDeviceModel(3, &set, &record), S_OK);
  EXPECT_EQ(record.Model.BitReadBlockSize, 300);
  EXPECT_EQ(record.Model.WordReadBlockSize, 40);
  EXPECT_EQ(record.Model.BitWriteBlockSize, 200);
  EXPECT_EQ(record.Model.WordWriteBlockSize, 200);
  EXPECT_TRUE(record.WordSwap);
  EXPECT_TRUE(record.BitReverse);

  // A stored 200 words per write still writes at most 124.
  const KoyoDeviceSettings device = SettingsFor(3, &set);
  KoyoBlockLimits limits;
  ASSERT_EQ(WriteBlockLimits(device, 3, &limits), S_OK);
  EXPECT_EQ(limits.MaximumElements, 124u);
  ASSERT_EQ(ReadBlockLimits(device, 3, &limits), S_OK);
  // The 40 words lie under the cap of 124, so the stored size is used as it is.
  EXPECT_EQ(limits.MaximumElements, 40u);
}

TEST(DeviceModel, WithoutSetTheOptionsAreOff) {
  KoyoDeviceModelRecord record;
  // Both flags start out true, so the checks below fail if SelectDeviceModel leaves them alone
  // instead of clearing them.
  record.WordSwap = record.BitReverse = true;
  EXPECT_EQ(SelectDeviceModel(4, nullptr, &record), S_FALSE);
  EXPECT_FALSE(record.WordSwap);
  EXPECT_FALSE(record.BitReverse);
  EXPECT_EQ(record.Model.WordWriteBlockSize, 100);
}

TEST(DeviceModel, NegativeStoredSizesPlanSingleElements) {
  DeviceParametersRow set;
  // Entry 2, the word read size, is -1. Taken over into an unsigned DWORD it would become
  // 4294967295 and lift the limit altogether, so a negative size has to end up as 0.
  set.LimitValues = {-5, 0, -1, 0, 0, -9, 0, 0};
  const KoyoDeviceSettings device = SettingsFor(2, &set);
  KoyoBlockLimits limits;
  ASSERT_EQ(ReadBlockLimits(device, 3, &limits), S_OK);
  EXPECT_EQ(limits.MaximumElements, 0u);  // the planner counts 0 as 1
}

TEST(DeviceNodes, SettingsPortAndSetComeFromTheConfigurationNodes) {
  auto port = MakeCom<CDBExchangePort>("Line1");
  PortsRow portRow;
  // The stored name carries a description before the port. GetKoyoPortConfiguration is expected to
  // reduce it to "COM3:", the form with a colon.
  portRow.SerialDeviceName = "Serial port COM3";
  portRow.BaudRate = 19200;
  portRow.ByteSize = 7;
  portRow.ParityChecking = true;
  portRow.ParityScheme = 2;
  portRow.StopBits = 2;
  portRow.PortMode = 1;
  port->ApplyRow(portRow);

  DeviceParametersRow setRow;
  setRow.DeviceModelID = 2;
  setRow.LimitValues = {100, 0, 50, 0, 90, 30, 0, 0};
  setRow.OptionFlagA = true;
  auto set = MakeCom<CDeviceParametersSet>(ConfigTable::DeviceParameters, setRow);

  auto device = MakeCom<CDBExchangeDevice>("Pump");
  DevicesRow deviceRow;
  deviceRow.StationAddress = 7;
  deviceRow.KoyoCpuType = 4;
  deviceRow.Protocol = 1;
  deviceRow.ReadTimeout = 300;
  deviceRow.WriteTimeout = 400;
  deviceRow.MaxConsecutiveFailures = 3;
  deviceRow.SuspendTime = 10000;
  // The parameter set goes in together with the device row, so the model sizes checked below come
  // from the set (50 words per read) and not from the built-in row of CPU type 4.
  device->ApplyRow(deviceRow, set.Get());
  // GetDevicePort finds the port through this parent link; the orphan at the end has none and gets
  // E_FAIL.
  ASSERT_EQ(port->AddChildBranch(device.Get()), S_OK);

  KoyoDeviceSettings settings;
  ASSERT_EQ(GetKoyoDeviceSettings(static_cast<IUnknown*>(device.Get()), &settings), S_OK);
  EXPECT_EQ(settings.Wire.StationAddress, 7);
  EXPECT_EQ(settings.Wire.KoyoCpuType, 4);
  EXPECT_EQ(settings.Wire.Protocol, 1);
  EXPECT_EQ(settings.Wire.ReadTimeout, 300u);
  EXPECT_EQ(settings.Wire.WriteTimeout, 400u);
  EXPECT_EQ(settings.MaxConsecutiveFailures, 3u);
  EXPECT_EQ(settings.SuspendTime, 10000u);
  EXPECT_EQ(settings.ModelRecord.Model.WordReadBlockSize, 50);
  EXPECT_TRUE(settings.ModelRecord.WordSwap);

  ComPtr<COPCMemoryBranch> found;
  ASSERT_EQ(GetDevicePort(static_cast<IUnknown*>(device.Get()), found), S_OK);
  // Both pointers are compared as COPCMemoryBranch, the type in which GetDevicePort returns the
  // port.
  EXPECT_EQ(found.Get(), static_cast<COPCMemoryBranch*>(port.Get()));

  SerialPortConfiguration configuration;
  ASSERT_EQ(GetKoyoPortConfiguration(static_cast<IUnknown*>(port.Get()), &configuration), S_OK);
  EXPECT_EQ(configuration.FileName, "COM3:");
  EXPECT_EQ(configuration.BaudRate, 19200u);
  EXPECT_EQ(configuration.ByteSize, 7);
  EXPECT_EQ(configuration.ParityChecking, TRUE);
  EXPECT_EQ(configuration.ParityScheme, 2);
  EXPECT_EQ(configuration.StopBits, 2);
  EXPECT_EQ(configuration.PortMode, 1);

  // A port node is no device, and a device hanging under no port has no port.
  EXPECT_EQ(GetKoyoDeviceSettings(static_cast<IUnknown*>(port.Get()), &settings), E_NOINTERFACE);
  auto orphan = MakeCom<CDBExchangeDevice>("Orphan");
  EXPECT_EQ(GetDevicePort(static_cast<IUnknown*>(orphan.Get()), found), E_FAIL);
}

}  // namespace

// Where a data item's value comes from once the tag factory has made its tag: the static value, the
// simulation signal, the port settings, or the device; and which of them are scaled.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "LoadFixture.h"
#include "server/engine/COPCReadOperation.h"
#include "server/engine/COPCTagFactory.h"

using namespace configtext;

namespace {

enum class Source { Static, Provider, Device };

struct ReadResult {
  HRESULT hr = E_UNEXPECTED;
  WORD quality = 0;
  VARIANT value;

  std::string Shown() const { return VarTypeName(value.vt) + " " + VariantToDisplayText(value); }
};

ComPtr<COPCTag> MakeTag(const LoadedConfiguration& loaded, const std::string& itemId) {
  auto factory = MakeCom<COPCTagFactory>(loaded.space.Get());
  ComPtr<COPCTag> tag;
  EXPECT_EQ(factory->CreateTagFor(nullptr, itemId, itemId, tag), S_OK) << itemId;
  return tag;
}

// A device read as a group's read performs it: the tag's own read, then its conversion for clients.
ReadResult ReadThroughOperation(COPCTag* tag) {
  auto operation = MakeCom<COPCReadOperation>();
  ReadResult result;
  FILETIME valueTime = 0;
  result.hr = operation->ReadTagProperty(tag, 0, &valueTime, &result.quality, &result.value);
  return result;
}

Source SourceOf(COPCTag& tag) {
  if (tag.IsStatic()) return Source::Static;
  return tag.HasProvider() ? Source::Provider : Source::Device;
}

class PlantValueSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { plant_ = new LoadedConfiguration(LoadConfigurationFile(PlantPath())); }
  static void TearDownTestSuite() {
    delete plant_;
    plant_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(plant_->Result(), S_OK); }
  static LoadedConfiguration* plant_;
};
LoadedConfiguration* PlantValueSourceTest::plant_ = nullptr;

struct SourceCase {
  const char* itemId;
  Source source;
  bool scaled;
  const char* shown;  // the value a read gives; null when it moves with time
};

TEST_F(PlantValueSourceTest, TheFactoryMakesTheTagTheItemAsksForAndItReadsGood) {
  const SourceCase cases[] = {
      {"Line2.Boiler.Simulation.StaticSetpoint", Source::Static, false, "VT_R4 42.5"},
      {"Line2.Boiler.Simulation.StaticName", Source::Static, false, "VT_BSTR Boiler house 1"},
      {"Line2.Boiler.Simulation.StaticTable", Source::Static, false, "VT_ARRAY|VT_UI2 [10, 20, 30, 40]"},
      {"Line2.Boiler.Simulation.StaticEnable", Source::Static, false, "VT_BOOL true"},
      {"Line1.TankFarm.TankCount", Source::Static, false, "VT_I2 2"},
      {"Line2.Boiler.Simulation.Sine", Source::Provider, false, nullptr},
      {"Line2.Boiler.Simulation.Noise", Source::Provider, false, nullptr},
      {"Line1.FileName", Source::Provider, false, "VT_BSTR COM1:"},
      {"Line1.ParityChecking", Source::Provider, false, "VT_BOOL true"},
      {"Line1.ParityScheme", Source::Provider, false, "VT_I2 1"},
      {"Line2.FileName", Source::Provider, false, "VT_BSTR COM2:"},  // from "Serial port COM2"
      {"Line2.BaudRate", Source::Provider, false, "VT_I4 19200"},
      {"Line2.ByteSize", Source::Provider, false, "VT_I2 8"},
      {"Line2.OutxCtsFlow", Source::Provider, false, "VT_BOOL false"},
      {"Line2.RtsControl", Source::Provider, false, "VT_I2 1"},
      {"Line2.StopBits", Source::Provider, false, "VT_I2 0"},
      {"Line1.PumpStation.Motor.Speed", Source::Device, true, nullptr},
      {"Line1.PumpStation.Station.Flows", Source::Device, true, nullptr},
      {"Line1.PumpStation.Running", Source::Device, false, nullptr},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.itemId);
    ComPtr<COPCTag> tag = MakeTag(*plant_, c.itemId);
    ASSERT_TRUE(tag);
    EXPECT_EQ(SourceOf(*tag), c.source);
    EXPECT_EQ(tag->HasScaling(), c.scaled);
    if (c.source == Source::Device) continue;  // the driver's tag reads those
    ReadResult read = ReadThroughOperation(tag.Get());
    EXPECT_EQ(read.hr, S_OK);
    EXPECT_EQ(read.quality, 0xC0);
    if (c.shown != nullptr) {
      EXPECT_EQ(read.Shown(), c.shown);
    }
  }
}

TEST_F(PlantValueSourceTest, EveryTagOfACounterItemReadsTheOneSignal) {
  // The provider is the linked signal itself, so every tag on it counts on the same counter.
  ComPtr<CDBExchangeDataItem> item = plant_->Item("Line2.Boiler.Simulation.ReadCounter");
  ASSERT_TRUE(item);
  ComPtr<IOPCValueProvider> first, second;
  ComPtr<IOPCItemValueSource> source;
  ASSERT_EQ(QueryInterfaceAs(item.Get(), IID_IOPCItemValueSource, source), S_OK);
  ASSERT_EQ(source->GetValueProvider(first), S_OK);
  ASSERT_EQ(source->GetValueProvider(second), S_OK);
  EXPECT_EQ(first.Get(), second.Get());
  ComPtr<IOPCSimulationSignal> signal = item->GetLinks().simulationSignal;
  EXPECT_EQ(static_cast<IUnknown*>(first.Get()), static_cast<IUnknown*>(signal.Get()));

  ComPtr<COPCTag> a = MakeTag(*plant_, "Line2.Boiler.Simulation.ReadCounter");
  ComPtr<COPCTag> b = MakeTag(*plant_, "Line2.Boiler.Simulation.ReadCounter");
  ASSERT_TRUE(a && b);
  ReadResult ra = ReadThroughOperation(a.Get());
  ReadResult rb = ReadThroughOperation(b.Get());
  ASSERT_EQ(ra.value.vt, VT_I4);
  ASSERT_EQ(rb.value.vt, VT_I4);
  EXPECT_EQ(rb.value.lVal, ra.value.lVal + 1);
}

TEST(ValueSourceTest, ItemsWithoutStaticValueOrSignalAreDeviceItems) {
  ConfigBuilder builder;
  builder.Rows(ConfigTable::Ports, {PortRow(1, "P")})
      .Rows(ConfigTable::Devices, {DeviceRow(1, 1, "D")})
      .Rows(ConfigTable::SimulationSignals, {"7,0,Count,0,0,0,0,0,0,0,0"})
      .Rows(ConfigTable::DataItemsRoot,
            {ItemRow(1, 1, "Plain"), ItemRow(2, 1, "Simulated").Set(6, 7),
             ItemRow(3, 1, "MissingSignal").Set(6, 9), ItemRow(4, 1, "BadStatic").Static("not a number")});
  LoadedConfiguration loaded = LoadConfigurationText(builder.Text());
  ASSERT_EQ(loaded.Result(), S_OK);
  const std::pair<const char*, Source> cases[] = {
      {"P.D.Plain", Source::Device},
      {"P.D.Simulated", Source::Provider},
      {"P.D.MissingSignal", Source::Device},  // the link is left off, with a note
      {"P.D.BadStatic", Source::Device},      // no static value that could be served
  };
  for (const auto& [itemId, source] : cases) {
    SCOPED_TRACE(itemId);
    ComPtr<COPCTag> tag = MakeTag(loaded, itemId);
    ASSERT_TRUE(tag);
    EXPECT_EQ(SourceOf(*tag), source);
  }
}

// A static item's value is held in engineering units; device reads and cache reads must agree on it
// even when the item names a conversion. A simulated item's values are scaled like device values.
TEST(ValueSourceTest, AStaticValueIsNeverScaledASimulatedValueIs) {
  ConfigBuilder builder;
  builder.Rows(ConfigTable::Conversions, {"1,0,Tenth,0,1,0,100,0,1000,0,0,0"})
      .Rows(ConfigTable::SimulationSignals, {"1,0,Count,0,0,0,0,0,0,0,0"})
      .Rows(ConfigTable::Ports, {PortRow(1, "P")})
      .Rows(ConfigTable::Devices, {DeviceRow(1, 1, "D")})
      .Rows(ConfigTable::DataItemsRoot, {ItemRow(1, 1, "Fixed").Static("50").Conversion(1),
                                         ItemRow(2, 1, "Counted").Set(6, 1).Conversion(1)});
  LoadedConfiguration loaded = LoadConfigurationText(builder.Text());
  ASSERT_EQ(loaded.Result(), S_OK);

  ComPtr<COPCTag> fixed = MakeTag(loaded, "P.D.Fixed");
  ASSERT_TRUE(fixed);
  EXPECT_TRUE(fixed->IsStatic());
  EXPECT_FALSE(fixed->HasScaling());
  ReadResult device = ReadThroughOperation(fixed.Get());
  EXPECT_EQ(device.Shown(), "VT_R8 50");
  FILETIME updateTime = 0, valueTime = 0;
  WORD quality = 0;
  VARIANT cached;
  HRESULT error = E_FAIL;
  fixed->ReadCache(0, &updateTime, &valueTime, &quality, &cached, &error);
  EXPECT_EQ(VariantToDisplayText(cached), VariantToDisplayText(device.value));

  ComPtr<COPCTag> counted = MakeTag(loaded, "P.D.Counted");
  ASSERT_TRUE(counted);
  EXPECT_TRUE(counted->HasProvider());
  EXPECT_TRUE(counted->HasScaling());
  ReadResult first = ReadThroughOperation(counted.Get());
  ReadResult second = ReadThroughOperation(counted.Get());
  ASSERT_EQ(first.value.vt, VT_R8);
  EXPECT_NEAR(second.value.dblVal - first.value.dblVal, 0.1, 1e-9);  // one count is a tenth
}

}  // namespace

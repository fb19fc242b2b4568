// Building the address space from configuration files: the demo plant, nesting, duplicates,
// templates, reloads, and every broken file ending in the loader's message and HRESULT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "LoadFixture.h"
#include "server/config/DBExchangeDefinitions.h"

using namespace configtext;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Loads configuration files into a store and an address space, then checks the tree as a browsing
// client would see it. Tree cases build their text with ConfigBuilder, load it through the fixture
// functions and read item IDs, nodes, types and messages from the LoadedConfiguration. Opening the
// store reads the definition tables, and the tree load that follows reads ports, devices, folders
// and items, so a broken file fails in one of these two steps. The plant cases share one loaded
// tree and must leave it unchanged. Definition owners are registered for the whole process, so the
// case that sets one clears it again.
bool Lists(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// A port and a device under it, the frame most cases need.
ConfigBuilder PortAndDevice() {
  ConfigBuilder builder;
  // Both IDs are 1, so folders and root items that name device 1 appear under "P.D". Later Rows
  // calls append, so a second device needs another ID.
  builder.Rows(ConfigTable::Ports, {PortRow(1, "P")}).Rows(ConfigTable::Devices, {DeviceRow(1, 1, "D")});
  return builder;
}

// ---- the demo plant ----

class PlantTest : public ::testing::Test {
 protected:
  // Loads the plant once for the whole suite. A case that reloaded or changed this tree would
  // alter what the other cases see.
  static void SetUpTestSuite() { plant_ = new LoadedConfiguration(LoadConfigurationFile(PlantPath())); }
  static void TearDownTestSuite() {
    // Deleting the result releases its references to the store, the tree and the loader.
    delete plant_;
    plant_ = nullptr;
  }
  static LoadedConfiguration* plant_;
};
LoadedConfiguration* PlantTest::plant_ = nullptr;

TEST_F(PlantTest, LoadsWithoutMessagesOrNotes) {
  ASSERT_EQ(plant_->Result(), S_OK);
  EXPECT_THAT(plant_->MessageTexts(false), IsEmpty());
  // A link that names no row still loads, but leaves a note. The empty list therefore shows that
  // the links and static values of the plant could all be used.
  EXPECT_THAT(plant_->MessageTexts(true), IsEmpty());
  EXPECT_THAT(plant_->BranchNames(""), ElementsAre("Line1", "Line2"));
}

// A template node is shared by the branches that attach it, so a node pointer alone does not tell
// which item ID led to it. The ID comes from the path taken through the tree.
TEST_F(PlantTest, TemplateItemsShowUnderEveryAttachingBranchWithTheirOwnItemIds) {
  const std::vector<std::string> ids = plant_->FlatItemIds();
  for (const char* id :
       {"Line1.PumpStation.Running", "Line2.BoosterStation.Running", "Line1.PumpStation.Motor.Speed",
        "Line2.BoosterStation.Motor.Speed", "Line1.PumpStation.Valve.Open", "Line2.BoosterStation.Valve.Open",
        "Line1.TankFarm.Tanks.Tank1.Level", "Line1.TankFarm.Tanks.Tank2.Level",
        "Line1.TankFarm.Tanks.Tank1.Alarms.HighSwitch", "Line1.TankFarm.Tanks.Tank2.Alarms.HighSwitch"}) {
    EXPECT_TRUE(Lists(ids, id)) << id;
  }
  // One template tree serves both devices: the same node behind two item IDs.
  EXPECT_EQ(plant_->Leaf("Line1.PumpStation.Motor.Speed"), plant_->Leaf("Line2.BoosterStation.Motor.Speed"));
  // The template root folder itself contributes no name.
  EXPECT_FALSE(Lists(ids, "Line1.PumpStation.PumpTemplate.Running"));
}

TEST_F(PlantTest, FlatListingPutsTheLeavesOfABranchBeforeItsSubBranches) {
  const std::vector<std::string> ids = plant_->FlatItemIds();
  // Gives the position of an ID in the listing. An absent ID gets ids.size(), past the last real
  // position, so a missing item on the left of a comparison makes it fail.
  auto at = [&ids](const std::string& id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(at("Line1.PumpStation.StationStatus"),
            at("Line1.PumpStation.Running"));  // own leaf, template leaf
  // A leaf directly under the station comes before one inside its Station folder.
  EXPECT_LT(at("Line1.PumpStation.RunHours"), at("Line1.PumpStation.Station.EnergyTotal"));
  EXPECT_LT(at("Line2.Boiler.Burner.BurnerOn"), at("Line2.Boiler.Burner.Flame.Intensity"));
  // The same rule one level deeper: Intensity lies in Flame itself, FlameDetected in the Sensors
  // folder below it.
  EXPECT_LT(at("Line2.Boiler.Burner.Flame.Intensity"), at("Line2.Boiler.Burner.Flame.Sensors.FlameDetected"));
}

TEST_F(PlantTest, EveryPortShowsItsEightReadOnlySettingItemsBeforeItsDevices) {
  const std::vector<std::string> ids = plant_->FlatItemIds();
  // In browse order: the leaves of a branch by name.
  const std::vector<std::pair<std::string, VARTYPE>> settings = {
      {"BaudRate", VT_I4},         {"ByteSize", VT_I2},     {"FileName", VT_BSTR}, {"OutxCtsFlow", VT_BOOL},
      {"ParityChecking", VT_BOOL}, {"ParityScheme", VT_I2}, {"RtsControl", VT_I2}, {"StopBits", VT_I2}};
  // Stops here when the listing is too short, since the loop indexes ids without a further check.
  ASSERT_GE(ids.size(), settings.size());
  // Line1 is the first port and its own leaves precede its devices, so its settings take positions
  // 0 to 7 of the whole listing.
  for (std::size_t i = 0; i < settings.size(); ++i) {
    const std::string itemId = "Line1." + settings[i].first;
    SCOPED_TRACE(itemId);
    EXPECT_EQ(ids[i], itemId);
    EXPECT_TRUE(Lists(ids, "Line2." + settings[i].first));
    VARTYPE type = VT_EMPTY;
    DWORD rights = 0;
    ComPtr<COPCMemoryLeaf> leaf = plant_->Leaf(itemId);
    ASSERT_TRUE(leaf);
    leaf->GetDataType(0, type);
    leaf->GetAccessRights(rights);
    EXPECT_EQ(type, settings[i].second);
    EXPECT_EQ(rights, DWORD{OPC_READABLE});
  }
  // Two ports with eight setting items each make 16, the difference between the full listing and
  // the one that leaves setting leaves out.
  EXPECT_EQ(ids.size() - plant_->FlatDataItemIds().size(), 16u);
}

// The canonical type is what GetDataType gives for 0 and the device type what it gives for 1. The
// two differ where a conversion changes the value on its way to the client.
struct ItemExpectation {
  const char* itemId;
  VARTYPE canonicalType;
  VARTYPE deviceType;
  DWORD rights;
};

TEST_F(PlantTest, ItemsTakeTypeAndRightsFromFormatAreaConversionAndStaticValue) {
  constexpr DWORD R = OPC_READABLE, RW = OPC_READABLE | OPC_WRITEABLE;
  // Flows shows a conversion applied to an array: the element type goes from R4 on the device to
  // R8 for clients, while the array flag stays on both.
  const ItemExpectation cases[] = {
      {"Line1.PumpStation.Running", VT_BOOL, VT_BOOL, RW},
      {"Line1.PumpStation.RunHours", VT_UI4, VT_UI4, RW},
      {"Line1.PumpStation.Motor.Speed", VT_R8, VT_UI2, RW},  // conversion: R8 for clients, word on the wire
      {"Line1.PumpStation.Motor.Current", VT_R4, VT_R4, RW},
      {"Line1.PumpStation.Valve.Position", VT_I2, VT_I2, RW},
      {"Line1.PumpStation.Station.Setpoints", VT_ARRAY | VT_I2, VT_ARRAY | VT_I2, RW},
      {"Line1.PumpStation.Station.Totals", VT_ARRAY | VT_I4, VT_ARRAY | VT_I4, RW},
      {"Line1.PumpStation.Station.Flows", VT_ARRAY | VT_R8, VT_ARRAY | VT_R4, RW},
      {"Line1.PumpStation.Station.OperatorText", VT_BSTR, VT_BSTR, RW},
      {"Line1.PumpStation.Station.EnergyTotal", VT_UI4, VT_UI4, RW},
      {"Line1.PumpStation.Station.DisplayCode", VT_UI2, VT_UI2, RW},
      {"Line1.PumpStation.Station.ModeBits", VT_UI2, VT_UI2, R},      // bit field of a data word
      {"Line1.PumpStation.Station.LockedSetpoint", VT_I2, VT_I2, R},  // ReadOnlyCode 1
      {"Line1.PumpStation.Station.TimerValue", VT_UI2, VT_UI2, RW},
      {"Line2.Boiler.ScanTime", VT_UI2, VT_UI2, R},    // system words
      {"Line2.Boiler.CpuOk", VT_BOOL, VT_BOOL, R},     // special relays
      {"Line1.TankFarm.TankCount", VT_I2, VT_I2, RW},  // static value
      {"Line2.Boiler.Simulation.StaticTable", VT_ARRAY | VT_UI2, VT_ARRAY | VT_UI2, RW},
  };
  for (const ItemExpectation& expected : cases) {
    SCOPED_TRACE(expected.itemId);
    ComPtr<COPCMemoryLeaf> leaf = plant_->Leaf(expected.itemId);
    ASSERT_TRUE(leaf);
    VARTYPE canonical = VT_EMPTY, device = VT_EMPTY;
    DWORD rights = 0;
    EXPECT_EQ(leaf->GetDataType(0, canonical), S_OK);
    EXPECT_EQ(leaf->GetDataType(1, device), S_OK);
    EXPECT_EQ(leaf->GetAccessRights(rights), S_OK);
    // Comparing names instead of numbers makes a failed check print readable types.
    EXPECT_EQ(VarTypeName(canonical), VarTypeName(expected.canonicalType));
    EXPECT_EQ(VarTypeName(device), VarTypeName(expected.deviceType));
    EXPECT_EQ(rights, expected.rights);
  }
}

TEST_F(PlantTest, ItemsLinkTheirDefinitionsAndCarryTheAlarmBrowseMark) {
  ComPtr<CDBExchangeDataItem> pressure = plant_->Item("Line2.Boiler.Burner.Flame.Sensors.SteamPressure");
  ASSERT_TRUE(pressure);
  CDBExchangeDataItem::Links links = pressure->GetLinks();
  EXPECT_TRUE(links.conversion);
  EXPECT_TRUE(links.limitAlarm);
  EXPECT_FALSE(links.digitalAlarm);
  EXPECT_FALSE(links.simulationSignal);
  // The bit 0x10 is the alarm browse mark. Masking it out keeps the check independent of the other
  // flags.
  EXPECT_EQ(pressure->GetFlags() & 0x10u, 0x10u);
  EXPECT_EQ(pressure->SourceText(), "Steam pressure");
  std::string text;
  // Having a source text does not make the description available as a property here: the request
  // is answered with E_NOTIMPL.
  EXPECT_EQ(pressure->GetPropertyText(OPC_PROPERTY_DESCRIPTION, text), E_NOTIMPL);

  // The engineering range of the item is the conversion's.
  ComPtr<CDBExchangeDataItem> speed = plant_->Item("Line1.PumpStation.Motor.Speed");
  VARIANT high;
  ASSERT_EQ(speed->ReadProperty(OPC_PROPERTY_HIGH_EU, &high), S_OK);
  EXPECT_EQ(high.dblVal, 1500.0);

  ComPtr<CDBExchangeDataItem> sine = plant_->Item("Line2.Boiler.Simulation.Sine");
  // An item without a simulation signal has a null link, so the link is tested before it is used
  // below.
  ASSERT_TRUE(sine && sine->GetLinks().simulationSignal);
  // Starting at -1 keeps a GetType call that writes nothing from passing as type 4.
  LONG type = -1;
  sine->GetLinks().simulationSignal->GetType(&type);
  EXPECT_EQ(type, 4);
  EXPECT_TRUE(plant_->Item("Line2.Boiler.Burner.Flame.Sensors.FlameDetected")->GetLinks().digitalAlarm);
  // A branch shows the mark when an item below it has it, templates included.
  EXPECT_EQ(plant_->Branch("Line1.PumpStation")->GetFlags() & 0x10u, 0x10u);
  // The mark travels from an item to the branches above it, not down into other folders:
  // PumpStation has it, its Station folder does not.
  EXPECT_EQ(plant_->Branch("Line1.PumpStation.Station")->GetFlags() & 0x10u, 0u);
}

TEST_F(PlantTest, StaticValuesAreConvertedToTheCanonicalType) {
  VARIANT value;
  ASSERT_EQ(plant_->Item("Line2.Boiler.Simulation.StaticTable")->GetStaticValue(value), S_OK);
  ASSERT_EQ(value.vt, VT_ARRAY | VT_UI2);
  // The size is asserted before element 3 is read, which would be out of range in a shorter array.
  ASSERT_EQ(value.parray->data.size(), 4u);
  EXPECT_EQ(value.parray->data[3].uiVal, 40);
  ASSERT_EQ(plant_->Item("Line2.Boiler.Simulation.StaticName")->GetStaticValue(value), S_OK);
  EXPECT_EQ(value.bstrVal, "Boiler house 1");
  ASSERT_EQ(plant_->Item("Line2.Boiler.Simulation.StaticSetpoint")->GetStaticValue(value), S_OK);
  EXPECT_EQ(value.fltVal, 42.5f);
  // S_FALSE reports an item without a static value. It is a success code, so a caller testing with
  // SUCCEEDED would wrongly go on to use the value.
  EXPECT_EQ(plant_->Item("Line2.Boiler.Simulation.Sine")->GetStaticValue(value), S_FALSE);
}

TEST_F(PlantTest, PortsDevicesAndTemplateAttachmentsKeepTheirRowSettings) {
  ComPtr<CDBExchangeBranch> line2 = plant_->Branch("Line2");
  ComPtr<CDBExchangePort> port;
  ASSERT_EQ(QueryInterfaceAs(line2.Get(), IID_CDBExchangePort, port), S_OK);
  EXPECT_EQ(port->SerialDeviceName(), "COM2:");
  EXPECT_EQ(port->Row().BaudRate, 19200);

  ComPtr<CDBExchangeDevice> booster;
  ASSERT_EQ(QueryInterfaceAs(plant_->Branch("Line2.BoosterStation").Get(), IID_CDBExchangeDevice, booster),
            S_OK);
  EXPECT_EQ(booster->Row().KoyoCpuType, 2);
  EXPECT_EQ(booster->Row().Protocol, 1);
  ComPtr<IUnknown> set;
  ASSERT_EQ(booster->GetDeviceParameters(set), S_OK);
  // The set is returned as a plain IUnknown, so its class is checked before the next line reads
  // the row through it.
  ASSERT_NE(dynamic_cast<CDeviceParametersSet*>(set.Get()), nullptr);
  EXPECT_TRUE(dynamic_cast<CDeviceParametersSet*>(set.Get())->GetRow().OptionFlagA);

  // DeviceParametersID 0 stands for set 2.
  ComPtr<CDBExchangeDevice> pump;
  ASSERT_EQ(QueryInterfaceAs(plant_->Branch("Line1.PumpStation").Get(), IID_CDBExchangeDevice, pump), S_OK);
  // The key is read after the substitution, so a 0 in the row shows as 2 here.
  EXPECT_EQ(pump->DeviceParametersKey(), 2);
  ASSERT_EQ(pump->GetDeviceParameters(set), S_OK);
  EXPECT_EQ(dynamic_cast<CDeviceParametersSet*>(set.Get())->Key(), 2);

  // The optional keeps a parameter of 0 apart from no parameter at all: Tank1 has the value 0,
  // PumpStation has none.
  EXPECT_EQ(plant_->Branch("Line1.TankFarm.Tanks.Tank2")->Template2Parameter(), std::optional<WORD>(32));
  EXPECT_EQ(plant_->Branch("Line1.TankFarm.Tanks.Tank1")->Template2Parameter(), std::optional<WORD>(0));
  EXPECT_EQ(plant_->Branch("Line1.PumpStation")->Template2Parameter(), std::nullopt);
}

// ---- shapes of trees ----

TEST(TreeLoadTest, EmptyTablesLoadAnEmptyTree) {
  // Each section is present with its header and caption but no rows. This loads, whereas a section
  // that is absent altogether fails the load.
  LoadedConfiguration loaded = LoadConfigurationText(ConfigBuilder().Text());
  ASSERT_EQ(loaded.Result(), S_OK);
  EXPECT_THAT(loaded.FlatItemIds(), IsEmpty());
  EXPECT_THAT(loaded.BranchNames(""), IsEmpty());
  EXPECT_THAT(loaded.store->Messages(), IsEmpty());
}

TEST(TreeLoadTest, FoldersNestThreeDeepWhenEachParentRowComesFirst) {
  // Folder 1 names device 1, folder 2 names folder 1 and folder 3 names folder 2, so the item in
  // folder 3 gets the ID "P.D.A.B.C.Deep". Parents are looked up among the rows already loaded,
  // which makes the row order matter.
  ConfigBuilder builder = PortAndDevice();
  builder
      .Rows(ConfigTable::Folders, {FolderRow(1, 1, 0, "A"), FolderRow(2, 0, 1, "B"), FolderRow(3, 0, 2, "C")})
      .Rows(ConfigTable::DataItems, {ItemRow(1, 3, "Deep")});
  LoadedConfiguration loaded = LoadConfigurationText(builder.Text());
  ASSERT_EQ(loaded.Result(), S_OK);
  EXPECT_THAT(loaded.FlatDataItemIds(), ElementsAre("P.D.A.B.C.Deep"));
}

TEST(TreeLoadTest, AFolderNamingBothColumnsGoesUnderTheFolderOfColumnTwo) {
  // Folder 2 names both device 2 and folder 1. The folder wins, so B appears below "P.D.A" and
  // nothing appears below "P.Other".
  ConfigBuilder builder = PortAndDevice();
  builder.Rows(ConfigTable::Devices, {DeviceRow(2, 1, "Other")})
      .Rows(ConfigTable::Folders, {FolderRow(1, 1, 0, "A"), FolderRow(2, 2, 1, "B")})
      .Rows(ConfigTable::DataItems, {ItemRow(1, 2, "X")});
  LoadedConfiguration loaded = LoadConfigurationText(builder.Text());
  ASSERT_EQ(loaded.Result(), S_OK);
  EXPECT_THAT(loaded.FlatDataItemIds(), ElementsAre("P.D.A.B.X"));
}

TEST(TreeLoadTest, DuplicateKeyWithTheSameNameUpdatesTheOneItem) {
  // Both rows have key 1 and the same name, so the second changes the existing leaf instead of
  // adding one.
  ConfigBuilder builder = PortAndDevice();
  builder.Rows(ConfigTable::DataItemsRoot,
               {ItemRow(1, 1, "Level").Format(3), ItemRow(1, 1, "Level").Format(10)});
  LoadedConfiguration loaded = LoadConfigurationText(builder.Text());
  ASSERT_EQ(loaded.Result(), S_OK);
  EXPECT_THAT(loaded.FlatDataItemIds(), ElementsAre("P.D.Level"));
  VARTYPE type = VT_EMPTY;
  loaded.Leaf("P.D.Level")->GetDataType(0, type);
  EXPECT_EQ(type, VT_R4);  // the second row's format
}

TEST(TreeLoadTest, DuplicateKeyWithAnotherNameReplacesTheNodeAndKeepsItsChildren) {
  ConfigBuilder builder = PortAndDevice();
  builder.Rows(ConfigTable::Folders, {FolderRow(1, 1, 0, "Old"), FolderRow(2, 0, 1, "Sub")})
      .Rows(ConfigTable::DataItems, {ItemRow(1, 1, "First"), ItemRow(2, 2, "Second")})
      .Rows(ConfigTable::DataItemsRoot, {ItemRow(1, 1, "Before"), ItemRow(1, 1, "After")});
  // The rename comes after Sub was added below Old: Sub moves with the other children.
  std::string text = builder.Text();
  // The line end is part of the search text, so the insert position after it is the start of the
  // next line and the new row stays a line of its own.
  const std::string subRow = FolderRow(2, 0, 1, "Sub") + "\r\n";
  text.insert(text.find(subRow) + subRow.size(), FolderRow(1, 1, 0, "New") + "\r\n");
  LoadedConfiguration loaded = LoadConfigurationText(text);
  ASSERT_EQ(loaded.Result(), S_OK);
  // First names folder 1, which is called New by the time the items load, and Second follows Sub
  // to its new place. Item key 1 occurs in both item tables without a clash, because keys are kept
  // per table.
  EXPECT_THAT(loaded.FlatDataItemIds(), ElementsAre("P.D.After", "P.D.New.First", "P.D.New.Sub.Second"));
  EXPECT_THAT(loaded.BranchNames("P.D"), ElementsAre("New"));
}

TEST(TreeLoadTest, ARepeatedOrRenamedPortRowKeepsOneSetOfSettingItems) {
  ConfigBuilder builder;
  // Port 1 is repeated unchanged and port 2 is renamed from Q to R. In both cases the setting
  // items must neither double nor stay behind under the old name.
  builder.Rows(ConfigTable::Ports, {PortRow(1, "P"), PortRow(1, "P"), PortRow(2, "Q"), PortRow(2, "R")});
  LoadedConfiguration loaded = LoadConfigurationText(builder.Text());
  ASSERT_EQ(loaded.Result(), S_OK);
  std::vector<std::string> expected;
  for (const char* port : {"P", "R"}) {
    std::vector<std::string> names;
    for (const SerialPortSettingItem& item : SerialPortSettingItems()) names.push_back(item.name);
    std::sort(names.begin(), names.end());  // browse order
    // The inner brackets are needed: port and "." are both character pointers and cannot be added,
    // while "." + name is already a string.
    for (const std::string& name : names) expected.push_back(port + ("." + name));
  }
  EXPECT_THAT(loaded.FlatItemIds(), ::testing::ElementsAreArray(expected));
  EXPECT_THAT(loaded.BranchNames(""), ElementsAre("P", "R"));
}

TEST(TreeLoadTest, ARowAttachingBothTemplatesGetsOnlyTemplate1) {
  ConfigBuilder builder = PortAndDevice();
  // Both templates use ID 5, so the item names tell which table was taken. Folder 1 names both
  // templates with parameter 7: template 1 is attached and the 7 is dropped. Folder 2 names
  // template 2 alone and keeps its parameter 9.
  builder.Rows(ConfigTable::Template1FoldersRoot, {TemplateRootRow(5, "T1")})
      .Rows(ConfigTable::Template1DataItemsRoot, {ItemRow(1, 5, "FromOne")})
      .Rows(ConfigTable::Template2FoldersRoot, {TemplateRootRow(5, "T2")})
      .Rows(ConfigTable::Template2DataItemsRoot, {ItemRow(1, 5, "FromTwo")})
      .Rows(ConfigTable::Folders, {FolderRow(1, 1, 0, "Both", 5, 5, 7), FolderRow(2, 1, 0, "Two", 0, 5, 9)});
  LoadedConfiguration loaded = LoadConfigurationText(builder.Text());
  ASSERT_EQ(loaded.Result(), S_OK);
  EXPECT_THAT(loaded.FlatDataItemIds(), ElementsAre("P.D.Both.FromOne", "P.D.Two.FromTwo"));
  EXPECT_EQ(loaded.Branch("P.D.Both")->Template2Parameter(), std::nullopt);
  EXPECT_EQ(loaded.Branch("P.D.Two")->Template2Parameter(), std::optional<WORD>(9));
}

TEST(TreeLoadTest, LinksToMissingRowsLoadWithoutTheFeatureAndANote) {
  // The definition and template tables stay empty, so the conversion, signal and two alarm links
  // of X and template 8 of device E lead nowhere. The static text of Y cannot become a number.
  // Each of these costs a note and the feature, not the load.
  ConfigBuilder builder = PortAndDevice();
  builder
      .Rows(ConfigTable::DataItemsRoot, {ItemRow(1, 1, "X").Conversion(4).Set(6, 3).Set(35, 2).Set(36, 1),
                                         ItemRow(2, 1, "Y").Static("not a number")})
      .Rows(ConfigTable::Devices, {DeviceRow(2, 1, "E", 8)});
  LoadedConfiguration loaded = LoadConfigurationText(builder.Text());
  ASSERT_EQ(loaded.Result(), S_OK);
  CDBExchangeDataItem::Links links = loaded.Item("P.D.X")->GetLinks();
  EXPECT_FALSE(links.conversion || links.simulationSignal || links.digitalAlarm || links.limitAlarm);
  VARTYPE type = VT_EMPTY;
  loaded.Leaf("P.D.X")->GetDataType(0, type);
  EXPECT_EQ(type, VT_UI2);  // no conversion attached: the format's type
  VARIANT value;
  // A static text that cannot be converted leaves the item as if it had no static value.
  EXPECT_EQ(loaded.Item("P.D.Y")->GetStaticValue(value), S_FALSE);
  const std::vector<std::string> notes = loaded.MessageTexts(true);
  EXPECT_EQ(notes.size(), 6u);  // four links, the static value, the template root
  EXPECT_THAT(notes, Contains("DataItemsRoot ID 1 (X): ConversionID 4 names no Conversions row"));
  EXPECT_THAT(loaded.MessageTexts(false), IsEmpty());
}

TEST(TreeLoadTest, AFullLoadRebuildsTheTreeAndAChangesOnlyLoadChangesNothing) {
  ConfigBuilder builder = PortAndDevice();
  builder.Rows(ConfigTable::DataItemsRoot, {ItemRow(1, 1, "X")});
  // The file is held here because LoadConfigurationText removes its own on return, and the later
  // loads need the file to be still there.
  TempFile file(builder.Text());
  LoadedConfiguration loaded = LoadConfigurationFile(file.Path());
  ASSERT_EQ(loaded.Result(), S_OK);
  // Holding this reference keeps the old leaf alive, so a rebuilt leaf cannot reuse its address
  // and make the last comparison meaningless.
  ComPtr<COPCMemoryLeaf> first = loaded.Leaf("P.D.X");
  EXPECT_EQ(loaded.loader->Load(DBExchangeMode::ChangesOnly), S_OK);
  // The same node, not merely an equal one: a load of changes must leave existing nodes in place.
  EXPECT_EQ(loaded.Leaf("P.D.X"), first);
  EXPECT_EQ(loaded.loader->Load(DBExchangeMode::Full), S_OK);
  EXPECT_THAT(loaded.FlatDataItemIds(), ElementsAre("P.D.X"));
  EXPECT_NE(loaded.Leaf("P.D.X"), first);
  // A mode outside the two used above is refused instead of being treated as a full load.
  EXPECT_EQ(loaded.loader->Load(static_cast<DBExchangeMode>(7)), E_NOTIMPL);
}

// ---- broken files ----

struct BrokenCase {
  // Becomes part of the test's name, so it must be unique and consist of letters, digits and
  // underscores.
  const char* name;
  std::string text;
  bool openFails;  // the store's open fails (definitions); otherwise the tree load
  HRESULT result;
  const char* message;  // must be among the messages
};

std::string WithLongLine(ConfigTable table) {
  ConfigBuilder builder = PortAndDevice();
  // One line of 5000 digits without a comma, longer than the reader accepts. The table decides
  // whether the open or the tree load meets it.
  builder.Rows(table, {std::string(5000, '1')});
  return builder.Text();
}

std::vector<BrokenCase> BrokenCases() {
  std::vector<BrokenCase> cases;
  // Device 1 names port 9 while port 1 is the only one, so its parent cannot be found.
  cases.push_back({"DeviceOnMissingPort",
                   ConfigBuilder()
                       .Rows(ConfigTable::Ports, {PortRow(1, "P")})
                       .Rows(ConfigTable::Devices, {DeviceRow(1, 9, "D")})
                       .Text(),
                   false, E_INVALIDARG, "Failed to find parent or recursive parent in DBExchange."});
  // Folder 3 names folder 2, whose row comes after it. The message speaks of the recursive parent
  // alone because the missing row is a folder named by another folder.
  cases.push_back({"FolderNamingALaterFolder",
                   PortAndDevice()
                       .Rows(ConfigTable::Folders,
                             {FolderRow(1, 1, 0, "A"), FolderRow(3, 0, 2, "C"), FolderRow(2, 0, 1, "B")})
                       .Text(),
                   false, E_INVALIDARG, "Failed to find recursive parent in DBExchange."});
  // A folder is not yet known while its own parent is being looked up, so naming itself fails like
  // naming a later folder.
  cases.push_back({"FolderNamingItself",
                   PortAndDevice().Rows(ConfigTable::Folders, {FolderRow(1, 1, 1, "A")}).Text(), false,
                   E_INVALIDARG, "Failed to find recursive parent in DBExchange."});
  // With parent folder 0 the device column decides, and device 4 does not exist. This gives the
  // wider message, not the one for folders inside folders.
  cases.push_back({"FolderOnMissingDevice",
                   PortAndDevice().Rows(ConfigTable::Folders, {FolderRow(1, 4, 0, "A")}).Text(), false,
                   E_INVALIDARG, "Failed to find parent or recursive parent in DBExchange."});
  // Rows of DataItems name a folder, so the existing device 1 does not help: there is no folder 1.
  cases.push_back({"ItemInMissingFolder",
                   PortAndDevice().Rows(ConfigTable::DataItems, {ItemRow(1, 1, "X")}).Text(), false,
                   E_INVALIDARG, "Failed to find parent or recursive parent in DBExchange."});
  cases.push_back(
      {"TemplateFolderOnMissingRoot",
       ConfigBuilder().Rows(ConfigTable::Template2Folders, {TemplateFolderRow(1, 3, 0, "F")}).Text(), false,
       E_INVALIDARG, "Failed to find parent or recursive parent in DBExchange."});
  // A format that the loader does not accept fails the row and ends the load, unlike a link to a
  // missing row, which leaves a note.
  cases.push_back({"UnknownDataFormat",
                   PortAndDevice().Rows(ConfigTable::DataItemsRoot, {ItemRow(1, 1, "X").Format(5)}).Text(),
                   false, E_FAIL, "Failed loading rows in DBExchange."});
  cases.push_back({"MissingTreeSection", PortAndDevice().Omit(ConfigTable::Folders).Text(), false, E_FAIL,
                   "Failed opening loader for \"Folders\" in DBExchange."});
  cases.push_back({"MixedCaseHeader",
                   [] {
                     std::string text = PortAndDevice().Text();
                     // The CR in the search text keeps it from matching "#DATAITEMSROOT". Ten
                     // characters are replaced, the length of "#DATAITEMS", so the CR stays in
                     // place. Headers are matched with regard to case, so the section then counts
                     // as missing.
                     text.replace(text.find("#DATAITEMS\r"), 10, "#DataItems");
                     return text;
                   }(),
                   false, E_FAIL, "Failed opening loader for \"DataItems\" in DBExchange."});
  cases.push_back({"LineTooLongInATreeTable", WithLongLine(ConfigTable::DataItems), false, E_FAIL,
                   "Failed loading rows in DBExchange."});
  // The definition tables are read by the store's open, so a missing one fails there and the tree
  // load does not run.
  cases.push_back({"MissingDefinitionSection", ConfigBuilder().Omit(ConfigTable::DeviceParameters).Text(),
                   true, E_FAIL, "Failed opening loader for \"DeviceParameters\" in DBExchange."});
  cases.push_back({"LineTooLongInADefinitionTable", WithLongLine(ConfigTable::Conversions), true, E_FAIL,
                   "Failed loading rows in DBExchange."});
  // The two 5s are the equal ends of the raw range. A range without width cannot be scaled from,
  // so the row is refused.
  cases.push_back({"ConversionWithAnEmptyRawRange",
                   ConfigBuilder().Rows(ConfigTable::Conversions, {"1,0,C,0,1,0,100,5,5,1,0,0"}).Text(), true,
                   E_INVALIDARG, "Failed loading rows in DBExchange."});
  // The fifth value, 9, is the signal type that is refused.
  cases.push_back({"UnknownSignalType",
                   ConfigBuilder().Rows(ConfigTable::SimulationSignals, {"1,0,S,0,9,0,0,0,0,0,0"}).Text(),
                   true, E_INVALIDARG, "Failed loading rows in DBExchange."});
  cases.push_back({"BareLineFeeds",
                   [] {
                     // Without CR the text has no line end that the reader recognises, so no
                     // header is found. Conversions is the first section asked for and therefore
                     // the one named in the message.
                     std::string text = PortAndDevice().Text();
                     std::string bare;
                     for (char c : text)
                       if (c != '\r') bare += c;
                     return bare;
                   }(),
                   true, E_FAIL, "Failed opening loader for \"Conversions\" in DBExchange."});
  cases.push_back(
      {"EmptyFile", "", true, E_FAIL, "Failed opening loader for \"Conversions\" in DBExchange."});
  return cases;
}

// Runs the same check once for each BrokenCase.
class BrokenFileTest : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenFileTest, EndsWithTheLoadersMessageAndHResult) {
  const BrokenCase& broken = GetParam();
  LoadedConfiguration loaded = LoadConfigurationText(broken.text);
  if (broken.openFails) {
    EXPECT_EQ(loaded.openResult, broken.result);
    // A failed open must leave the store closed and without definitions.
    EXPECT_FALSE(loaded.store->IsOpen());
    EXPECT_TRUE(loaded.store->DefinitionKeys(ConfigTable::Conversions).empty());
  } else {
    // If the open failed here, loadResult would still hold its starting value E_UNEXPECTED and the
    // next check would mislead.
    ASSERT_EQ(loaded.openResult, S_OK);
    EXPECT_EQ(loaded.loadResult, broken.result);
  }
  // Looks for the message among the others, since a failing row may add a general message after
  // the specific one.
  EXPECT_THAT(loaded.MessageTexts(false), Contains(std::string(broken.message)));
}

// The generator replaces the default index by the case name, for example
// "Cases/BrokenFileTest.EndsWithTheLoadersMessageAndHResult/EmptyFile".
INSTANTIATE_TEST_SUITE_P(Cases, BrokenFileTest, ::testing::ValuesIn(BrokenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BrokenFileTest, AMissingFileFailsTheOpenWithEHandle) {
  LoadedConfiguration loaded = LoadConfigurationFile(::testing::TempDir() + "no-such-configuration.cfg");
  // An empty file gives the same message with E_FAIL, so the HRESULT is what tells a file that is
  // not there from one without sections.
  EXPECT_EQ(loaded.openResult, E_HANDLE);
  EXPECT_EQ(loaded.store->LastMessage(), "Failed opening loader for \"Conversions\" in DBExchange.");
}

TEST(BrokenFileTest, AMissingParentStopsTheLoadButKeepsWhatWasLoadedBefore) {
  ConfigBuilder builder;
  // Device 2 names the missing port 9. Device 1 is already in the tree and stays, while device 3
  // is not reached although its port exists.
  builder.Rows(ConfigTable::Ports, {PortRow(1, "P")})
      .Rows(ConfigTable::Devices,
            {DeviceRow(1, 1, "Good"), DeviceRow(2, 9, "Orphan"), DeviceRow(3, 1, "Never")});
  LoadedConfiguration loaded = LoadConfigurationText(builder.Text());
  EXPECT_EQ(loaded.loadResult, E_INVALIDARG);
  EXPECT_THAT(loaded.BranchNames("P"), ElementsAre("Good"));
  // Where it stopped, for people, and the messages in the order they came.
  EXPECT_THAT(loaded.MessageTexts(true), Contains("The load stopped at Devices data line 2 (ID 2)."));
  // The specific reason comes first and the general message of the table after it, so the order
  // must not change.
  EXPECT_THAT(loaded.MessageTexts(false),
              ElementsAre("Failed to find parent or recursive parent in DBExchange.",
                          "Failed loading rows in DBExchange."));
}

// ---- the store ----

TEST(ConfigStoreTest, KeepsTheDefinitionsByKeyAndHasNoVersionsOrTableIds) {
  LoadedConfiguration loaded = LoadConfigurationFile(PlantPath());
  ASSERT_EQ(loaded.openResult, S_OK);
  CKoyoConfigStore& store = *loaded.store;
  EXPECT_TRUE(store.IsOpen());
  EXPECT_THAT(store.DefinitionKeys(ConfigTable::SimulationSignals), ElementsAre(1, 2, 3, 4, 5, 6, 7, 8));
  ComPtr<IOPCConversion> conversion;
  ASSERT_EQ(store.FindConversion(2, conversion), S_OK);
  LONG mode = 0;
  conversion->GetScalingMode(&mode);
  EXPECT_EQ(mode, 2);
  EXPECT_EQ(store.FindConversion(99, conversion), S_FALSE);
  // A search without a hit also clears the pointer, which still held conversion 2 from the search
  // before.
  EXPECT_FALSE(conversion);
  ComPtr<IUnknown> definition;
  ASSERT_EQ(store.FindLimitAlarmDefinition(1, definition), S_OK);
  EXPECT_EQ(dynamic_cast<CLimitAlarmDefinitionRow*>(definition.Get())->GetRow().HiHi.Limit, 95.0);
  EXPECT_EQ(store.FindDigitalAlarmDefinition(3, definition), S_OK);
  LONG number = 0;
  EXPECT_EQ(store.GetTableVersion("$Ports", number), E_FAIL);
  EXPECT_EQ(store.GetTableID("Ports", number), E_INVALIDARG);
  // A store can be loaded once; a second call is refused even for the same file, so another load
  // needs a new store.
  EXPECT_EQ(store.Load(PlantPath(), STGM_READ), E_UNEXPECTED);  // opened once
}

TEST(ConfigStoreTest, ARegisteredOwnerMakesTheDefinitionObjects) {
  struct Marker : CUnknown {};
  // The owner must be registered before the load, because the definition objects are made while
  // the store opens.
  RegisterDefinitionOwner(ConfigTable::DigitalAlarmDefinitions,
                          [](const CConfigRecord&, IUnknown*, ComPtr<IUnknown>& object) {
                            object = ComPtr<IUnknown>(MakeCom<Marker>().Get());
                            return S_OK;
                          });
  LoadedConfiguration loaded = LoadConfigurationFile(PlantPath());
  // Cleared before the first assertion, so a failing check cannot leave the owner in place for
  // later tests.
  RegisterDefinitionOwner(ConfigTable::DigitalAlarmDefinitions, nullptr);
  ASSERT_EQ(loaded.Result(), S_OK);
  ComPtr<IUnknown> definition;
  ASSERT_EQ(loaded.store->FindDigitalAlarmDefinition(2, definition), S_OK);
  EXPECT_NE(dynamic_cast<Marker*>(definition.Get()), nullptr);
  // The item's link and the store's search must lead to the same object, not to two made from one
  // row.
  EXPECT_EQ(loaded.Item("Line2.Boiler.Burner.Flame.Sensors.FlameDetected")->GetLinks().digitalAlarm,
            definition);
}

TEST(ConfigStoreTest, TheMessageSinkSeesEveryMessageAsItComes) {
  // Declared before the store because the sink refers to it, so it outlives the store that holds
  // the sink.
  std::vector<std::string> seen;
  auto store = MakeCom<CKoyoConfigStore>();
  // The sink is set before Load, as messages are passed on while the load runs.
  store->SetMessageSink([&seen](const ConfigLoadMessage& message) {
    if (!message.isNote) seen.push_back(message.text);
  });
  TempFile file(ConfigBuilder().Omit(ConfigTable::LimitAlarmDefinitions).Text());
  EXPECT_EQ(store->Load(file.Path(), STGM_READ), E_FAIL);
  EXPECT_THAT(seen, ElementsAre("Failed opening loader for \"LimitAlarmDefinitions\" in DBExchange."));
}

// ---- static value texts ----

TEST(StaticValueTest, TextsConvertToTheCanonicalType) {
  struct Case {
    const char* text;
    VARTYPE type;
    HRESULT result;
    const char* shown;  // VariantToDisplayText of the value
  };
  // Brackets mark an array, spaces around its elements are ignored, and a single value for an
  // array type becomes an array of one. A comma in a string has no special meaning. 70000 is above
  // the VT_I2 limit of 32767 and overflows, and one bad element such as the x in "[1,x]" fails the
  // whole array.
  const Case cases[] = {
      {"12", VT_I2, S_OK, "12"},
      {"2.5", VT_R8, S_OK, "2.5"},
      {"True", VT_BOOL, S_OK, "true"},
      {"hello, world", VT_BSTR, S_OK, "hello, world"},
      {"[1, 2 ,3]", VT_ARRAY | VT_UI2, S_OK, "[1, 2, 3]"},
      {"[]", VT_ARRAY | VT_I4, S_OK, "[]"},
      {"7", VT_ARRAY | VT_I4, S_OK, "[7]"},
      {"70000", VT_I2, DISP_E_OVERFLOW, ""},
      {"abc", VT_R4, DISP_E_TYPEMISMATCH, ""},
      {"[1,x]", VT_ARRAY | VT_I2, DISP_E_TYPEMISMATCH, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VARIANT value;
    EXPECT_EQ(CDBExchangeDataItem::ParseStaticValue(c.text, c.type, value), c.result);
    // After a failure just the result code is checked; the value left behind is not relied on.
    if (c.result == S_OK) {
      EXPECT_EQ(value.vt, c.type);
      EXPECT_EQ(VariantToDisplayText(value), c.shown);
    }
  }
}

}  // namespace

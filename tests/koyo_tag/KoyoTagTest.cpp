// CKoyoTag: its address from the configuration (template offsets along the route), its
// registrations with read and write operations, and its value read and write through them.
#include <gtest/gtest.h>

#include "server/koyo/KoyoValues.h"
#include "tests/koyo_tag/KoyoTagFixture.h"

namespace {

// Words go out low byte first, and the check byte covers the data alone, not STX or ETX. One word
// 0x1A34 gives STX, 0x34, 0x1A, ETX and the check byte, which is why three bytes are reserved
// beyond the data.
std::vector<BYTE> DirectNetReply(const std::vector<WORD>& words) {
  std::vector<BYTE> data;
  for (WORD w : words) {
    data.push_back(static_cast<BYTE>(w));
    data.push_back(static_cast<BYTE>(w >> 8));
  }
  std::vector<BYTE> frame;
  frame.reserve(data.size() + 3);
  frame.push_back(STX);
  for (BYTE byte : data) frame.push_back(byte);
  frame.push_back(ETX);
  frame.push_back(ComputeLrc(data.data(), data.size()));
  return frame;
}

// The start time is fixed at 1000 because a read reports it as the time of the value, which the
// tests can then compare exactly.
KoyoBlockResult Result(DWORD area, WORD start, WORD count, std::vector<BYTE> reply,
                       DWORD status = kBlockStatusDone) {
  KoyoBlockResult result;
  result.range = {area, start, count};
  result.reply = std::move(reply);
  result.status = status;
  result.startTime = 1000;
  return result;
}

// The device is an output the call requires, though only the address is of interest here. It is
// the final address, with any template offset already added.
WORD AddressOf(CKoyoTag* tag) {
  KoyoItemAddress address;
  ComPtr<CDBExchangeDevice> device;
  tag->GetKoyoItem(&address, nullptr, device);
  return address.ElementAddress;
}

// Property list holding just the item's value, in the array form that the registration calls take.
const DWORD kValue[] = {0};

// The result and quality start at values that no test here expects, so an output the tag leaves
// untouched cannot pass as a correct one.
struct Read {
  HRESULT hr = E_UNEXPECTED;
  FILETIME time = 0;
  WORD quality = 0xFFFF;
  VARIANT value;
};

Read ReadTag(CKoyoTag* tag, COPCReadOperation* operation, DWORD propertyId = 0) {
  Read read;
  read.hr = tag->ReadDevice(operation, propertyId, &read.time, &read.quality, &read.value);
  return read;
}

// Template items take their address from the template's record plus the offset of the branch that
// attached the template, so one template leaf serves each attachment at its own address.
TEST(KoyoTagTest, TemplateItemsAddTheOffsetOfTheirAttachment) {
  KoyoPlant plant;
  // The template is a tree of its own, outside the plant. It is stored under key 7, and each
  // attachment below refers to that same key, so all of them share these two leaves.
  ComPtr<CDBExchangeBranch> root = MakeCom<CDBExchangeBranch>("T2", ConfigTable::Template2FoldersRoot);
  ComPtr<CDBExchangeBranch> motor = MakeCom<CDBExchangeBranch>("Motor", ConfigTable::Template2Folders);
  ASSERT_EQ(root->AddChildBranch(motor.Get()), S_OK);
  plant.AddItem(root.Get(), "Level", ItemRow(3, 1024, 3), ConfigTable::Template2DataItemsRoot);
  plant.AddItem(motor.Get(), "Speed", ItemRow(3, 1030, 3), ConfigTable::Template2DataItems);
  ASSERT_EQ(plant.space->AddToCollection(COPCAddressSpace::kTemplate2Collection, 7, root.Get()), S_OK);

  // Line attaches with offset 16; a second folder under Line attaches the same template with 32.
  ASSERT_EQ(plant.space->AttachTemplate(plant.line.Get(), COPCAddressSpace::kTemplate2Collection, 7), S_OK);
  plant.line->SetTemplate2Parameter(WORD{16});
  ComPtr<CDBExchangeBranch> second = MakeCom<CDBExchangeBranch>("Second", ConfigTable::Folders);
  ASSERT_EQ(plant.line->AddChildBranch(second.Get()), S_OK);
  ASSERT_EQ(plant.space->AttachTemplate(second.Get(), COPCAddressSpace::kTemplate2Collection, 7), S_OK);
  second->SetTemplate2Parameter(WORD{32});
  // An attachment without a parameter (as every Template1 attachment is) has no offset, even below a
  // branch that has one.
  ComPtr<CDBExchangeBranch> plain = MakeCom<CDBExchangeBranch>("Plain", ConfigTable::Folders);
  ASSERT_EQ(plant.line->AddChildBranch(plain.Get()), S_OK);
  ASSERT_EQ(plant.space->AttachTemplate(plain.Get(), COPCAddressSpace::kTemplate2Collection, 7), S_OK);

  // Level is recorded at 1024 and Line adds 16, giving 1040.
  EXPECT_EQ(AddressOf(plant.Tag("Port1.PLC1.Line.Level").Get()), 1040);
  // The offset also reaches items deeper in the template: 1030 + 16 = 1046.
  EXPECT_EQ(AddressOf(plant.Tag("Port1.PLC1.Line.Motor.Speed").Get()), 1046);
  // Only the nearest attachment counts: 1024 + 32 = 1056. Adding Line's 16 as well would give
  // 1072.
  EXPECT_EQ(AddressOf(plant.Tag("Port1.PLC1.Line.Second.Level").Get()), 1056);
  // Plain has no offset and does not inherit the 16 of Line above it, so the recorded 1030 stays.
  EXPECT_EQ(AddressOf(plant.Tag("Port1.PLC1.Line.Plain.Motor.Speed").Get()), 1030);

  // An item of the configuration's own tree keeps its address under an attaching folder.
  plant.AddItem(plant.line.Get(), "Own", ItemRow(3, 1100, 3), ConfigTable::DataItems);
  // The item sits below Line but does not come from the template, so the result is 1100 and not
  // 1116.
  EXPECT_EQ(AddressOf(plant.Tag("Port1.PLC1.Line.Own").Get()), 1100);
}

TEST(KoyoTagTest, AnItemNeedsAPortAndADeviceAboveIt) {
  KoyoPlant plant;
  // This item hangs directly on the port, so its path has no level where a device could be.
  plant.AddItem(plant.port.Get(), "Loose", ItemRow(3, 1024, 3));
  ComPtr<CKoyoTag> tag;
  EXPECT_EQ(plant.MakeTag("Port1.Loose", tag), E_FAIL);

  // A plain branch stands where the device belongs. The path is long enough this time, and the
  // different error code tells a wrong kind of branch from a missing one.
  ComPtr<COPCMemoryBranch> notADevice = plant.space->NewBranch("Other");
  ASSERT_EQ(plant.port->AddChildBranch(notADevice.Get()), S_OK);
  plant.AddItem(notADevice.Get(), "Item", ItemRow(3, 1024, 3));
  EXPECT_EQ(plant.MakeTag("Port1.Other.Item", tag), E_NOINTERFACE);

  // Without a route the tag walks its item's parents.
  plant.AddItem(plant.device.Get(), "Direct", ItemRow(3, 1200, 3));
  ComPtr<CKoyoTag> walked = MakeCom<CKoyoTag>();
  ComPtr<COPCMemoryLeaf> leaf;
  ASSERT_EQ(plant.device->FindChildLeaf("Direct", leaf), S_OK);
  // A null route of length zero makes the tag find port and device by going up from the leaf.
  // Initialize must come first, because it gives the tag the leaf to start from.
  ASSERT_EQ(walked->Initialize(leaf.Get(), 0, nullptr, 0), S_OK);
  EXPECT_EQ(walked->InitializeFromConfiguration(), S_OK);
  EXPECT_EQ(AddressOf(walked.Get()), 1200);
}

TEST(KoyoTagTest, RegistrationsFollowTheRules) {
  struct Case {
    const char* name;
    DataItemsRow row;
    WORD cpuType;
    const char* read;   // expected registration of a read, "" for none
    const char* write;  // of a write
  };
  DataItemsRow readOnly = ItemRow(3, 1024, 3);
  // A read-only code stops the write registration but leaves the read one.
  readOnly.ReadOnlyCode = 1;
  // The field is bits 4 to 7 of word 1024. A read fetches the whole word; the write is not
  // registered.
  DataItemsRow field = ItemRow(3, 1024, 7);
  field.BitField = true;
  field.BitOffset = 4;
  field.BitWidth = 4;
  // Sixteen relays from number 8 on must become one registration with count 16, not sixteen of
  // one.
  DataItemsRow boolArray = ItemRow(2, 8, 1);
  boolArray.IsArray = true;
  boolArray.ArrayLength = 16;
  // The count depends on format and CPU type. A format 4 item in area 3 takes two words on CPU
  // type 2, hence "1024 2", but four 8-bit registers on type 9, hence "256 4". The last two rows
  // are items the device cannot serve: a format that does not fit the inputs, and input 128, which
  // lies outside the range for this CPU.
  const Case cases[] = {
      {"data word long", ItemRow(3, 1024, 4), 2, "AddDataWords 1024 2", "AddDataWords 1024 2"},
      {"input", ItemRow(0, 5, 1), 2, "AddInputs 5 1", "AddInputs 5 1"},
      {"relay array", boolArray, 2, "AddControlRelays 8 16", "AddControlRelays 8 16"},
      {"special relay is never written", ItemRow(4, 0, 1), 2, "AddSpecialRelays 0 1", ""},
      {"system word is never written", ItemRow(10, 3968, 3), 0, "AddSystemWords 3968 1", ""},
      {"timer value", ItemRow(6, 0, 20), 2, "AddTimerCurrentValues 0 1", "AddTimerCurrentValues 0 1"},
      {"read-only item", readOnly, 2, "AddDataWords 1024 1", ""},
      {"bit field of a word", field, 2, "AddDataWords 1024 1", ""},
      {"remote input on cpu 1", ItemRow(11, 0, 1), 1, "AddRemoteInputs 0 1", "AddRemoteInputs 0 1"},
      {"remote input on cpu 9", ItemRow(11, 0, 1), 9, "", ""},
      {"data registers on cpu 9", ItemRow(3, 256, 4), 9, "AddDataWords 256 4", "AddDataWords 256 4"},
      {"short in inputs", ItemRow(0, 0, 3), 2, "", ""},
      {"address past the map", ItemRow(0, 128, 1), 2, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The CPU type is fixed when the plant is built, so each case gets its own plant, tag and
    // operations, and no registration carries over from the case before.
    KoyoPlant plant(c.cpuType);
    plant.AddItem(plant.device.Get(), "Item", c.row);
    ComPtr<CKoyoTag> tag = plant.Tag("Port1.PLC1.Item");
    auto reader = MakeCom<FakeKoyoReadOperation>();
    auto writer = MakeCom<FakeKoyoWriteOperation>();
    // Both calls return S_OK even when the tag registers nothing. The recorded list is therefore
    // the only sign that an item was left out.
    EXPECT_EQ(tag->AddToReadOperation(reader.Get(), 1, kValue), S_OK);
    EXPECT_EQ(tag->AddToWriteOperation(writer.Get(), 1, kValue), S_OK);
    EXPECT_EQ(reader->registrations, *c.read ? std::vector<std::string>{c.read} : std::vector<std::string>{});
    EXPECT_EQ(writer->registrations,
              *c.write ? std::vector<std::string>{c.write} : std::vector<std::string>{});
    // Without a registration the recorded device is still null, so it is compared only when there
    // was one.
    if (!reader->registrations.empty()) {
      EXPECT_EQ(reader->registeredDevice, plant.device.Get());
    }
  }
}

TEST(KoyoTagTest, OnlyTheValueOfADeviceItemIsRegistered) {
  KoyoPlant plant;
  plant.AddItem(plant.device.Get(), "Item", ItemRow(3, 1024, 3));
  ComPtr<CKoyoTag> tag = plant.Tag("Port1.PLC1.Item");
  auto reader = MakeCom<FakeKoyoReadOperation>();
  const DWORD description[] = {101};
  EXPECT_EQ(tag->AddToReadOperation(reader.Get(), 1, description), S_OK);
  EXPECT_TRUE(reader->registrations.empty());
  // One property that depends on the device is enough to register the item, and the list still
  // yields a single registration, not one for each property.
  const DWORD quality[] = {101, 3};
  EXPECT_EQ(tag->AddToReadOperation(reader.Get(), 2, quality), S_OK);
  EXPECT_EQ(reader->registrations.size(), 1u);

  // A new operation starts with an empty list, so the registration made above cannot hide a
  // failure below.
  reader = MakeCom<FakeKoyoReadOperation>();
  // The two flags are set one at a time to show that each is enough by itself to keep the item
  // out. The single check after both calls covers the two cases.
  tag->SetStatic(true);
  EXPECT_EQ(tag->AddToReadOperation(reader.Get(), 1, kValue), S_OK);
  tag->SetStatic(false);
  tag->SetHasProvider(true);
  EXPECT_EQ(tag->AddToReadOperation(reader.Get(), 1, kValue), S_OK);
  EXPECT_TRUE(reader->registrations.empty());

  // An engine operation without the driver's registry is left alone.
  tag->SetHasProvider(false);
  auto plain = MakeCom<COPCReadOperation>();
  EXPECT_EQ(tag->AddToReadOperation(plain.Get(), 1, kValue), S_OK);
}

TEST(KoyoTagTest, ReadsConvertTheItemsRangeWithTheDevicesWordOrder) {
  KoyoPlant plant(2, kProtocolDirectNet, /*wordSwap=*/true);
  plant.AddItem(plant.device.Get(), "Total", ItemRow(3, 1025, 8));
  plant.AddItem(plant.device.Get(), "Count", ItemRow(3, 1027, 20));
  plant.AddItem(plant.device.Get(), "Wrong", ItemRow(0, 0, 3));
  plant.AddItem(plant.device.Get(), "Later", ItemRow(3, 1040, 3));
  auto reader = MakeCom<FakeKoyoReadOperation>();
  // The next line repeats CPU type 2 for the fake operation, so this makes sure the plant's device
  // really has it before any value is judged.
  ASSERT_EQ(plant.device->Row().KoyoCpuType, 2);
  reader->device = {{1, 2, kProtocolDirectNet, 1000, 1000}, true, false};
  // The first block serves two items: Total takes words 1025 and 1026, which hold 1 and 2, and
  // Count takes word 1027. The second block covers Later but never got a reply.
  reader->results = {Result(3, 1024, 4, DirectNetReply({0, 1, 2, 0x1A34})),
                     Result(3, 1040, 1, {}, kBlockStatusNoReply)};

  Read total = ReadTag(plant.Tag("Port1.PLC1.Total").Get(), reader.Get());
  EXPECT_EQ(total.hr, S_OK);
  EXPECT_EQ(total.quality, kBlockQualityGood);
  EXPECT_EQ(total.time, 1000u);
  // With the device's word swap the first word is the high one: 1 * 65536 + 2 = 65538. In the
  // usual order the same words would give 2 * 65536 + 1 = 131073.
  EXPECT_TRUE(VariantEqual(total.value, MakeVariantR8(1 * 65536.0 + 2))) << VariantToDisplayText(total.value);

  Read count = ReadTag(plant.Tag("Port1.PLC1.Count").Get(), reader.Get());
  EXPECT_EQ(count.hr, S_FALSE);  // 0x1A34 is no BCD
  EXPECT_EQ(count.quality, 0);
  EXPECT_EQ(count.value.vt, VT_EMPTY);

  // Compare this with Count: there the reply arrived but its content could not be converted,
  // giving S_FALSE and quality 0. Here the block itself failed, so the read succeeds and reports
  // the failure through the quality.
  Read later = ReadTag(plant.Tag("Port1.PLC1.Later").Get(), reader.Get());
  EXPECT_EQ(later.hr, S_OK);
  EXPECT_EQ(later.quality, kBlockQualityCommFailure);
  EXPECT_EQ(later.value.vt, VT_EMPTY);

  // An item the device cannot serve reads bad with a configuration error.
  Read wrong = ReadTag(plant.Tag("Port1.PLC1.Wrong").Get(), reader.Get());
  EXPECT_EQ(wrong.hr, S_OK);
  EXPECT_EQ(wrong.quality, kTagQualityConfigError);
  EXPECT_EQ(wrong.value.vt, VT_EMPTY);

  // The tag's own properties are the engine's, not the device's.
  Read requests = ReadTag(plant.Tag("Port1.PLC1.Total").Get(), reader.Get(), kTagPropertyRequestCount);
  EXPECT_EQ(requests.hr, S_OK);
  EXPECT_EQ(requests.value.vt, VT_I4);
  // An operation that is not the driver's cannot read the device.
  auto plain = MakeCom<COPCReadOperation>();
  EXPECT_EQ(ReadTag(plant.Tag("Port1.PLC1.Total").Get(), plain.Get()).hr, E_FAIL);
}

// A CPU type 9 device: remote inputs are never read; a Long in the data registers comes back whole.
TEST(KoyoTagTest, RegisterCpuItems) {
  for (WORD protocol : {kProtocolDirectNet, kProtocolKSequence}) {
    SCOPED_TRACE(protocol);
    KoyoPlant plant(9, protocol);
    plant.AddItem(plant.device.Get(), "Remote", ItemRow(11, 0, 1));
    plant.AddItem(plant.device.Get(), "Total", ItemRow(3, 256, 4));
    ComPtr<CKoyoTag> remote = plant.Tag("Port1.PLC1.Remote");
    ComPtr<CKoyoTag> total = plant.Tag("Port1.PLC1.Total");
    auto reader = MakeCom<FakeKoyoReadOperation>();
    reader->device.Parameters.KoyoCpuType = 9;
    reader->device.Parameters.Protocol = protocol;
    EXPECT_EQ(remote->AddToReadOperation(reader.Get(), 1, kValue), S_OK);
    EXPECT_EQ(total->AddToReadOperation(reader.Get(), 1, kValue), S_OK);
    // The list has one entry although both tags were asked, so the remote input added nothing.
    // ASSERT is used because the block below is built for exactly this registration.
    ASSERT_EQ(reader->registrations, std::vector<std::string>{"AddDataWords 256 4"});

    // The block the planner makes of the registration, and its reply.
    KoyoRequest request;
    // The result below takes its range from the built request, so the read is tested against the
    // range the request builder settled on, not against a copy of the registration.
    ASSERT_EQ(BuildKoyoBlockRequest(reader->device.Parameters, {3, 256, 4}, false, &request), S_OK);
    // The low word comes first: 0x5678 then 0x1234 make 0x12345678. Four 8-bit registers are four
    // bytes, so two words are the complete data.
    std::vector<BYTE> reply = DirectNetReply({0x5678, 0x1234});
    // A K-sequence reply is the data alone. Dropping STX in front and ETX and the check byte
    // behind leaves 4 of the 7 bytes; with them left on, the reply would not have its expected
    // length.
    if (protocol == kProtocolKSequence) reply = std::vector<BYTE>(reply.begin() + 1, reply.end() - 2);
    reader->results = {Result(3, request.range.ElementAddress, request.range.ElementCount, reply)};

    Read value = ReadTag(total.Get(), reader.Get());
    EXPECT_EQ(value.hr, S_OK);
    EXPECT_TRUE(VariantEqual(value.value, MakeVariantI4(0x12345678))) << VariantToDisplayText(value.value);
    Read unserved = ReadTag(remote.Get(), reader.Get());
    EXPECT_EQ(unserved.hr, S_OK);
    EXPECT_EQ(unserved.quality, kTagQualityConfigError);
    EXPECT_EQ(unserved.value.vt, VT_EMPTY);
  }
}

TEST(KoyoTagTest, WritesPlaceTheValueOrNothing) {
  KoyoPlant plant;
  plant.AddItem(plant.device.Get(), "Run", ItemRow(3, 1024, 1));
  plant.AddItem(plant.device.Get(), "Setpoint", ItemRow(3, 1025, 20));
  plant.AddItem(plant.device.Get(), "Relay", ItemRow(2, 3, 1));
  plant.AddItem(plant.device.Get(), "Special", ItemRow(4, 0, 1));
  auto writer = MakeCom<FakeKoyoWriteOperation>();
  writer->device.Parameters.KoyoCpuType = 2;
  // Block 0 covers data words 1024 and 1025, block 1 relays 0 to 7. The writes below share these
  // blocks, so each expectation includes what earlier writes left there.
  writer->blocks.resize(2);
  ASSERT_EQ(BuildKoyoBlockRequest(writer->device.Parameters, {3, 1024, 2}, true, &writer->blocks[0]), S_OK);
  ASSERT_EQ(BuildKoyoBlockRequest(writer->device.Parameters, {2, 0, 8}, true, &writer->blocks[1]), S_OK);
  // Looks at the message anew on every call, so it shows the state after the latest write. Reading
  // to the end of the message suits the framing used here; a K-sequence frame has end bytes after
  // its data.
  auto data = [&](std::size_t block) {
    const KoyoRequest& r = writer->blocks[block];
    return std::vector<BYTE>(r.message.begin() + r.dataOffset, r.message.end());
  };

  const VARIANT on = MakeVariantBool(true);
  EXPECT_EQ(plant.Tag("Port1.PLC1.Run")->WriteDevice(writer.Get(), 0, &on), S_OK);
  // A true value fills its whole word with ones. The two zero bytes belong to the setpoint, which
  // has not been written yet.
  EXPECT_EQ(data(0), (std::vector<BYTE>{0xFF, 0xFF, 0, 0}));

  // Format 20 keeps four decimal digits in a word, so 9999 is the largest value. 12345 must be
  // refused before any byte is placed, and the unchanged block proves it.
  const VARIANT tooBig = MakeVariantUI2(12345);
  EXPECT_EQ(plant.Tag("Port1.PLC1.Setpoint")->WriteDevice(writer.Get(), 0, &tooBig), OPC_E_RANGE);
  EXPECT_EQ(data(0), (std::vector<BYTE>{0xFF, 0xFF, 0, 0}));
  const VARIANT setpoint = MakeVariantUI2(1234);
  EXPECT_EQ(plant.Tag("Port1.PLC1.Setpoint")->WriteDevice(writer.Get(), 0, &setpoint), S_OK);
  // 1234 is stored as the digits 0x1234, low byte first: 0x34, 0x12. The first word keeps the
  // earlier write.
  EXPECT_EQ(data(0), (std::vector<BYTE>{0xFF, 0xFF, 0x34, 0x12}));

  EXPECT_EQ(plant.Tag("Port1.PLC1.Relay")->WriteDevice(writer.Get(), 0, &on), S_OK);
  // Bits travel as one character each, so relay 3 is the fourth byte of a block that starts at
  // relay 0, and it holds the character '1', not the number 1.
  EXPECT_EQ(data(1)[3], '1');
  EXPECT_EQ(plant.Tag("Port1.PLC1.Special")->WriteDevice(writer.Get(), 0, &on), E_FAIL);
}

TEST(KoyoTagTest, RefreshReadsTheNewAddressAndAsksForANewPlan) {
  KoyoPlant plant;
  ComPtr<CDBExchangeDataItem> item = plant.AddItem(plant.device.Get(), "Level", ItemRow(3, 1024, 3));
  ComPtr<CKoyoTag> tag = plant.Tag("Port1.PLC1.Level");
  // Changing the item alone does not reach the tag, which keeps the address it worked out when it
  // was initialised. It still answers 1024 until the refresh.
  ASSERT_EQ(item->ApplyRow(ItemRow(3, 1030, 4), {}), S_OK);
  EXPECT_EQ(AddressOf(tag.Get()), 1024);
  EXPECT_EQ(tag->RefreshConfiguration(), S_OK);
  KoyoItemAddress address;
  ComPtr<CDBExchangeDevice> device;
  EXPECT_EQ(tag->GetKoyoItem(&address, nullptr, device), S_OK);
  EXPECT_EQ(address.ElementAddress, 1030);
  // The refresh must renew the count along with the address: format 3 took one word, format 4
  // takes two.
  EXPECT_EQ(address.ElementCount, 2);

  // A change that makes the address unusable takes the item out of the plans.
  ASSERT_EQ(item->ApplyRow(ItemRow(0, 0, 3), {}), S_OK);
  // The refresh succeeds even though format 3 does not fit area 0. The effect shows only later,
  // when the tag registers nothing.
  EXPECT_EQ(tag->RefreshConfiguration(), S_OK);
  auto reader = MakeCom<FakeKoyoReadOperation>();
  EXPECT_EQ(tag->AddToReadOperation(reader.Get(), 1, kValue), S_OK);
  EXPECT_TRUE(reader->registrations.empty());
}

}  // namespace

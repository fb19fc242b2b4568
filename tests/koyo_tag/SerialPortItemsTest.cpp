// The port setting items: the eight read-only items under a port node, read through the tags the
// engine's tag factory makes for them.
#include <gtest/gtest.h>

#include <string>

#include "interfaces/OpcDa.h"
#include "platform/time/Time.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/DBExchangeBranches.h"
#include "server/engine/COPCTagFactory.h"
#include "server/serial/SerialPortItems.h"

namespace {

PortsRow PortRow() {
  PortsRow row;
  row.Name = "Port1";
  // The name is deliberately not what the item returns: FileName has to read as "COM3:", so the
  // test covers the conversion as well as the lookup.
  row.SerialDeviceName = "Line COM3";
  row.BaudRate = 19200;
  row.ByteSize = 7;
  row.OutxCtsFlow = true;
  row.ParityChecking = false;
  row.ParityScheme = 2;
  row.RtsControl = 1;
  row.StopBits = 2;
  return row;
}

// Builds the smallest tree the items need: a port with its row applied, placed under the root,
// then the setting items below it. The members are created before the constructor body uses them.
struct PortTree {
  PortTree() {
    port->ApplyRow(PortRow());
    EXPECT_EQ(space->Root()->AddChildBranch(port.Get()), S_OK);
    EXPECT_EQ(AddSerialPortSettingItems(port.Get()), S_OK);
  }

  // Takes the same way as a client's item: the factory makes a tag from the path, then the tag is
  // read. The operation is null because the value comes from the port's configuration and no
  // device is asked.
  HRESULT Read(const std::string& itemId, VARIANT* value, WORD* quality, FILETIME* time) {
    COPCTagFactory factory(space.Get());
    ComPtr<COPCTag> tag;
    HRESULT hr = factory.CreateTagFor(nullptr, itemId, itemId, tag);
    if (FAILED(hr)) return hr;
    return tag->ReadDevice(nullptr, 0, time, quality, value);
  }

  ComPtr<COPCAddressSpace> space = MakeCom<COPCAddressSpace>();
  ComPtr<CDBExchangePort> port = MakeCom<CDBExchangePort>("Port1");
};

TEST(SerialPortItemsTest, EachItemReadsItsSettingOfThePort) {
  PortTree tree;
  struct Case {
    const char* name;
    VARTYPE type;
    VARIANT value;
  };
  const Case cases[] = {
      {"FileName", VT_BSTR, MakeVariantBstr("COM3:")},
      {"BaudRate", VT_I4, MakeVariantI4(19200)},
      {"ByteSize", VT_I2, MakeVariantI2(7)},
      {"OutxCtsFlow", VT_BOOL, MakeVariantBool(true)},
      {"ParityChecking", VT_BOOL, MakeVariantBool(false)},
      {"ParityScheme", VT_I2, MakeVariantI2(2)},
      {"RtsControl", VT_I2, MakeVariantI2(1)},
      {"StopBits", VT_I2, MakeVariantI2(2)},
  };
  // Taken before the first read, so a time earlier than this would mean the item returned
  // something other than the time of reading.
  const FILETIME before = FileTimeNow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<COPCMemoryLeaf> leaf;
    ASSERT_EQ(tree.port->FindChildLeaf(c.name, leaf), S_OK);
    VARTYPE type = VT_EMPTY;
    // The type the leaf declares is checked apart from the value's own type, since the two are
    // obtained through different calls and have to agree.
    EXPECT_EQ(leaf->GetDataType(0, type), S_OK);
    EXPECT_EQ(type, c.type);
    DWORD rights = 0;
    EXPECT_EQ(leaf->GetAccessRights(rights), S_OK);
    EXPECT_EQ(rights, OPC_READABLE);

    VARIANT value;
    WORD quality = 0;
    FILETIME time = 0;
    ASSERT_EQ(tree.Read(std::string("Port1.") + c.name, &value, &quality, &time), S_OK);
    EXPECT_TRUE(VariantEqual(value, c.value)) << VarTypeName(value.vt) << " " << VariantToDisplayText(value);
    // 192 is the OPC quality code for a good value.
    EXPECT_EQ(quality, 192);
    EXPECT_GE(time, before);
  }
}

TEST(SerialPortItemsTest, ItemsFollowThePortAndAreNotWritable) {
  PortTree tree;
  COPCTagFactory factory(tree.space.Get());
  ComPtr<COPCTag> tag;
  // The tag is made before the row changes. The second string is the path; the first can be any
  // key.
  ASSERT_EQ(factory.CreateTagFor(nullptr, "k", "Port1.BaudRate", tag), S_OK);

  PortsRow changed = PortRow();
  changed.BaudRate = 9600;
  // The same tag must now return 9600. A tag that had stored the setting when it was made would
  // still give 19200.
  tree.port->ApplyRow(changed);
  VARIANT value;
  WORD quality = 0;
  FILETIME time = 0;
  ASSERT_EQ(tag->ReadDevice(nullptr, 0, &time, &quality, &value), S_OK);
  EXPECT_TRUE(VariantEqual(value, MakeVariantI4(9600)));

  const VARIANT written = MakeVariantI4(115200);
  EXPECT_TRUE(FAILED(tag->WriteDevice(nullptr, 0, &written)));
  // Reading again after the refused write shows that it had no effect on the port, beyond
  // returning an error.
  ASSERT_EQ(tag->ReadDevice(nullptr, 0, &time, &quality, &value), S_OK);
  EXPECT_TRUE(VariantEqual(value, MakeVariantI4(9600)));
}

TEST(SerialPortItemsTest, AddingTwiceKeepsOneOfEachAndNeedsABranch) {
  PortTree tree;
  // The constructor of the tree has already added the items, so this is the second call. It must
  // succeed and leave eight leaves, not sixteen.
  EXPECT_EQ(AddSerialPortSettingItems(tree.port.Get()), S_OK);
  std::size_t branches = 0, leaves = 0;
  ASSERT_EQ(tree.port->GetChildCounts(branches, leaves), S_OK);
  EXPECT_EQ(leaves, 8u);
  EXPECT_EQ(AddSerialPortSettingItems(nullptr), E_INVALIDARG);

  // An item that is not below a port has no setting to read.
  ComPtr<COPCMemoryBranch> folder = tree.space->NewBranch("Elsewhere");
  ASSERT_EQ(tree.space->Root()->AddChildBranch(folder.Get()), S_OK);
  // Adding the items works under any kind of branch that is given. That there is no port above
  // them comes out only when the tag is made or read.
  ASSERT_EQ(AddSerialPortSettingItems(folder.Get()), S_OK);
  VARIANT value;
  WORD quality = 0;
  FILETIME time = 0;
  EXPECT_TRUE(FAILED(tree.Read("Elsewhere.StopBits", &value, &quality, &time)));
}

}  // namespace

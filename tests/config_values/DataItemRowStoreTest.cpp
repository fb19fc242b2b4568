// A data item row kept by its leaf comes back as it went in, texts and all, also after a rename.
#include <gtest/gtest.h>

#include "server/config/DBExchangeDataItem.h"
#include "server/config/DataItemRowStore.h"

namespace {

// Sets the numbers and the name but leaves the other texts alone, so each case decides which text
// columns are filled.
DataItemsRow FullRow(const std::string& name) {
  DataItemsRow row;
  row.ID = 7;
  row.ParentID = 3;
  row.Name = name;
  row.IsArray = true;
  row.ArrayLength = 4;
  row.MemoryArea = 3;
  row.ElementAddress = 1024;
  row.DataFormat = 3;
  row.ReadOnlyCode = 1;
  return row;
}

// Texts() lists the text columns of a row in a fixed order, so the same index means the same
// column in both rows and identifies it in a failure.
void ExpectSameTexts(const DataItemsRow& expected, const DataItemsRow& actual) {
  const auto want = expected.Texts();
  const auto got = actual.Texts();
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(*got[i], *want[i]) << "text " << i;
}

}  // namespace

TEST(DataItemRowStore, EveryTextAndValueComesBack) {
  struct Case {
    const char* what;
    void (*fill)(DataItemsRow&);
  };
  // The cases differ in how the texts relate to the name: absent, equal to it, different from it,
  // or a mix.
  const Case cases[] = {
      {"no texts but the name", [](DataItemsRow&) {}},
      {"the item text repeats the name", [](DataItemsRow& row) { row.ItemText = row.Name; }},
      {"texts of their own in every column",
       [](DataItemsRow& row) {
         int n = 0;
         for (std::string* text : row.Texts()) {
           // Compares addresses, not contents, to skip the name itself. The counter makes each
           // text unique, so two swapped columns would be noticed.
           if (text != &row.Name) *text = "text " + std::to_string(n++);
         }
       }},
      {"the name in one column, another text in the next",
       [](DataItemsRow& row) {
         row.Column22To25[1] = row.Name;
         row.Column22To25[2] = "other";
         row.StaticValue = "12";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DataItemsRow row = FullRow("V1024");
    c.fill(row);
    DataItemRowStore store;
    store.Store(row, "V1024");
    // The name is handed in again for loading, and it is the same one the row was stored with.
    const DataItemsRow back = store.Load("V1024");
    ExpectSameTexts(row, back);
    EXPECT_EQ(back.ID, 7);
    EXPECT_EQ(back.ParentID, 3);
    EXPECT_TRUE(back.IsArray);
    EXPECT_EQ(back.ArrayLength, 4);
    EXPECT_EQ(back.ElementAddress, 1024);
    EXPECT_EQ(back.ReadOnlyCode, 1);
    // The item text can also be asked for without loading the whole row, and both ways must agree.
    EXPECT_EQ(store.ItemText("V1024"), row.ItemText);
  }
}

TEST(DataItemRowStore, ARenamedLeafKeepsTheTextsOfItsRow) {
  auto item = MakeCom<CDBExchangeDataItem>("V1024", ConfigTable::DataItems);
  DataItemsRow row = FullRow("V1024");
  row.IsArray = false;
  // The item text equals the name on purpose: after the rename it must still read V1024 and not
  // follow the leaf to Pressure.
  row.ItemText = "V1024";
  row.Column14To18[0] = "note";
  ASSERT_EQ(item->ApplyRow(row, {}), S_OK);
  ASSERT_EQ(item->SetName("Pressure"), S_OK);
  // The row keeps the name it was applied with, while GetName below reports the new one.
  const DataItemsRow back = item->Row();
  EXPECT_EQ(back.Name, "V1024");
  EXPECT_EQ(back.ItemText, "V1024");
  EXPECT_EQ(back.Column14To18[0], "note");
  EXPECT_EQ(item->SourceText(), "V1024");
  std::string name;
  item->GetName(name);
  EXPECT_EQ(name, "Pressure");
}

// GUID text round trips and refusals.
#include <gtest/gtest.h>

#include "platform/com/Guid.h"

// Checks ParseGuid and both formatters on one GUID, then that text departing from the braced,
// dashed, hexadecimal form gives a false result.
TEST(Guid, ParsesAndFormatsRegistryForm) {
  auto g = ParseGuid("{f25ba388-d0ca-4274-876b-94094c6558b7}");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Data1, 0xF25BA388u);
  // Data4 keeps the order of the text, so its first byte is the 87 of the group 876B.
  EXPECT_EQ(g->Data4[0], 0x87);
  EXPECT_EQ(FormatGuid(*g), "{F25BA388-D0CA-4274-876B-94094C6558B7}");
  EXPECT_EQ(FormatGuidCompact(*g), "F25BA388D0CA4274876B94094C6558B7");
}

TEST(Guid, RefusesMalformedText) {
  for (const char* text : {"", "F25BA388-D0CA-4274-876B-94094C6558B7", "{F25BA388-D0CA-4274-876B-94094C6558B}",
                           "{F25BA388+D0CA-4274-876B-94094C6558B7}", "{G25BA388-D0CA-4274-876B-94094C6558B7}"})
    EXPECT_FALSE(ParseGuid(text)) << text;
}

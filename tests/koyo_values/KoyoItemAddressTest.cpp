// Item addresses: element counts per area and format, validation against the memory map, and the
// add method each memory area registers with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/config/ConfigTableRows.h"
#include "server/koyo/IKoyoRangeRegistry.h"
#include "server/koyo/KoyoItemAddress.h"

namespace {

// A non-zero arrayLength also sets IsArray, so this helper cannot express an array of length 0;
// the table builds that row by hand.
DataItemsRow Row(LONG area, WORD address, LONG format, WORD stringLength = 0, LONG arrayLength = 0) {
  DataItemsRow row;
  row.MemoryArea = area;
  row.ElementAddress = address;
  row.DataFormat = format;
  row.StringLength = stringLength;
  row.IsArray = arrayLength != 0;
  row.ArrayLength = arrayLength;
  return row;
}

// Area 3 at address 1024 passes as a plain word on cpu type 2, so in the bit field cases the
// outcome depends on the bit settings and not on the address.
DataItemsRow BitFieldRow(LONG format, BYTE offset, BYTE width, LONG arrayLength = 0) {
  DataItemsRow row = Row(3, 1024, format, 0, arrayLength);
  row.BitField = true;
  row.BitOffset = offset;
  row.BitWidth = width;
  return row;
}

// The address and count are compared for refused rows too. They show how far the calculation got:
// a format outside the table leaves count 0, while a range outside the memory map still reports
// its full count.
struct AddressCase {
  const char* name;
  DataItemsRow row;
  WORD offset;
  WORD cpuType;
  HRESULT result;
  WORD elementAddress;
  WORD elementCount;
};

TEST(KoyoItemAddressTest, ElementCountsAndValidation) {
  // Counts are in elements of the area. A string rounds up to whole words, 7 characters giving (7
  // + 1) / 2 = 4, and length 0 still takes one. Three floats take 3 * 2 = 6. On cpu types 9 and 10
  // an area 3 element holds half a word, so a long takes 4 and a start at 257 is refused for
  // splitting a pair. The template offset wraps: 0xFC00 + 0x0800 = 0x10400, kept as 0x0400 = 1024.
  // 40000 longs would need 80000 elements, which a WORD cannot hold, so the count stays 0.
  const AddressCase cases[] = {
      {"bool in inputs", Row(0, 127, 1), 0, 2, S_OK, 127, 1},
      {"short data word", Row(3, 1024, 3), 0, 2, S_OK, 1024, 1},
      {"long data word", Row(3, 1024, 4), 0, 2, S_OK, 1024, 2},
      {"bcd32 timer value", Row(6, 0, 21), 0, 2, S_OK, 0, 2},
      {"string of 7 takes 4 words", Row(3, 1024, 16, 7), 0, 2, S_OK, 1024, 4},
      {"string of 8 takes 4 words", Row(3, 1024, 16, 8), 0, 2, S_OK, 1024, 4},
      {"string of 0 takes a word", Row(3, 1024, 16, 0), 0, 2, S_OK, 1024, 1},
      {"array of 3 floats", Row(3, 1024, 10, 0, 3), 0, 2, S_OK, 1024, 6},
      {"bool array in relays", Row(2, 0, 1, 0, 16), 0, 2, S_OK, 0, 16},
      {"template offset", Row(3, 1024, 3), 16, 2, S_OK, 1040, 1},
      {"register pair long", Row(3, 256, 4), 0, 9, S_OK, 256, 4},
      {"register pair short", Row(3, 370, 3), 0, 9, S_OK, 370, 2},
      {"register pair odd start", Row(3, 257, 3), 0, 9, E_FAIL, 257, 2},
      {"register pair past the range", Row(3, 370, 4), 0, 9, E_FAIL, 370, 4},
      {"cpu 10 has more data registers", Row(3, 448, 4), 0, 10, S_OK, 448, 4},
      {"system register", Row(10, 380, 3), 0, 9, S_OK, 380, 1},
      {"short in inputs", Row(0, 0, 3), 0, 2, E_FAIL, 0, 0},
      {"format outside the table", Row(3, 1024, 9), 0, 2, E_FAIL, 1024, 0},
      {"area past 12", Row(13, 0, 1), 0, 2, E_INVALIDARG, 0, 0},
      {"negative area", Row(-1, 0, 1), 0, 2, E_INVALIDARG, 0, 0},
      {"input past the map", Row(0, 128, 1), 0, 2, E_FAIL, 128, 1},
      {"special relay gap", Row(4, 80, 1), 0, 2, E_FAIL, 80, 1},
      {"array running into the gap", Row(3, 1278, 3, 0, 4), 0, 2, E_FAIL, 1278, 4},
      {"array across the gap between two ranges", Row(3, 446, 3, 0, 200), 0, 1, E_FAIL, 446, 200},
      {"remote inputs on cpu 9", Row(11, 0, 1), 0, 9, E_FAIL, 0, 1},
      {"remote outputs cpu 1", Row(12, 2047, 1), 0, 1, S_OK, 2047, 1},
      {"remote outputs cpu 0", Row(12, 0, 1), 0, 0, E_FAIL, 0, 1},
      {"unknown cpu type", Row(3, 1024, 3), 0, 11, E_FAIL, 1024, 1},
      {"array of length 0",
       [] {
         DataItemsRow r = Row(3, 1024, 3);
         // IsArray is set while ArrayLength stays 0, and such a row must be refused instead of
         // being treated as a single value.
         r.IsArray = true;
         return r;
       }(),
       0, 2, E_FAIL, 1024, 0},
      {"array past 65535 elements", Row(3, 1024, 4, 0, 40000), 0, 8, E_FAIL, 1024, 0},
      {"offset arithmetic is 16-bit", Row(3, 0xFC00, 3), 0x0800, 2, S_OK, 1024, 1},
      // A bit field lies inside the 16-bit value it is taken from.
      {"bit field of the upper nibble", BitFieldRow(7, 12, 4), 0, 2, S_OK, 1024, 1},
      {"bit field of the whole word", BitFieldRow(20, 0, 16), 0, 2, S_OK, 1024, 1},
      {"bit field past bit 15", BitFieldRow(7, 12, 5), 0, 2, E_FAIL, 1024, 1},
      {"bit field far outside its word", BitFieldRow(8, 40, 40), 0, 2, E_FAIL, 1024, 2},
      {"bit field without bits", BitFieldRow(1, 0, 0), 0, 2, E_FAIL, 1024, 1},
      {"array ignores its bit field", BitFieldRow(7, 40, 0, 2), 0, 2, S_OK, 1024, 2},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    KoyoItemAddress address;
    // The address object is new for each row, so fields left untouched by a refusal are compared
    // with their initial values and not with those of the previous row.
    EXPECT_EQ(MakeKoyoItemAddress(c.row, c.offset, c.cpuType, &address), c.result);
    EXPECT_EQ(address.ElementAddress, c.elementAddress);
    EXPECT_EQ(address.ElementCount, c.elementCount);
  }
}

TEST(KoyoItemAddressTest, ValueCountsOfAreas) {
  // On cpu types 9 and 10 two area 3 registers form one value: 4 registers give 2, and 3 round up
  // to 2. Areas 10 and 6 on cpu type 9, and area 3 on cpu type 2, give one value per element.
  EXPECT_EQ(KoyoAreaValueCount(9, 3, 4), 2);
  EXPECT_EQ(KoyoAreaValueCount(10, 3, 3), 2);
  EXPECT_EQ(KoyoAreaValueCount(9, 10, 4), 4);
  EXPECT_EQ(KoyoAreaValueCount(9, 6, 4), 4);
  EXPECT_EQ(KoyoAreaValueCount(2, 3, 4), 4);
  // Areas 11 and 12 do not exist on cpu types 9 and 10, which matches the E_FAIL for remote inputs
  // on cpu 9 in the address table.
  EXPECT_FALSE(IsKoyoAreaRegistered(9, 11));
  EXPECT_FALSE(IsKoyoAreaRegistered(10, 12));
  EXPECT_TRUE(IsKoyoAreaRegistered(9, 3));
  EXPECT_TRUE(IsKoyoAreaRegistered(8, 11));
}

// Records which add method received which range.
class RecordingRegistry : public CUnknown, public IKoyoRangeRegistry {
 public:
  // One entry per call, in call order, as "method address count".
  std::vector<std::string> calls;

// The method name is both declared and turned into text, so the recorded name cannot drift from
// the method that ran. Because of override, a name or signature that differs from the interface
// does not compile. The device pointer is ignored, which is why the test may pass nullptr.
#define KOYO_RECORD(method)                                                               \
  HRESULT method(CDBExchangeDevice*, WORD address, WORD count) override {                 \
    calls.push_back(#method " " + std::to_string(address) + " " + std::to_string(count)); \
    return S_OK;                                                                          \
  }
  KOYO_RECORD(AddInputs)
  KOYO_RECORD(AddOutputs)
  KOYO_RECORD(AddControlRelays)
  KOYO_RECORD(AddSpecialRelays)
  KOYO_RECORD(AddStages)
  KOYO_RECORD(AddTimerStatus)
  KOYO_RECORD(AddCounterStatus)
  KOYO_RECORD(AddRemoteInputs)
  KOYO_RECORD(AddRemoteOutputs)
  KOYO_RECORD(AddDataWords)
  KOYO_RECORD(AddSystemWords)
  KOYO_RECORD(AddTimerCurrentValues)
  KOYO_RECORD(AddCounterCurrentValues)
#undef KOYO_RECORD
};

TEST(KoyoItemAddressTest, EachAreaRegistersWithItsOwnMethod) {
  // The index is the area number, so the order matters: data words are area 3, between the relays
  // and the special relays, and differ from the order of the overrides above.
  const char* expected[] = {"AddInputs",
                            "AddOutputs",
                            "AddControlRelays",
                            "AddDataWords",
                            "AddSpecialRelays",
                            "AddTimerStatus",
                            "AddTimerCurrentValues",
                            "AddCounterStatus",
                            "AddCounterCurrentValues",
                            "AddStages",
                            "AddSystemWords",
                            "AddRemoteInputs",
                            "AddRemoteOutputs"};
  ComPtr<RecordingRegistry> registry = MakeCom<RecordingRegistry>();
  for (DWORD area = 0; area <= 12; ++area) {
    // The address differs per area, 100 to 112, so a call recorded with another area's arguments
    // shows up in the comparison.
    EXPECT_EQ(AddKoyoRange(*registry, nullptr, area, static_cast<WORD>(area + 100), 2), S_OK);
  }
  EXPECT_EQ(AddKoyoRange(*registry, nullptr, 13, 0, 1), E_INVALIDARG);
  // Exactly 13 entries means that the refused area 13 registered nothing. The assertion also stops
  // the test before the loop below could index past the end of calls.
  ASSERT_EQ(registry->calls.size(), 13u);
  for (DWORD area = 0; area <= 12; ++area) {
    EXPECT_EQ(registry->calls[area], std::string(expected[area]) + " " + std::to_string(area + 100) + " 2");
  }
}

}  // namespace

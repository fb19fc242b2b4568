// Conversions between PLC words or bits and OPC values, as tables of raw data and values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/koyo/KoyoValues.h"
#include "tests/koyo_values/VariantMatchers.h"

namespace {

// Area 3 is a word area. Tests of the bit functions must overwrite MemoryArea, since the same
// format gives other results there.
KoyoItemAddress Item(LONG format, WORD stringLength = 0) {
  KoyoItemAddress item;
  item.MemoryArea = 3;
  item.DataFormat = format;
  item.StringLength = stringLength;
  return item;
}

// No limits are applied to offset and width, so the table can also hold fields that reach outside
// the word.
KoyoItemAddress Field(LONG format, BYTE offset, BYTE width) {
  KoyoItemAddress item = Item(format);
  item.BitField = true;
  item.BitOffset = offset;
  item.BitWidth = width;
  return item;
}

// The length goes into ValueCount, which counts values and not words: two longs have ValueCount 2
// but need four words.
KoyoItemAddress ArrayItem(LONG format, DWORD count, WORD stringLength = 0) {
  KoyoItemAddress item = Item(format, stringLength);
  item.IsArray = true;
  item.ValueCount = count;
  return item;
}

// Words from bytes in memory order: byte 2w is the low byte of word w.
std::vector<WORD> WordsOfBytes(const std::vector<int>& bytes) {
  // An odd number of bytes rounds up to a whole word whose high byte stays 0: {1, 2, 3} becomes
  // {0x0201, 0x0003}.
  std::vector<WORD> words((bytes.size() + 1) / 2, 0);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The mask keeps one byte per entry, so a value such as 0xE9 cannot spill into the other half
    // of the word.
    words[i / 2] |= static_cast<WORD>((bytes[i] & 0xFF) << (i % 2 == 0 ? 0 : 8));
  }
  return words;
}

VARIANT I2Array(const std::vector<int>& v) {
  return ArrayOf(VT_I2, v, [](int x) { return MakeVariantI2(static_cast<std::int16_t>(x)); });
}
VARIANT I4Array(const std::vector<int>& v) {
  return ArrayOf(VT_I4, v, [](int x) { return MakeVariantI4(x); });
}
VARIANT UI2Array(const std::vector<int>& v) {
  return ArrayOf(VT_UI2, v, [](int x) { return MakeVariantUI2(static_cast<WORD>(x)); });
}
// Takes DWORD instead of int, because the tables use values such as 0xFFFFFFFF that an int cannot
// hold.
VARIANT UI4Array(const std::vector<DWORD>& v) {
  return ArrayOf(VT_UI4, v, [](DWORD x) { return MakeVariantUI4(x); });
}
VARIANT BstrArray(const std::vector<std::string>& v) {
  return ArrayOf(VT_BSTR, v, [](const std::string& x) { return MakeVariantBstr(x); });
}

// For results of S_FALSE, expected is an empty VARIANT and is compared. For E_FAIL it is just a
// filler, as the loop skips the comparison.
struct DecodeCase {
  const char* name;
  KoyoItemAddress item;
  bool wordSwap;
  std::vector<WORD> words;
  HRESULT result;
  VARIANT expected;
};

TEST(KoyoValuesTest, WordsDecodeToTheValueOfEveryFormat) {
  // A scalar bit field arrives as VT_I4 even where the whole word is VT_UI2: 0x1234 with offset 4
  // and width 4 gives 3. Bits beyond the word read as 0. For format 8 the field comes from the
  // first word as stored, so the swap flag has no effect: 0x0012 & 0xF = 2. BCD fields are cut
  // from the decoded number: 0x0012 is 12, binary 1100, whose bits 2 and 3 give 3. Text has its
  // first character in the high byte, so 0x4142 reads "AB".
  const DecodeCase cases[] = {
      {"bool of a word", Item(1), false, {0x0004}, S_OK, MakeVariantBool(true)},
      {"bool of a zero word", Item(1), false, {0x0000}, S_OK, MakeVariantBool(false)},
      {"bool bit field set", Field(1, 4, 1), false, {0x0010}, S_OK, MakeVariantBool(true)},
      {"bool bit field clear", Field(1, 5, 1), false, {0x0010}, S_OK, MakeVariantBool(false)},
      {"short negative", Item(3), false, {0x8000}, S_OK, MakeVariantI2(-32768)},
      {"short -1", Item(3), false, {0xFFFF}, S_OK, MakeVariantI2(-1)},
      {"long negative", Item(4), false, {0xFFFE, 0xFFFF}, S_OK, MakeVariantI4(-2)},
      {"long minimum", Item(4), false, {0x0000, 0x8000}, S_OK, MakeVariantI4(INT32_MIN)},
      {"long swapped", Item(4), true, {0x8000, 0x0000}, S_OK, MakeVariantI4(INT32_MIN)},
      {"word full", Item(7), false, {0xFFFF}, S_OK, MakeVariantUI2(0xFFFF)},
      {"word field middle", Field(7, 4, 4), false, {0x1234}, S_OK, MakeVariantI4(3)},
      {"word field top bit", Field(7, 15, 1), false, {0x8000}, S_OK, MakeVariantI4(1)},
      {"word field all 16", Field(7, 0, 16), false, {0xFFFF}, S_OK, MakeVariantI4(0xFFFF)},
      {"word field width 0", Field(7, 0, 0), false, {0xFFFF}, S_OK, MakeVariantI4(0)},
      {"word field width 40", Field(7, 0, 40), false, {0xFFFF}, S_OK, MakeVariantI4(0xFFFF)},
      {"word field past the word", Field(7, 16, 4), false, {0xFFFF}, S_OK, MakeVariantI4(0)},
      {"word field offset 200", Field(7, 200, 8), false, {0xFFFF}, S_OK, MakeVariantI4(0)},
      {"dword as double", Item(8), false, {1, 2}, S_OK, MakeVariantR8(2 * 65536.0 + 1)},
      {"dword swapped", Item(8), true, {1, 2}, S_OK, MakeVariantR8(1 * 65536.0 + 2)},
      {"dword above 2^31", Item(8), false, {0xFFFF, 0xFFFF}, S_OK, MakeVariantR8(4294967295.0)},
      {"dword field of the first word", Field(8, 0, 4), true, {0x0012, 0xFFFF}, S_OK, MakeVariantI4(2)},
      {"float", Item(10), false, {0x0000, 0x3FC0}, S_OK, MakeVariantR4(1.5f)},
      {"float swapped", Item(10), true, {0xC120, 0x0000}, S_OK, MakeVariantR4(-10.0f)},
      {"bcd", Item(20), false, {0x1234}, S_OK, MakeVariantUI2(1234)},
      {"bcd largest", Item(20), false, {0x9999}, S_OK, MakeVariantUI2(9999)},
      {"bcd bad digit", Item(20), false, {0x1A34}, S_FALSE, VARIANT{}},
      {"bcd bad top digit", Item(20), false, {0xF000}, S_FALSE, VARIANT{}},
      {"bcd field of the decoded value", Field(20, 2, 2), false, {0x0012}, S_OK, MakeVariantI4(3)},
      {"bcd32", Item(21), false, {0x5678, 0x1234}, S_OK, MakeVariantR8(12345678)},
      {"bcd32 swapped", Item(21), true, {0x1234, 0x5678}, S_OK, MakeVariantR8(12345678)},
      {"bcd32 largest", Item(21), false, {0x9999, 0x9999}, S_OK, MakeVariantR8(99999999)},
      {"bcd32 bad low digit", Item(21), false, {0x567A, 0x1234}, S_FALSE, VARIANT{}},
      {"bcd32 bad high digit", Item(21), false, {0x5678, 0xB234}, S_FALSE, VARIANT{}},
      // 12345678 & 0xFFFF = 0x614E
      {"bcd32 field of the low 16 bits", Field(21, 0, 8), false, {0x5678, 0x1234}, S_OK, MakeVariantI4(0x4E)},
      {"string in byte pairs", Item(16, 5), false, WordsOfBytes({'e', 'H', 'l', 'l', 0, 'o'}), S_OK,
       MakeVariantBstr("Hello")},
      {"string ends at a zero byte", Item(16, 6), false, WordsOfBytes({'B', 'A', 'C', 0, 'E', 'D'}), S_OK,
       MakeVariantBstr("AB")},
      {"string of odd length leaves the last low byte", Item(16, 3), false,
       WordsOfBytes({'b', 'a', 'Z', 'c'}), S_OK, MakeVariantBstr("abc")},
      {"string of length 0", Item(16, 0), false, {0x4142}, S_OK, MakeVariantBstr("")},
      {"string single-byte code page", Item(16, 2), false, WordsOfBytes({'A', 0xE9}), S_OK,
       MakeVariantBstr("\xC3\xA9"
                       "A")},
      {"short array", ArrayItem(3, 3), false, {1, 0xFFFF, 3}, S_OK, I2Array({1, -1, 3})},
      {"long array keeps the word order",
       ArrayItem(4, 2),
       true,
       {0x0000, 0x0001, 0xFFFF, 0xFFFF},
       S_OK,
       I4Array({1, -1})},
      {"word array ignores a bit field",
       [] {
         KoyoItemAddress a = ArrayItem(7, 2);
         // Offset 0 and width 1 would reduce 0x00F0 to 0 and 0x000F to 1. The expected array holds
         // the full words, which shows that the field is skipped for arrays.
         a.BitField = true;
         a.BitWidth = 1;
         return a;
       }(),
       false,
       {0x00F0, 0x000F},
       S_OK,
       UI2Array({0xF0, 0x0F})},
      {"dword array",
       ArrayItem(8, 2),
       false,
       {1, 2, 0xFFFF, 0xFFFF},
       S_OK,
       UI4Array({0x00020001, 0xFFFFFFFF})},
      {"bcd array", ArrayItem(20, 2), false, {0x0001, 0x9999}, S_OK, UI2Array({1, 9999})},
      {"bcd array with a bad digit", ArrayItem(20, 2), false, {0x0001, 0x999A}, S_FALSE, VARIANT{}},
      {"bcd32 array", ArrayItem(21, 1), false, {0x0000, 0x0001}, S_OK, UI4Array({10000})},
      {"string array", ArrayItem(16, 2, 2), false, {0x4142, 0x4344}, S_OK, BstrArray({"AB", "CD"})},
      {"too few words", Item(4), false, {1}, E_FAIL, VARIANT{}},
      {"too few words for an array", ArrayItem(3, 3), false, {1, 2}, E_FAIL, VARIANT{}},
      {"format outside the table", Item(9), false, {1, 2}, E_FAIL, VARIANT{}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    VARIANT value = MakeVariantI4(12345);  // whatever the caller had is replaced or cleared
    EXPECT_EQ(DecodeKoyoWords(c.item, c.wordSwap, c.words, &value), c.result);
    // An invalid BCD digit gives S_FALSE, which is a success code, and must leave the value empty.
    // One bad element, as in {0x0001, 0x999A}, empties the whole array result instead of
    // delivering the good part.
    if (c.result != E_FAIL) {
      // The expected types matter as well: format 8 and format 21 deliver a double as a scalar but
      // VT_UI4 elements in an array, and format 20 delivers VT_UI2 in both.
      EXPECT_TRUE(VariantEqual(value, c.expected)) << Describe(value) << " vs " << Describe(c.expected);
    }
  }
}

TEST(KoyoValuesTest, BitAreaBoolsDeliverIntegers) {
  KoyoItemAddress bit = Item(1);
  // Area 0 holds single bits. Format 1 gives VT_I4 0 or 1 here, whereas the same format read from
  // a word area gives VT_BOOL.
  bit.MemoryArea = 0;
  VARIANT value;
  EXPECT_EQ(DecodeKoyoBits(bit, {1}, &value), S_OK);
  EXPECT_TRUE(VariantEqual(value, MakeVariantI4(1)));
  EXPECT_EQ(DecodeKoyoBits(bit, {0}, &value), S_OK);
  EXPECT_TRUE(VariantEqual(value, MakeVariantI4(0)));

  KoyoItemAddress bits = ArrayItem(1, 3);
  bits.MemoryArea = 0;
  EXPECT_EQ(DecodeKoyoBits(bits, {1, 0, 1}, &value), S_OK);
  EXPECT_TRUE(VariantEqual(value, I4Array({1, 0, 1}))) << Describe(value);
  // ValueCount is 3 but two bits arrive, so the array is refused instead of being filled up or
  // shortened.
  EXPECT_EQ(DecodeKoyoBits(bits, {1, 0}, &value), E_FAIL);

  KoyoItemAddress shortInBits = Item(3);
  shortInBits.MemoryArea = 0;
  // A short cannot be built from single bits. The format is checked even though the number of bits
  // matches one value.
  EXPECT_EQ(DecodeKoyoBits(shortInBits, {1}, &value), E_FAIL);
}

// For failing cases words stays empty and is not compared; the loop checks the untouched output
// instead.
struct EncodeCase {
  const char* name;
  KoyoItemAddress item;
  bool wordSwap;
  VARIANT value;
  HRESULT result;
  std::vector<WORD> words;
};

TEST(KoyoValuesTest, ValuesEncodeToTheWordsOfEveryFormat) {
  // Writing true sets 16 ones, while reading takes a word such as 0x0004 as true as well. Without
  // a swap the low word goes first: -2 is 0xFFFFFFFE, stored as {0xFFFE, 0xFFFF}. Text is cut or
  // padded with zero bytes to its length, and a character outside the code page becomes '?'. BCD
  // limits follow the digits, 9999 and 99999999. They must be tested before narrowing to 32 bits,
  // or 4294967301 = 2^32 + 5 would be written as 5. An array needs exactly ValueCount elements,
  // and scalars and arrays do not stand in for each other.
  const EncodeCase cases[] = {
      {"bool true is all ones", Item(1), false, MakeVariantBool(true), S_OK, {0xFFFF}},
      {"bool false", Item(1), false, MakeVariantBool(false), S_OK, {0x0000}},
      {"short -1", Item(3), false, MakeVariantI2(-1), S_OK, {0xFFFF}},
      {"short from text", Item(3), false, MakeVariantBstr("-2"), S_OK, {0xFFFE}},
      {"word 65535", Item(7), false, MakeVariantUI2(65535), S_OK, {0xFFFF}},
      {"word too large", Item(7), false, MakeVariantI4(70000), DISP_E_OVERFLOW, {}},
      {"word too small", Item(7), false, MakeVariantI4(-40000), DISP_E_OVERFLOW, {}},
      {"word from a non-number", Item(7), false, MakeVariantBstr("pump"), DISP_E_TYPEMISMATCH, {}},
      {"long low word first", Item(4), false, MakeVariantI4(-2), S_OK, {0xFFFE, 0xFFFF}},
      {"long swapped", Item(4), true, MakeVariantI4(-2), S_OK, {0xFFFF, 0xFFFE}},
      {"dword", Item(8), false, MakeVariantUI4(0x00020001), S_OK, {1, 2}},
      {"dword from a double", Item(8), false, MakeVariantR8(4294967295.0), S_OK, {0xFFFF, 0xFFFF}},
      {"dword swapped", Item(8), true, MakeVariantUI4(0x00020001), S_OK, {2, 1}},
      {"float", Item(10), false, MakeVariantR4(1.5f), S_OK, {0x0000, 0x3FC0}},
      {"float swapped", Item(10), true, MakeVariantR8(-10.0), S_OK, {0xC120, 0x0000}},
      {"string in byte pairs", Item(16, 5), false, MakeVariantBstr("Hello"), S_OK,
       WordsOfBytes({'e', 'H', 'l', 'l', 0, 'o'})},
      {"string shorter than its length", Item(16, 4), false, MakeVariantBstr("A"), S_OK,
       WordsOfBytes({0, 'A', 0, 0})},
      {"string longer than its length", Item(16, 3), false, MakeVariantBstr("ABCDE"), S_OK,
       WordsOfBytes({'B', 'A', 0, 'C'})},
      {"string outside the code page", Item(16, 2), false, MakeVariantBstr("\xC3\xA9\xE2\x82\xAC"), S_OK,
       WordsOfBytes({'?', 0xE9})},
      {"bcd", Item(20), false, MakeVariantUI2(1234), S_OK, {0x1234}},
      {"bcd largest", Item(20), false, MakeVariantUI2(9999), S_OK, {0x9999}},
      {"bcd above its digits", Item(20), false, MakeVariantUI2(10000), OPC_E_RANGE, {}},
      {"bcd negative", Item(20), false, MakeVariantI4(-1), OPC_E_RANGE, {}},
      {"bcd32", Item(21), false, MakeVariantUI4(12345678), S_OK, {0x5678, 0x1234}},
      {"bcd32 swapped", Item(21), true, MakeVariantUI4(12345678), S_OK, {0x1234, 0x5678}},
      {"bcd32 above its digits", Item(21), false, MakeVariantUI4(100000000), OPC_E_RANGE, {}},
      {"bcd32 of 2^32 + 5 is not 5", Item(21), false, MakeVariantR8(4294967301.0), OPC_E_RANGE, {}},
      {"short array", ArrayItem(3, 2), false, I2Array({1, -1}), S_OK, {1, 0xFFFF}},
      {"long array swapped", ArrayItem(4, 2), true, I4Array({1, -1}), S_OK, {0, 1, 0xFFFF, 0xFFFF}},
      {"bcd array with one out of range", ArrayItem(20, 2), false, UI2Array({1, 10000}), OPC_E_RANGE, {}},
      {"array of the wrong length", ArrayItem(3, 3), false, I2Array({1, 2}), E_INVALIDARG, {}},
      {"scalar for an array", ArrayItem(3, 2), false, MakeVariantI2(1), E_INVALIDARG, {}},
      {"array for a scalar", Item(3), false, I2Array({1}), E_INVALIDARG, {}},
      {"format outside the table", Item(2), false, MakeVariantI2(1), E_FAIL, {}},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector starts out filled, so a success must replace its content and not append to it:
    // the marker word would otherwise remain in front of the encoded ones.
    std::vector<WORD> words{0xDEAD};
    EXPECT_EQ(EncodeKoyoWords(c.item, c.wordSwap, c.value, words), c.result);
    if (SUCCEEDED(c.result)) {
      EXPECT_EQ(words, c.words);
    } else {
      EXPECT_EQ(words, std::vector<WORD>{0xDEAD});  // a refused value leaves nothing behind
    }
  }
}

// A value goes through encoding and then decoding with the same swap flag. An order mistake made
// in both directions would cancel out here, so the two tables above remain the check of the actual
// word layout.
TEST(KoyoValuesTest, WrittenValuesReadBackUnchanged) {
  struct RoundTrip {
    KoyoItemAddress item;
    VARIANT value;  // as the read delivers it
  };
  // The types are those that decoding delivers, hence a double for formats 8 and 21 and VT_UI4 for
  // the array of format 8. "Pump 1" has 6 characters in a string of length 7, so four words are
  // written, and the zero bytes of the last one end the text when it is read back.
  const RoundTrip cases[] = {
      {Item(3), MakeVariantI2(-1234)},
      {Item(4), MakeVariantI4(-123456789)},
      {Item(7), MakeVariantUI2(54321)},
      {Item(8), MakeVariantR8(4000000000.0)},
      {Item(10), MakeVariantR4(-0.25f)},
      {Item(16, 7), MakeVariantBstr("Pump 1")},
      {Item(20), MakeVariantUI2(4321)},
      {Item(21), MakeVariantR8(87654321)},
      {ArrayItem(8, 2), UI4Array({7, 4000000000u})},
  };
  for (bool wordSwap : {false, true}) {
    for (const RoundTrip& c : cases) {
      SCOPED_TRACE(Describe(c.value) + (wordSwap ? " swapped" : ""));
      std::vector<WORD> words;
      // ASSERT leaves the test at the first failure, so words that were not produced are not
      // passed to the decoder.
      ASSERT_EQ(EncodeKoyoWords(c.item, wordSwap, c.value, words), S_OK);
      VARIANT back;
      ASSERT_EQ(DecodeKoyoWords(c.item, wordSwap, words, &back), S_OK);
      EXPECT_TRUE(VariantEqual(back, c.value)) << Describe(back);
    }
  }
}

TEST(KoyoValuesTest, BitAreaValuesEncodeToBits) {
  KoyoItemAddress bit = Item(1);
  bit.MemoryArea = 2;
  // The same vector serves several calls, so each successful one has to replace the bits of the
  // call before it.
  std::vector<DWORD> bits;
  // A non-zero value is reduced to 1, so 5 sets the bit just as true would. The array below shows
  // the same for 7.
  EXPECT_EQ(EncodeKoyoBits(bit, MakeVariantI4(5), bits), S_OK);
  EXPECT_EQ(bits, std::vector<DWORD>{1});
  EXPECT_EQ(EncodeKoyoBits(bit, MakeVariantBool(false), bits), S_OK);
  EXPECT_EQ(bits, std::vector<DWORD>{0});
  KoyoItemAddress bitArray = ArrayItem(1, 3);
  bitArray.MemoryArea = 2;
  EXPECT_EQ(EncodeKoyoBits(bitArray, I4Array({0, 7, 1}), bits), S_OK);
  EXPECT_EQ(bits, (std::vector<DWORD>{0, 1, 1}));
  // Two values for three relays are refused, like the wrong array length in the word table. On the
  // reading side a wrong number of bits gives E_FAIL instead.
  EXPECT_EQ(EncodeKoyoBits(bitArray, I4Array({0, 7}), bits), E_INVALIDARG);
}

TEST(KoyoValuesTest, WordHelpers) {
  EXPECT_EQ(BitReverse(0x0001), 0x8000);
  // 0x1234 is 0001 0010 0011 0100. Read from the other end it is 0010 1100 0100 1000, which is
  // 0x2C48.
  EXPECT_EQ(BitReverse(0x1234), 0x2C48);
  EXPECT_EQ(BitReverse(BitReverse(0xA5F0)), 0xA5F0);
  // The two 16-bit halves trade places, while the bytes inside each half keep their order.
  EXPECT_EQ(WordSwap(0x12345678u), 0x56781234u);
  // The second word is the high half unless the swap flag is set: 2 * 65536 + 1 without it, 1 *
  // 65536 + 2 with it.
  EXPECT_EQ(JoinKoyoWords(1, 2, false), 0x00020001u);
  EXPECT_EQ(JoinKoyoWords(1, 2, true), 0x00010002u);

  DWORD value = 0;
  // The second argument is the number of decimal digits. With 4, 0x9999 is the largest readable
  // value, and a digit above 9, such as the A in 0x000A, makes the call return false.
  EXPECT_TRUE(DecodeBcd(0x00009999, 4, &value));
  EXPECT_EQ(value, 9999u);
  EXPECT_FALSE(DecodeBcd(0x000A, 4, &value));
  DWORD bcd = 0;
  EXPECT_TRUE(EncodeBcd(99999999, 8, &bcd));
  EXPECT_EQ(bcd, 0x99999999u);
  // 10000 needs a fifth digit, so it is refused instead of losing its leading 1.
  EXPECT_FALSE(EncodeBcd(10000, 4, &bcd));
}

}  // namespace

// Reply layouts of read blocks per framing, CPU type and area; placement of write data.
#include <gtest/gtest.h>

#include "server/koyo/KoyoBlockData.h"
#include "tests/koyo_wire/KoyoWireBytes.h"

namespace {

// Protocol 0 goes with the DirectNET replies of this file and 1 with the K-sequence ones. The
// other parameters keep their defaults.
KoyoDeviceParameters Device(WORD cpu, WORD protocol) {
  KoyoDeviceParameters device;
  device.KoyoCpuType = cpu;
  device.Protocol = protocol;
  return device;
}

// The number of words to extract is the size of expected, so a case states it nowhere else.
struct WordCase {
  const char* what;
  KoyoDeviceParameters device;
  KoyoBlockRange block;
  Bytes reply;
  WORD first;
  std::vector<WORD> expected;
};

TEST(KoyoBlockDataTest, WordLayouts) {
  // The eight bytes all differ, so a wrong offset or byte order changes the result.
  const Bytes fourWords = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  // Words come low byte first. Starting at 1026 in a block from 1024 skips 2 words, or 4 bytes,
  // and begins with 0x0605. On CPU 9 an area 3 element is one byte: 258 is 2 bytes into the block
  // from 256 and its pair gives 0x0403. System registers also take one byte but are widened to a
  // word each, so 381 gives 0x0002.
  const WordCase cases[] = {
      {"DirectNET words, from the block start",
       Device(2, 0),
       {3, 1024, 4},
       DirectNetData(fourWords),
       1024,
       {0x0201, 0x0403, 0x0605, 0x0807}},
      {"DirectNET words, inside the block",
       Device(2, 0),
       {3, 1024, 4},
       DirectNetData(fourWords),
       1026,
       {0x0605, 0x0807}},
      {"K-sequence words", Device(2, 1), {6, 0, 4}, fourWords, 1, {0x0403, 0x0605}},
      {"CPU 9 timer values as words", Device(9, 0), {6, 384, 4}, DirectNetData(fourWords), 385, {0x0403}},
      {"CPU 9 data registers: register pairs",
       Device(9, 0),
       {3, 256, 4},
       DirectNetData({1, 2, 3, 4}),
       258,
       {0x0403}},
      {"CPU 10 system registers: one register each",
       Device(10, 0),
       {10, 380, 4},
       DirectNetData({1, 2, 3, 4}),
       381,
       {0x0002, 0x0003, 0x0004}},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<WORD> words(c.expected.size());
    ASSERT_EQ(
        ExtractBlockWords(c.device, c.block, c.reply, c.first, static_cast<WORD>(words.size()), words.data()),
        S_OK);
    EXPECT_EQ(words, c.expected);
  }
}

struct BitCase {
  const char* what;
  KoyoDeviceParameters device;
  KoyoBlockRange block;
  Bytes reply;
  WORD first;
  std::vector<DWORD> expected;
};

TEST(KoyoBlockDataTest, BitLayouts) {
  // Bits count from the lowest: 0xA5 gives 1, 0, 1, 0, 0, 1, 0, 1. A reply starts at a word
  // boundary even if the block does not, so for the block from 14 input 15 is the top bit of the
  // first word and 16 the lowest of the second; for the block from 20, relay 20 is bit 20 - 16 =
  // 4. CPU 9 special relays count within a byte instead, which puts 252 at bit 4.
  const BitCase cases[] = {
      {"DirectNET inputs 0..7",
       Device(2, 0),
       {0, 0, 8},
       DirectNetData({0xA5, 0x00}),
       0,
       {1, 0, 1, 0, 0, 1, 0, 1}},
      {"DirectNET inputs 14..17 across two words",
       Device(2, 0),
       {0, 14, 4},
       DirectNetData({0x00, 0x80, 0x01, 0x00}),
       15,
       {1, 1, 0}},
      {"K-sequence relay 5 of word 0", Device(2, 1), {2, 0, 16}, Bytes{0x20, 0x00}, 5, {1}},
      {"K-sequence block from 20", Device(2, 1), {2, 20, 8}, Bytes{0x10, 0x00}, 20, {1, 0}},
      {"CPU 9 I/O points 8..15: the odd byte",
       Device(9, 0),
       {0, 8, 8},
       DirectNetData({0x00, 0x81}),
       8,
       {1, 0, 0, 0, 0, 0, 0, 1}},
      {"CPU 9 timer status: words", Device(9, 0), {5, 384, 16}, DirectNetData({0x00, 0x80}), 399, {1}},
      {"CPU 9 special relays 252..255 in one register",
       Device(9, 0),
       {4, 252, 4},
       DirectNetData({0x30, 0x00}),
       252,
       {1, 1, 0, 0}},
  };
  for (const BitCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DWORD> bits(c.expected.size());
    ASSERT_EQ(
        ExtractBlockBits(c.device, c.block, c.reply, c.first, static_cast<WORD>(bits.size()), bits.data()),
        S_OK);
    EXPECT_EQ(bits, c.expected);
  }
}

TEST(KoyoBlockDataTest, RepliesOfTheWrongFormAreRefusedWithoutReadingPastThem) {
  const Bytes good = DirectNetData({1, 2, 3, 4});
  Bytes noStx = good;
  noStx[0] = 0x00;
  // Dropping the last byte leaves the start marker and data intact, so just the length gives the
  // damage away.
  const Bytes shortFrame(good.begin(), good.end() - 1);
  WORD words[4] = {};
  DWORD bits[32] = {};
  const KoyoDeviceParameters dn = Device(2, 0);
  const KoyoDeviceParameters ks = Device(2, 1);
  // The undamaged reply passes first, so the refusals below come from the one thing each of them
  // changes.
  EXPECT_EQ(ExtractBlockWords(dn, {3, 1024, 2}, good, 1024, 2, words), S_OK);
  EXPECT_EQ(ExtractBlockWords(dn, {3, 1024, 2}, noStx, 1024, 2, words), E_FAIL);
  EXPECT_EQ(ExtractBlockWords(dn, {3, 1024, 2}, shortFrame, 1024, 2, words), E_FAIL);
  EXPECT_EQ(ExtractBlockWords(dn, {3, 1024, 2}, {}, 1024, 2, words), E_FAIL);
  EXPECT_EQ(ExtractBlockWords(dn, {3, 1024, 2}, good, 1023, 1, words), E_FAIL) << "before the block";
  // The block covers 1024 and 1025. Two words from 1025 would end at 1026, although the first of
  // them is there.
  EXPECT_EQ(ExtractBlockWords(dn, {3, 1024, 2}, good, 1025, 2, words), E_FAIL) << "past the block";
  EXPECT_EQ(ExtractBlockWords(ks, {3, 1024, 2}, Bytes{1, 2, 3}, 1024, 2, words), E_FAIL);
  // A K-sequence reply without the data marker is handed on whole and fails here.
  EXPECT_EQ(ExtractBlockWords(ks, {3, 1024, 2}, KSequenceReply({1, 2, 3, 4}), 1024, 2, words), E_FAIL);
  EXPECT_EQ(ExtractBlockBits(dn, {3, 1024, 2}, good, 1024, 2, bits), E_FAIL) << "a word area";
  EXPECT_EQ(ExtractBlockWords(dn, {0, 0, 2}, good, 0, 2, words), E_FAIL) << "a bit area";
  // 40 inputs take three words, 6 data bytes plus 3 of framing, and this reply carries 4 data
  // bytes. The 32 requested bits would fit in those, but the reply has to cover the whole block.
  EXPECT_EQ(ExtractBlockBits(dn, {0, 0, 40}, good, 0, 32, bits), E_FAIL) << "three words need 9 bytes";
  EXPECT_EQ(ExtractBlockBits(ks, {0, 0, 32}, Bytes{1, 2}, 0, 32, bits), E_FAIL);
}

TEST(KoyoBlockDataTest, PlacementFillsOnlyTheNamedElements) {
  KoyoDeviceParameters device = Device(2, 0);
  KoyoRequest words;
  ASSERT_EQ(BuildWriteRequest({3, 1024, 3}, device, &words), S_OK);
  const WORD value = 0xBEEF;
  ASSERT_EQ(PlaceBlockWords(words, 1025, 1, &value), S_OK);
  // The data starts at byte 16 of this message. Word 1025 is the second of three and goes in low
  // byte first; its neighbours stay zero.
  EXPECT_EQ(Bytes(words.message.begin() + 16, words.message.end()), Bytes({0, 0, 0xEF, 0xBE, 0, 0}));
  // Two words from 1026 run past the block's end at 1026. The source holds a single word, so the
  // refusal has to come before the values are read.
  EXPECT_EQ(PlaceBlockWords(words, 1026, 2, &value), E_FAIL);

  KoyoRequest bits;
  device.Protocol = kProtocolKSequence;
  ASSERT_EQ(BuildWriteRequest({2, 10, 4}, device, &bits), S_OK);
  const DWORD values[2] = {1, 0};
  ASSERT_EQ(PlaceBlockBits(bits, 11, 2, values), S_OK);
  // Each relay has one byte here, starting at byte 9: the character '1' or '0' if placed, and a
  // zero byte if not. Relays 11 and 12 are the middle two of the block 10 to 13.
  EXPECT_EQ(Bytes(bits.message.begin() + 9, bits.message.begin() + 13), Bytes({0, '1', '0', 0}))
      << "unplaced bits stay as they are on the PLC";
  // Relay 9 lies just before the block, and the next call offers words to a request for a bit
  // area. Both must fail without touching the message.
  EXPECT_EQ(PlaceBlockBits(bits, 9, 1, values), E_FAIL);
  EXPECT_EQ(PlaceBlockWords(bits, 10, 1, &value), E_FAIL);

  KoyoRequest read;
  ASSERT_EQ(BuildReadRequest({2, 10, 4}, device, &read), S_OK);
  EXPECT_EQ(PlaceBlockBits(read, 10, 1, values), E_FAIL) << "not a write";
}

}  // namespace

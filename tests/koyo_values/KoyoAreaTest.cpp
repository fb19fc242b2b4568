// Area reads over block results and area writes into planned write requests, with the register pair
// counting of CPU types 9 and 10.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/config/ConfigTableRows.h"
#include "server/koyo/KoyoBitArea.h"
#include "server/koyo/KoyoItemAddress.h"
#include "server/koyo/KoyoValues.h"
#include "server/koyo/KoyoWordArea.h"

namespace {

KoyoValueDevice Device(WORD cpuType, WORD protocol = kProtocolDirectNet, bool bitReverse = false) {
  KoyoValueDevice device;
  device.Parameters.KoyoCpuType = cpuType;
  device.Parameters.Protocol = protocol;
  device.BitReverse = bitReverse;
  return device;
}

// A DirectNET read reply: STX, the data, ETX, check byte of the data.
std::vector<BYTE> DirectNetReply(const std::vector<BYTE>& data) {
  std::vector<BYTE> frame;
  frame.reserve(data.size() + 3);
  frame.push_back(STX);
  for (BYTE byte : data) frame.push_back(byte);
  frame.push_back(ETX);
  frame.push_back(ComputeLrc(data.data(), data.size()));
  return frame;
}

// Words as reply bytes, low byte first.
std::vector<BYTE> BytesOf(const std::vector<WORD>& words) {
  std::vector<BYTE> bytes;
  for (WORD w : words) {
    bytes.push_back(static_cast<BYTE>(w));
    bytes.push_back(static_cast<BYTE>(w >> 8));
  }
  return bytes;
}

KoyoBlockResult Result(DWORD area, WORD start, WORD count, std::vector<BYTE> reply, FILETIME time = 100,
                       DWORD status = kBlockStatusDone) {
  KoyoBlockResult result;
  result.range = {area, start, count};
  result.reply = std::move(reply);
  result.status = status;
  result.startTime = time;
  return result;
}

struct Read {
  HRESULT hr = E_UNEXPECTED;
  std::vector<WORD> words;
  FILETIME time = 0;
  WORD quality = 0;
};

Read Words(const KoyoValueDevice& device, const std::vector<KoyoBlockResult>& results, DWORD area, WORD first,
           WORD count) {
  Read read;
  read.hr = ReadWordArea(device, results, area, first, count, &read.time, &read.quality, read.words);
  return read;
}

// The data area of a write request: 2 bytes per counted word, 1 per bit (K-sequence frames carry
// their end bytes after it).
std::vector<BYTE> DataArea(const KoyoRequest& request) {
  const std::size_t length =
      (request.range.MemoryArea == 3 || request.range.MemoryArea == 6 || request.range.MemoryArea == 8)
          ? 2u * request.range.ElementCount
          : request.range.ElementCount;
  const auto begin = request.message.begin() + static_cast<std::ptrdiff_t>(request.dataOffset);
  return std::vector<BYTE>(begin, begin + static_cast<std::ptrdiff_t>(length));
}

TEST(KoyoAreaTest, WordReadsTakeTheRangeFromItsBlocks) {
  const KoyoValueDevice cpu2 = Device(2);
  const std::vector<KoyoBlockResult> results{
      Result(3, 1024, 4, DirectNetReply(BytesOf({0x1111, 0x2222, 0x3333, 0x4444})), 100),
      Result(3, 1028, 2, {}, 300, kBlockStatusNoReply),
      Result(3, 1030, 2, DirectNetReply(BytesOf({0x5555, 0x6666})), 200),
      Result(6, 512, 1, DirectNetReply(BytesOf({0x7777})), 400),
  };
  Read inside = Words(cpu2, results, 3, 1025, 2);
  EXPECT_EQ(inside.hr, S_OK);
  EXPECT_EQ(inside.words, (std::vector<WORD>{0x2222, 0x3333}));
  EXPECT_EQ(inside.time, 100u);
  EXPECT_EQ(inside.quality, kBlockQualityGood);

  // Across a failed block: its words stay zero, the latest time and the lowest quality win.
  Read across = Words(cpu2, results, 3, 1027, 4);
  EXPECT_EQ(across.hr, S_OK);
  EXPECT_EQ(across.words, (std::vector<WORD>{0x4444, 0, 0, 0x5555}));
  EXPECT_EQ(across.time, 300u);
  EXPECT_EQ(across.quality, kBlockQualityCommFailure);

  // Another area's block never serves the range.
  EXPECT_EQ(Words(cpu2, results, 8, 512, 1).hr, E_FAIL);
  EXPECT_EQ(Words(cpu2, results, 6, 512, 1).words, std::vector<WORD>{0x7777});
  // A part of the range in no block.
  EXPECT_EQ(Words(cpu2, results, 3, 1031, 2).hr, E_FAIL);
  EXPECT_EQ(Words(cpu2, results, 3, 1020, 5).hr, E_FAIL);
  // Bit areas and areas past 12 are not word reads.
  EXPECT_EQ(Words(cpu2, results, 0, 0, 1).hr, E_FAIL);
  EXPECT_EQ(Words(cpu2, results, 13, 0, 1).hr, E_INVALIDARG);
}

// A reply of the wrong form is a fault on the wire: its items read bad (communication failure)
// without values, like those of a block that got no reply.
TEST(KoyoAreaTest, ABlockWhoseReplyHasNotItsFormReadsAsACommunicationFailure) {
  const KoyoValueDevice cpu2 = Device(2);
  std::vector<BYTE> shortReply = DirectNetReply(BytesOf({0x1111}));
  std::vector<BYTE> noStx = DirectNetReply(BytesOf({0x1111, 0x2222}));
  noStx[0] = ACK;
  for (const std::vector<BYTE>& reply : {shortReply, noStx, std::vector<BYTE>{}}) {
    KoyoBlockResult block = Result(3, 1024, 2, reply);
    block.startTime = 500;
    const Read read = Words(cpu2, {block}, 3, 1024, 1);
    EXPECT_EQ(read.hr, S_OK);
    EXPECT_EQ(read.quality, kBlockQualityCommFailure);
    EXPECT_EQ(read.time, 500u);
    EXPECT_EQ(read.words, std::vector<WORD>{0});
  }
}

TEST(KoyoAreaTest, BitReverseTurnsEveryWordRead) {
  const std::vector<KoyoBlockResult> results{Result(3, 1024, 2, DirectNetReply(BytesOf({0x0001, 0x1234})))};
  EXPECT_EQ(Words(Device(2, kProtocolDirectNet, true), results, 3, 1024, 2).words,
            (std::vector<WORD>{0x8000, 0x2C48}));
  EXPECT_EQ(Words(Device(2), results, 3, 1024, 2).words, (std::vector<WORD>{0x0001, 0x1234}));
}

TEST(KoyoAreaTest, KSequenceRepliesCarryTheDataOnly) {
  const KoyoValueDevice device = Device(4, kProtocolKSequence);
  const std::vector<KoyoBlockResult> results{Result(3, 1024, 3, BytesOf({0xAAAA, 0xBBBB, 0xCCCC}))};
  EXPECT_EQ(Words(device, results, 3, 1025, 2).words, (std::vector<WORD>{0xBBBB, 0xCCCC}));
  EXPECT_EQ(Words(device, {Result(3, 1024, 3, BytesOf({0xAAAA, 0xBBBB}))}, 3, 1024, 1).quality,
            kBlockQualityCommFailure);
}

// CPU types 9 and 10 count their data registers in 8-bit registers but move them in pairs: a Long at
// register 256 covers four registers, and its two words must all come back.
TEST(KoyoAreaTest, RegisterPairItemsGetAllTheirWords) {
  KoyoItemAddress item;
  DataItemsRow row;
  row.MemoryArea = 3;
  row.DataFormat = 4;
  row.ElementAddress = 256;
  ASSERT_EQ(MakeKoyoItemAddress(row, 0, 9, &item), S_OK);
  ASSERT_EQ(item.ElementCount, 4);
  const KoyoBlockRange planned{3, 256, 4};

  // DirectNET asks for the registers: 4 bytes, two words.
  const KoyoValueDevice directNet = Device(9);
  KoyoRequest read;
  ASSERT_EQ(BuildKoyoBlockRequest(directNet.Parameters, planned, false, &read), S_OK);
  EXPECT_EQ(std::string(read.message.begin() + 9, read.message.begin() + 13), "0004");
  const std::vector<BYTE> data = BytesOf({0x5678, 0x1234});
  Read words =
      Words(directNet, {Result(3, read.range.ElementAddress, read.range.ElementCount, DirectNetReply(data))},
            3, 256, 4);
  EXPECT_EQ(words.hr, S_OK);
  EXPECT_EQ(words.words, (std::vector<WORD>{0x5678, 0x1234}));
  VARIANT value;
  EXPECT_EQ(DecodeKoyoWords(item, false, words.words, &value), S_OK);
  EXPECT_TRUE(VariantEqual(value, MakeVariantI4(0x12345678)));

  // K-sequence counts words in its request, so it asks for the two pairs, not for four words.
  const KoyoValueDevice kSequence = Device(9, kProtocolKSequence);
  KoyoRequest kRead;
  ASSERT_EQ(BuildKoyoBlockRequest(kSequence.Parameters, planned, false, &kRead), S_OK);
  EXPECT_EQ(kRead.message[7], 2);
  const std::vector<KoyoBlockResult> kResults{
      Result(3, kRead.range.ElementAddress, kRead.range.ElementCount, data)};
  EXPECT_EQ(Words(kSequence, kResults, 3, 256, 4).words, (std::vector<WORD>{0x5678, 0x1234}));
  EXPECT_EQ(Words(kSequence, kResults, 3, 258, 2).words, std::vector<WORD>{0x1234});

  // Half a pair is no word.
  EXPECT_EQ(Words(directNet, {Result(3, 256, 4, DirectNetReply(data))}, 3, 257, 2).hr, E_FAIL);
  EXPECT_EQ(Words(directNet, {Result(3, 256, 4, DirectNetReply(data))}, 3, 256, 3).hr, E_FAIL);
  // A block that starts inside a pair cannot serve it.
  EXPECT_EQ(Words(directNet, {Result(3, 257, 3, DirectNetReply(data))}, 3, 258, 2).hr, E_FAIL);

  // Writes count pairs in both framings: 4 data bytes for the four registers, not 8.
  for (WORD protocol : {kProtocolDirectNet, kProtocolKSequence}) {
    SCOPED_TRACE(protocol);
    const KoyoValueDevice device = Device(9, protocol);
    std::vector<KoyoRequest> blocks(1);
    ASSERT_EQ(BuildKoyoBlockRequest(device.Parameters, planned, true, &blocks[0]), S_OK);
    ASSERT_EQ(DataArea(blocks[0]).size(), 4u);
    EXPECT_EQ(WriteWordArea(device, blocks, 3, 258, 2, {0xABCD}), S_OK);
    EXPECT_EQ(DataArea(blocks[0]), (std::vector<BYTE>{0, 0, 0xCD, 0xAB}));
    EXPECT_EQ(WriteWordArea(device, blocks, 3, 256, 4, {0x1111, 0x2222}), S_OK);
    EXPECT_EQ(DataArea(blocks[0]), (std::vector<BYTE>{0x11, 0x11, 0x22, 0x22}));
    EXPECT_EQ(WriteWordArea(device, blocks, 3, 257, 2, {0x3333}), E_FAIL);
    EXPECT_EQ(WriteWordArea(device, blocks, 3, 258, 4, {0x3333, 0x4444}), E_FAIL);
  }
}

TEST(KoyoAreaTest, WordWritesPlaceIntoThePlannedBlocksOrNowhere) {
  const KoyoValueDevice cpu2 = Device(2);
  std::vector<KoyoRequest> blocks(3);
  ASSERT_EQ(BuildKoyoBlockRequest(cpu2.Parameters, {3, 1024, 2}, true, &blocks[0]), S_OK);
  ASSERT_EQ(BuildKoyoBlockRequest(cpu2.Parameters, {3, 1026, 2}, true, &blocks[1]), S_OK);
  ASSERT_EQ(BuildKoyoBlockRequest(cpu2.Parameters, {3, 1030, 1}, true, &blocks[2]), S_OK);

  EXPECT_EQ(WriteWordArea(cpu2, blocks, 3, 1025, 2, {0x1234, 0xABCD}), S_OK);
  EXPECT_EQ(DataArea(blocks[0]), (std::vector<BYTE>{0, 0, 0x34, 0x12}));
  EXPECT_EQ(DataArea(blocks[1]), (std::vector<BYTE>{0xCD, 0xAB, 0, 0}));

  // 1028 has no block: nothing of the range is placed, not even its first word.
  const std::vector<BYTE> before = DataArea(blocks[1]);
  EXPECT_EQ(WriteWordArea(cpu2, blocks, 3, 1027, 2, {0x5555, 0x6666}), E_FAIL);
  EXPECT_EQ(DataArea(blocks[1]), before);
  // Too few words, a bit area, an area past 12.
  EXPECT_EQ(WriteWordArea(cpu2, blocks, 3, 1024, 2, {1}), E_FAIL);
  EXPECT_EQ(WriteWordArea(cpu2, blocks, 1, 0, 1, {1}), E_FAIL);
  EXPECT_EQ(WriteWordArea(cpu2, blocks, 14, 0, 1, {1}), E_INVALIDARG);

  // Bit-reversing devices write what they read back.
  EXPECT_EQ(WriteWordArea(Device(2, kProtocolDirectNet, true), blocks, 3, 1030, 1, {0x0001}), S_OK);
  EXPECT_EQ(DataArea(blocks[2]), (std::vector<BYTE>{0x00, 0x80}));
}

TEST(KoyoAreaTest, BitReadsAndWrites) {
  const KoyoValueDevice cpu2 = Device(2);
  // Inputs 0..15 in one word 0x8029: bits 0, 3, 5 and 15 set; inputs 16..31 in a failed block.
  const std::vector<KoyoBlockResult> results{
      Result(0, 0, 16, DirectNetReply(BytesOf({0x8029})), 100),
      Result(0, 16, 16, {}, 200, kBlockStatusPortError),
  };
  std::vector<DWORD> bits;
  FILETIME time = 0;
  WORD quality = 0;
  EXPECT_EQ(ReadBitArea(cpu2, results, 0, 3, 3, &time, &quality, bits), S_OK);
  EXPECT_EQ(bits, (std::vector<DWORD>{1, 0, 1}));
  EXPECT_EQ(quality, kBlockQualityGood);
  EXPECT_EQ(ReadBitArea(cpu2, results, 0, 15, 2, &time, &quality, bits), S_OK);
  EXPECT_EQ(bits, (std::vector<DWORD>{1, 0}));
  EXPECT_EQ(time, 200u);
  EXPECT_EQ(quality, kBlockQualityCommFailure);
  EXPECT_EQ(ReadBitArea(cpu2, results, 1, 0, 1, &time, &quality, bits), E_FAIL);
  EXPECT_EQ(ReadBitArea(cpu2, results, 3, 0, 1, &time, &quality, bits), E_FAIL);

  std::vector<KoyoRequest> blocks(2);
  ASSERT_EQ(BuildKoyoBlockRequest(cpu2.Parameters, {1, 0, 8}, true, &blocks[0]), S_OK);
  ASSERT_EQ(BuildKoyoBlockRequest(cpu2.Parameters, {1, 8, 4}, true, &blocks[1]), S_OK);
  EXPECT_EQ(WriteBitArea(cpu2, blocks, 1, 6, 4, {1, 0, 5, 0}), S_OK);
  EXPECT_EQ(DataArea(blocks[0]), (std::vector<BYTE>{0, 0, 0, 0, 0, 0, '1', '0'}));
  EXPECT_EQ(DataArea(blocks[1]), (std::vector<BYTE>{'1', '0', 0, 0}));
  // Output 12 has no block: nothing placed.
  EXPECT_EQ(WriteBitArea(cpu2, blocks, 1, 0, 13, std::vector<DWORD>(13, 1)), E_FAIL);
  EXPECT_EQ(DataArea(blocks[0]), (std::vector<BYTE>{0, 0, 0, 0, 0, 0, '1', '0'}));
  EXPECT_EQ(WriteBitArea(cpu2, blocks, 3, 0, 1, {1}), E_FAIL);
}

}  // namespace

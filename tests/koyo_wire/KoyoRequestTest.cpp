// Request messages of both framings, byte for byte, and the requests the builders refuse.
#include <gtest/gtest.h>

#include "server/koyo/KoyoProtocol.h"
#include "tests/koyo_wire/KoyoWireBytes.h"

namespace {

// In the tables below protocol 0 gives DirectNET framing and 1 the K-sequence, while 2 is refused
// with E_INVALIDARG. The station defaults to 1, which appears as the characters 01 right after SOH
// in the expected messages.
KoyoDeviceParameters Device(WORD cpu, WORD protocol, BYTE station = 1) {
  KoyoDeviceParameters device;
  device.StationAddress = station;
  device.KoyoCpuType = cpu;
  device.Protocol = protocol;
  return device;
}

KoyoBlockRange Block(DWORD area, WORD element, WORD count) { return KoyoBlockRange{area, element, count}; }

// The check is an XOR over the bytes: '0' ^ '1' is 0x30 ^ 0x31 = 0x01. The binary form stores it
// as one byte and the hex form as two ASCII digits; the return value is the number of bytes
// stored.
TEST(KoyoRequestTest, CheckByteInBothForms) {
  const BYTE text[] = {'0', '1'};
  BYTE out[2] = {};
  EXPECT_EQ(ComputeLrc(text, 2, LrcForm::Binary, out), 1u);
  EXPECT_EQ(out[0], 0x01);
  // The running XOR is 0x40, 0x41, 0x45, 0x45, 0x4F, 0x58, so the digits are '5' and '8', high
  // digit first.
  const BYTE bytes[] = {0x40, 0x01, 0x04, 0x00, 0x0A, 0x17};
  EXPECT_EQ(ComputeLrc(bytes, sizeof bytes, LrcForm::Hex, out), 2u);
  EXPECT_EQ(out[0], '5');
  EXPECT_EQ(out[1], '8');
  // Without an output buffer the call returns the check value itself, and an empty range leaves it
  // at 0.
  EXPECT_EQ(ComputeLrc(bytes, 0), 0);
}

struct MessageCase {
  const char* what;
  KoyoDeviceParameters device;
  KoyoBlockRange block;
  bool write;
  // Empty for a request too long to spell out; the test then looks at the count bytes and the size
  // instead.
  Bytes message;
  // Index of the first data byte in the message. It is compared for writes only, so reads carry 0.
  std::size_t dataOffset;
};

TEST(KoyoRequestTest, MessagesOfEveryLayout) {
  // Ten words from element 1024 give address 0401, which is 0x0400 + 1, and byte count 0014, since
  // 10 * 2 = 20 = 0x14. Inputs 14..17 cross from one 16-bit word into the next, so two words are
  // read. In a DirectNET write the data follows SOH, 14 characters and ETB, hence offset 16, and
  // the message has no check byte. K-sequence data stands before ETB, at 8 after a one-byte word
  // count or 9 after a two-byte bit count, and the check byte covers it.
  const MessageCase cases[] = {
      // DirectNET reads.
      {"inputs 0..7, CPU 2", Device(2, 0), Block(0, 0, 8), false, DirectNetHeader("01014101000200"), 0},
      {"ten data words from V2000, CPU 2", Device(2, 0), Block(3, 1024, 10), false,
       DirectNetHeader("01010401001400"), 0},
      {"inputs 14..17: two words", Device(2, 0), Block(0, 14, 4), false, DirectNetHeader("01014101000400"),
       0},
      {"station 0x1F", Device(2, 0, 0x1F), Block(6, 0, 1), false, DirectNetHeader("1F010001000200"), 0},
      {"CPU 9 I/O points 8..15: bytes from the even byte", Device(9, 0), Block(0, 8, 8), false,
       DirectNetHeader("01030001000200"), 0},
      {"CPU 9 data registers 257..259: register pairs", Device(9, 0), Block(3, 257, 3), false,
       DirectNetHeader("01010041000400"), 0},
      {"CPU 10 system registers", Device(10, 0), Block(10, 380, 1), false, DirectNetHeader("0101007F000200"),
       0},
      {"CPU 9 timer values", Device(9, 0), Block(6, 384, 2), false, DirectNetHeader("01010001000400"), 0},
      // K-sequence reads.
      {"K ten data words from V2000", Device(2, 1), Block(3, 1024, 10), false,
       WithLrc(Cat({SOH, "01", 0x40, 0x01, 0x04, 0x00, 0x0A, ETB}), 1, 7), 0},
      {"K inputs 0..7: one word", Device(2, 1), Block(0, 0, 8), false,
       WithLrc(Cat({SOH, "01", 0x40, 0x01, 0x41, 0x00, 0x01, ETB}), 1, 7), 0},
      // DirectNET writes.
      {"control relay 5", Device(2, 0), Block(2, 5, 1), true, Cat({SOH, "018100050001", "10", ETB, 0}), 16},
      {"two data words at V2000", Device(2, 0), Block(3, 1024, 2), true,
       Cat({SOH, "018104010004", "00", ETB, 0, 0, 0, 0}), 16},
      {"CPU 9 timer status: marker 1", Device(9, 0), Block(5, 386, 2), true,
       Cat({SOH, "018301820002", "11", ETB, 0, 0}), 16},
      {"CPU 10 control relays: marker 2", Device(10, 0), Block(2, 112, 1), true,
       Cat({SOH, "018300700001", "12", ETB, 0}), 16},
      {"CPU 9 counter values", Device(9, 0), Block(8, 400, 1), true,
       Cat({SOH, "018100110002", "00", ETB, 0, 0}), 16},
      {"CPU 9 data registers: the word layout", Device(9, 0), Block(3, 258, 2), true,
       Cat({SOH, "018100420004", "00", ETB, 0, 0, 0, 0}), 16},
      // K-sequence writes.
      {"K control relay 5", Device(2, 1), Block(2, 5, 1), true,
       WithLrc(Cat({SOH, "01", 0x47, 0x01, 0x00, 0x05, 0x01, 0x00, 0, ETB}), 1, 9), 9},
      {"K 300 bits: count low byte first", Device(8, 1), Block(2, 0, 300), true, Bytes(), 9},
      {"K two data words at V2000", Device(2, 1), Block(3, 1024, 2), true,
       WithLrc(Cat({SOH, "01", 0x46, 0x01, 0x04, 0x00, 0x02, 0, 0, 0, 0, ETB}), 1, 11), 8},
  };
  for (const MessageCase& c : cases) {
    SCOPED_TRACE(c.what);
    KoyoRequest request;
    const HRESULT hr = c.write ? BuildWriteRequest(c.block, c.device, &request)
                               : BuildReadRequest(c.block, c.device, &request);
    // ASSERT leaves the whole test, so the cases after a refused one do not run; the trace names
    // the case that stopped it.
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(request.isWrite, c.write);
    if (c.write) {
      EXPECT_EQ(request.dataOffset, c.dataOffset);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(HexDump(request.message), HexDump(c.message));
    } else {
      // The size is asserted before bytes 7 and 8 are indexed. 300 is 0x012C, so they hold 0x2C
      // and 0x01. A bit takes one data byte, so the total is 9 + 300, plus ETB and the check byte.
      ASSERT_GE(request.message.size(), 9u);
      EXPECT_EQ(request.message[7], 300 & 0xFF);
      EXPECT_EQ(request.message[8], 300 >> 8);
      EXPECT_EQ(request.message.size(), 9u + 300 + 2);
    }
  }
}

TEST(KoyoRequestTest, RefusedBlocks) {
  struct Refused {
    const char* what;
    KoyoDeviceParameters device;
    KoyoBlockRange block;
    bool write;
    HRESULT result;
  };
  // E_FAIL stands for a CPU, area or address that cannot serve the operation, E_INVALIDARG for an
  // unknown protocol or a count out of range.
  const Refused cases[] = {
      {"write special relays", Device(2, 0), Block(4, 0, 1), true, E_FAIL},
      {"write system words", Device(2, 1), Block(10, 3984, 1), true, E_FAIL},
      {"area 13", Device(2, 0), Block(13, 0, 1), false, E_FAIL},
      {"address outside the map", Device(2, 0), Block(3, 0, 1), false, E_FAIL},
      {"remote inputs on CPU 9", Device(9, 0), Block(11, 0, 1), false, E_FAIL},
      {"remote inputs on CPU 2", Device(2, 0), Block(11, 0, 1), false, E_FAIL},
      {"CPU type 11", Device(11, 0), Block(3, 1024, 1), false, E_FAIL},
      {"protocol 2", Device(2, 2), Block(3, 1024, 1), false, E_INVALIDARG},
      {"no elements", Device(2, 0), Block(3, 1024, 0), false, E_INVALIDARG},
      {"125 words", Device(2, 0), Block(3, 1024, 125), false, E_INVALIDARG},
      {"1025 bits", Device(8, 0), Block(2, 0, 1025), false, E_INVALIDARG},
      {"481 bits written", Device(8, 0), Block(2, 0, 481), true, E_INVALIDARG},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    KoyoRequest request;
    // A marker byte: a builder that clears or partly fills the message before it refuses would
    // disturb it.
    request.message = {0xAA};
    const HRESULT hr = c.write ? BuildWriteRequest(c.block, c.device, &request)
                               : BuildReadRequest(c.block, c.device, &request);
    EXPECT_EQ(hr, c.result);
    EXPECT_EQ(request.message, Bytes({0xAA})) << "a refused request leaves the output alone";
  }
  KoyoRequest request;
  // Counts just inside the limits pass: 124 words against the refused 125, and 1024 bits against
  // the refused 1025.
  EXPECT_EQ(BuildReadRequest(Block(3, 1024, 124), Device(2, 0), &request), S_OK);
  EXPECT_EQ(BuildReadRequest(Block(2, 0, 1024), Device(8, 1), &request), S_OK);
}

// The counts follow the words or bytes touched, not just the number of bits: bits 15 and 16 lie in
// words 0 and 1. Byte counts start at an even byte and come out even, so bits 16..32 touch bytes
// 2, 3 and 4 and count as 4.
TEST(KoyoRequestTest, BitHoldingCounts) {
  EXPECT_EQ(KoyoWordsHoldingBits(0, 8), 1);
  EXPECT_EQ(KoyoWordsHoldingBits(15, 2), 2);
  EXPECT_EQ(KoyoWordsHoldingBits(16, 16), 1);
  EXPECT_EQ(KoyoBytesHoldingBits(0, 8), 2);   // one byte, rounded up to a pair
  EXPECT_EQ(KoyoBytesHoldingBits(8, 8), 2);   // odd byte: starts one byte earlier
  EXPECT_EQ(KoyoBytesHoldingBits(15, 2), 4);  // bytes 1 and 2, from byte 0
  EXPECT_EQ(KoyoBytesHoldingBits(16, 17), 4);
}

}  // namespace

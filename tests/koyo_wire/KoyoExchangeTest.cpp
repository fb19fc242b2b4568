// Koyo exchanges against a scripted station on a pseudo-terminal: exact bytes both ways, bit writes
// as read-modify-write, noise, and every way an exchange fails.
#include <gtest/gtest.h>

#include <cstdio>

#include "server/koyo/KoyoBlockData.h"
#include "server/koyo/KoyoProtocol.h"
#include "server/serial/CSerialPort.h"
#include "tests/koyo_wire/KoyoWireBytes.h"
#include "tests/serial/TraceCapture.h"

namespace {

using Steps = std::vector<ScriptedPeer::Step>;

// The middle byte is the station address plus 0x20, so station 1, set in SetUp, gives 0x21. By the
// same rule the letter 'N' (0x4E) is the address byte of station 46.
const Bytes kDirectNetEnquiry = {'N', 0x21, ENQ};
const Bytes kDirectNetAnswer = {'N', 0x21, ACK};
const Bytes kKSequenceEnquiry = {'K', 0x21, ENQ};
const Bytes kKSequenceAnswer = {'K', 0x21, ACK};

// Counts upward from first, wrapping past 0xFF. Consecutive values make a swapped or shifted byte
// show up: Sequence(20) runs from 0x10 to 0x23, so word 0, low byte first, is 0x1110 and word 9 is
// 0x2322.
Bytes Sequence(std::size_t count, std::uint8_t first = 0x10) {
  Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

class KoyoExchangeTest : public testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so the tests may rely on an open port.
  void SetUp() override {
    TraceCapture::Path();
    ASSERT_TRUE(pty.Ok());
    port = MakeCom<CSerialPort>();
    ASSERT_EQ(port->OpenDevice(pty.SlavePath()), S_OK);
    // The scripts spell out this station and CPU type in their address bytes and headers, so a
    // change here breaks their expected bytes.
    device.StationAddress = 1;
    device.KoyoCpuType = 2;
    device.ReadTimeout = 3000;  // generous: the scripted station answers at once
    device.WriteTimeout = 3000;
  }

  // The request is built from device as it stands at the call, so a test must set Protocol and
  // KoyoCpuType first. The checks are EXPECT because ASSERT cannot be used in a function that
  // returns a value.
  KoyoRequest Read(DWORD area, WORD element, WORD count) {
    KoyoRequest request;
    EXPECT_EQ(BuildReadRequest({area, element, count}, device, &request), S_OK);
    return request;
  }

  // Takes one DWORD per bit; the vector's size is the block's count. The request has to be built
  // before the values can be placed in it.
  KoyoRequest WriteBits(DWORD area, WORD element, const std::vector<DWORD>& bits) {
    KoyoRequest request;
    const WORD count = static_cast<WORD>(bits.size());
    EXPECT_EQ(BuildWriteRequest({area, element, count}, device, &request), S_OK);
    EXPECT_EQ(PlaceBlockBits(request, element, count, bits.data()), S_OK);
    return request;
  }

  KoyoRequest WriteWords(DWORD area, WORD element, const std::vector<WORD>& words) {
    KoyoRequest request;
    const WORD count = static_cast<WORD>(words.size());
    EXPECT_EQ(BuildWriteRequest({area, element, count}, device, &request), S_OK);
    EXPECT_EQ(PlaceBlockWords(request, element, count, words.data()), S_OK);
    return request;
  }

  // Runs one exchange against the script; returns Transact's result. A successful exchange counts
  // exactly the bytes the script expects and answers (noise included: it crossed the line); a
  // failed one may leave some of the answer unread.
  int Run(const KoyoRequest& request, Steps steps) {
    // The totals are taken before the steps are moved into the peer. What the peer expects is what
    // the driver sends, and what it answers is what the driver receives.
    KoyoExchangeBytes scripted;
    for (const ScriptedPeer::Step& step : steps)
      (step.expect ? scripted.sent : scripted.received) += step.bytes.size();
    ScriptedPeer peer(pty, std::move(steps));
    KoyoExchangeBytes counted;
    // reply and errorCode are fixture members, so a test inspects them after Run returns.
    const int result = Transact(*port, device, request, &reply, &errorCode, &counted);
    const std::string problem = peer.Finish();
    EXPECT_EQ(problem, "");
    // Exact counts hold only if the script was played to its end and the exchange succeeded;
    // otherwise the script's totals are upper bounds.
    if (problem.empty() && result == kExchangeSucceeded) {
      EXPECT_EQ(counted.sent, scripted.sent) << "bytes sent";
      EXPECT_EQ(counted.received, scripted.received) << "bytes received";
    } else {
      EXPECT_LE(counted.sent, scripted.sent) << "bytes sent";
      EXPECT_LE(counted.received, scripted.received) << "bytes received";
    }
    return result;
  }

  // The failure test looks for each text directly after at most 18 characters of the port path.
  // substr returns a shorter path whole.
  std::string TraceName() const { return pty.SlavePath().substr(0, 18); }

  // Declared before port, so it is destroyed after it and the terminal outlives the port opened on
  // it.
  PtyPair pty;
  ComPtr<CSerialPort> port;
  KoyoDeviceParameters device;
  std::vector<BYTE> reply;
  // Starts at a value no test expects, so a 0 seen after the first exchange was written by
  // Transact.
  DWORD errorCode = 0xFFFF;
};

// In the header, 0401 is hexadecimal for 1025, the reference address of element 1024, and 14 is
// hexadecimal for 20, the bytes in ten words. After the data the driver acknowledges, waits for
// the station's EOT and answers with its own.
TEST_F(KoyoExchangeTest, DirectNetReadOfTenDataWords) {
  const Bytes data = Sequence(20);
  const int result = Run(Read(3, 1024, 10), {
                                                Expect(kDirectNetEnquiry),
                                                Answer(kDirectNetAnswer),
                                                Expect(DirectNetHeader("01010401001400")),
                                                Answer(Cat({ACK, DirectNetData(data)})),
                                                Expect({ACK}),
                                                Answer({EOT}),
                                                Expect({EOT}),
                                            });
  ASSERT_EQ(result, kExchangeSucceeded);
  EXPECT_EQ(errorCode, 0u);
  // The DirectNET reply is handed on still framed, which is why ExtractBlockWords needs the device
  // to know what it is unpacking.
  EXPECT_EQ(reply, DirectNetData(data));
  WORD words[10] = {};
  ASSERT_EQ(ExtractBlockWords(device, {3, 1024, 10}, reply, 1024, 10, words), S_OK);
  EXPECT_EQ(words[0], 0x1110);
  EXPECT_EQ(words[9], 0x2322);
}

// Here the request carries the element itself, 0x0400 = 1024, not the reference address one
// higher, and counts words (0x0A) where DirectNET counts bytes. The station's data follows its
// ACK, and the closing ACK and EOTs are the same as in DirectNET.
TEST_F(KoyoExchangeTest, KSequenceReadOfTenDataWords) {
  device.Protocol = kProtocolKSequence;
  const Bytes data = Sequence(20);
  const int result = Run(Read(3, 1024, 10), {
                                                Expect(kKSequenceEnquiry),
                                                Answer(kKSequenceAnswer),
                                                Expect(KSequenceRequest({0x40, 0x01, 0x04, 0x00, 0x0A})),
                                                Answer(Cat({ACK, KSequenceReply(data)})),
                                                Expect({ACK}),
                                                Answer({EOT}),
                                                Expect({EOT}),
                                            });
  ASSERT_EQ(result, kExchangeSucceeded);
  EXPECT_EQ(reply, data) << "a data reply is handed on without its header";
  WORD words[10] = {};
  ASSERT_EQ(ExtractBlockWords(device, {3, 1024, 10}, reply, 1024, 10, words), S_OK);
  // Word 1 is made of bytes 2 and 3, 0x12 and 0x13, low byte first.
  EXPECT_EQ(words[1], 0x1312);
}

TEST_F(KoyoExchangeTest, NoiseBeforeEveryAwaitedByteIsSkipped) {
  // The noise must contain none of the bytes the driver waits for, or it would be taken for the
  // answer. It does contain 0x15, the ASCII NAK, which is skipped like the rest.
  const Bytes noise = {0x00, 0x7F, 0xFF, 0x15};
  const Bytes data = Sequence(2);
  // Eight bits are asked for, but the header requests two bytes: bits are fetched by whole words.
  const int result = Run(Read(0, 0, 8), {
                                            Expect(kDirectNetEnquiry),
                                            Answer(Cat({noise, kDirectNetAnswer})),
                                            Expect(DirectNetHeader("01014101000200")),
                                            Answer(Cat({noise, ACK, noise, DirectNetData(data)})),
                                            Expect({ACK}),
                                            Answer(Cat({noise, EOT})),
                                            Expect({EOT}),
                                        });
  ASSERT_EQ(result, kExchangeSucceeded);
  EXPECT_EQ(reply, DirectNetData(data));
}

// Stray bytes before the enquiry's answer, the enquiry letter among them, and an answer that
// leaves the address out, are still taken as this station's answer.
TEST_F(KoyoExchangeTest, EnquiryAnswersAfterStrayLettersAreTaken) {
  const Bytes data = Sequence(2);
  // The second answer has 'N' followed directly by ACK, with no address between them. The third
  // starts with the driver's own enquiry coming back; its ENQ in the place of the ACK must not end
  // the wait. Run's exact byte count also shows that each answer was consumed to its end before
  // the next case uses the port.
  const Bytes answers[] = {{'N', 'N', 0x21, ACK}, {0x21, 'N', ACK}, {'N', 0x21, ENQ, 'N', 0x21, ACK}};
  for (const Bytes& answer : answers) {
    SCOPED_TRACE(testing::PrintToString(answer));
    EXPECT_EQ(Run(Read(0, 0, 8), {Expect(kDirectNetEnquiry), Answer(answer), Expect(DirectNetHeader("01014101000200")),
                                  Answer(Cat({ACK, DirectNetData(data)})), Expect({ACK}), Answer({EOT}), Expect({EOT})}),
              kExchangeSucceeded);
  }
}

// The data goes out in a frame of its own after the station has accepted the header. Unlike a
// read, the write ends with the driver's EOT as soon as the data is acknowledged, without waiting
// for one from the station. Words travel low byte first, so 0x1234 is sent as 34 12.
TEST_F(KoyoExchangeTest, DirectNetWordWrite) {
  const int result =
      Run(WriteWords(3, 1024, {0x1234, 0xABCD}), {
                                                     Expect(kDirectNetEnquiry),
                                                     Answer(kDirectNetAnswer),
                                                     Expect(DirectNetHeader("01810401000400")),
                                                     Answer({ACK}),
                                                     Expect(DirectNetData({0x34, 0x12, 0xCD, 0xAB})),
                                                     Answer({ACK}),
                                                     Expect({EOT}),
                                                 });
  ASSERT_EQ(result, kExchangeSucceeded);
  EXPECT_EQ(reply, Bytes({ACK}));
}

// The values travel inside the request, after the word count 0x02, so there is no separate data
// frame. The station confirms with a reply that holds no data, and the exchange closes as a read
// does.
TEST_F(KoyoExchangeTest, KSequenceWordWrite) {
  device.Protocol = kProtocolKSequence;
  const int result = Run(WriteWords(3, 1024, {0x1234, 0xABCD}),
                         {
                             Expect(kKSequenceEnquiry),
                             Answer(kKSequenceAnswer),
                             Expect(KSequenceRequest({0x46, 0x01, 0x04, 0x00, 0x02, 0x34, 0x12, 0xCD, 0xAB})),
                             Answer(Cat({ACK, KSequenceReply({})})),
                             Expect({ACK}),
                             Answer({EOT}),
                             Expect({EOT}),
                         });
  EXPECT_EQ(result, kExchangeSucceeded);
}

// Both headers of a case name the same reference address and byte count, so before and after have
// the same length.
struct BitWriteCase {
  const char* what;
  WORD cpu;
  DWORD area;
  WORD element;
  std::vector<DWORD> bits;
  const char* readHeader;  // characters between SOH and ETB
  const char* writeHeader;
  Bytes before;  // the bytes the station holds
  Bytes after;   // the bytes it must receive back
};

TEST_F(KoyoExchangeTest, DirectNetBitWritesChangeOnlyTheirBits) {
  // Relay 5 is bit 5 of the first byte: 0xC3 | 0x20 = 0xE3 when set, 0xFF & 0xDF = 0xDF when
  // cleared. Relay 15 is bit 7 of byte 1 and relay 16 is bit 0 of byte 2, so that pair needs four
  // bytes. In the last case, setting bit 0 of 0xFE and clearing bit 1 gives 0xFD.
  const BitWriteCase cases[] = {
      {"set control relay 5", 2, 2, 5, {1}, "01014181000201", "01814181000200", {0xC3, 0x5A}, {0xE3, 0x5A}},
      {"clear control relay 5", 2, 2, 5, {0}, "01014181000201", "01814181000200", {0xFF, 0xFF}, {0xDF, 0xFF}},
      {"relays 15 and 16 span two words",
       2,
       2,
       15,
       {1, 1},
       "01014181000401",
       "01814181000400",
       {0x00, 0x00, 0x00, 0x00},
       {0x00, 0x80, 0x01, 0x00}},
      {"outputs 13: high byte",
       2,
       1,
       13,
       {1},
       "01014141000201",
       "01814141000200",
       {0x00, 0x00},
       {0x00, 0x20}},
      // Register CPU: relays 120 and 121 lie in the odd byte of register pair 15.
      {"CPU 9 relays by byte",
       9,
       2,
       120,
       {1, 0},
       "0103000F000201",
       "0183000F000200",
       {0x00, 0xFE},
       {0x00, 0xFD}},
  };
  for (const BitWriteCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Must precede WriteBits, which picks the memory code and address by CPU type.
    device.KoyoCpuType = c.cpu;
    const KoyoRequest request = WriteBits(c.area, c.element, c.bits);
    // The read is closed with EOT in both directions before a second enquiry opens the write. The
    // bytes sent back depend on the ones just read, so the two halves cannot be reordered.
    const int result = Run(request, {
                                        Expect(kDirectNetEnquiry),
                                        Answer(kDirectNetAnswer),
                                        Expect(DirectNetHeader(c.readHeader)),
                                        Answer(Cat({ACK, DirectNetData(c.before)})),
                                        Expect({ACK}),
                                        Answer({EOT}),
                                        Expect({EOT}),
                                        Expect(kDirectNetEnquiry),
                                        Answer(kDirectNetAnswer),
                                        Expect(DirectNetHeader(c.writeHeader)),
                                        Answer({ACK}),
                                        Expect(DirectNetData(c.after)),
                                        Answer({ACK}),
                                        Expect({EOT}),
                                    });
    EXPECT_EQ(result, kExchangeSucceeded);
  }
}

// Both requests address 0x4180 = 16768, the base of the control relays, because relay 5 lies in
// their first word. The neighbouring byte 0x5A must come back unchanged.
TEST_F(KoyoExchangeTest, KSequenceBitWriteReadsModifiesAndWritesTheWord) {
  device.Protocol = kProtocolKSequence;
  const int result =
      Run(WriteBits(2, 5, {1}), {
                                    Expect(kKSequenceEnquiry),
                                    Answer(kKSequenceAnswer),
                                    Expect(KSequenceRequest({0x40, 0x01, 0x41, 0x80, 0x01})),
                                    Answer(Cat({ACK, KSequenceReply({0xC3, 0x5A})})),
                                    Expect({ACK}),
                                    Answer({EOT}),
                                    Expect({EOT}),
                                    Expect(kKSequenceEnquiry),
                                    Answer(kKSequenceAnswer),
                                    Expect(KSequenceRequest({0x46, 0x01, 0x41, 0x80, 0x01, 0xE3, 0x5A})),
                                    Answer(Cat({ACK, KSequenceReply({})})),
                                    Expect({ACK}),
                                    Answer({EOT}),
                                    Expect({EOT}),
                                });
  EXPECT_EQ(result, kExchangeSucceeded);
}

struct FailureCase {
  const char* what;
  WORD protocol;
  Steps steps;
  // Each text must appear in the trace; their order is not checked.
  std::vector<std::string> traced;  // texts after the port name
};

// The check byte is the last byte of both frame kinds, and inverting it always gives a different
// value. The frame is a copy, so the caller's stays intact; it must not be empty.
Bytes Corrupt(Bytes frame) {
  frame.back() ^= 0xFF;
  return frame;
}

TEST_F(KoyoExchangeTest, FailuresEndTheExchangeWithTheirTraceAndNoReply) {
  const Bytes data = Sequence(20);
  const Bytes badDirectNet = Corrupt(DirectNetData(data));
  const Bytes badKSequence = Corrupt(KSequenceReply(data));
  char directNetLrc[64];
  // The trace gives the check byte computed from the data, then the one received. Lrc's last
  // argument is an inclusive index: 0 to 19 covers the 20 data bytes. In the K-sequence frame
  // below, 1 to size - 3 leaves out the first byte, the ETX and the check byte.
  std::snprintf(directNetLrc, sizeof directNetLrc, " LRC error code=%02X %02X", Lrc(data, 0, 19),
                badDirectNet.back());
  char kSequenceLrc[64];
  std::snprintf(kSequenceLrc, sizeof kSequenceLrc, " LRC error code=%02X %02X",
                Lrc(badKSequence, 1, badKSequence.size() - 3), badKSequence.back());
  const Bytes header = DirectNetHeader("01010401001400");
  const Bytes kRequest = KSequenceRequest({0x40, 0x01, 0x04, 0x00, 0x0A});
  // The check byte does not cover the ETX: a changed ETX leaves it right.
  Bytes noEtxDirectNet = DirectNetData(data);
  // 0x13, and 0x83 below, differ from ETX (0x03) in a single bit. Length and check byte stay
  // right, so the terminator alone makes the reply bad.
  noEtxDirectNet[noEtxDirectNet.size() - 2] = 0x13;
  Bytes noEtxKSequence = KSequenceReply(data);
  noEtxKSequence[noEtxKSequence.size() - 2] = 0x83;

  // The trace text tells the stage: a failure before the enquiry is answered gives "send error", a
  // later one "recv error". A reply of full length with a bad ETX or check byte is still
  // acknowledged and closed with EOT both ways, while a missing, short or overlong one gets no
  // ACK.
  const FailureCase cases[] = {
      {"silent station", kProtocolDirectNet, {Expect(kDirectNetEnquiry)}, {" send error"}},
      {"another station answers",
       kProtocolDirectNet,
       {Expect(kDirectNetEnquiry), Answer({'N', 0x22, ACK})},
       {" send error"}},
      // The letter is the address byte of station 46 ('N') and 43 ('K').
      {"station 46 answers", kProtocolDirectNet, {Expect(kDirectNetEnquiry), Answer({'N', 'N', ACK})}, {" send error"}},
      {"K station 43 answers", kProtocolKSequence, {Expect(kKSequenceEnquiry), Answer({'K', 'K', ACK})}, {" send error"}},
      {"data block with its ETX changed",
       kProtocolDirectNet,
       {Expect(kDirectNetEnquiry), Answer(kDirectNetAnswer), Expect(header), Answer(Cat({ACK, noEtxDirectNet})),
        Expect({ACK}), Answer({EOT}), Expect({EOT})},
       {" recv error"}},
      {"K reply with its ETX changed",
       kProtocolKSequence,
       {Expect(kKSequenceEnquiry), Answer(kKSequenceAnswer), Expect(kRequest), Answer(Cat({ACK, noEtxKSequence})),
        Expect({ACK}), Answer({EOT}), Expect({EOT})},
       {" recv error"}},
      {"endless garbage",
       kProtocolDirectNet,
       {Expect(kDirectNetEnquiry), Answer(Bytes(700, 0x00))},
       {" send error"}},
      {"no reply to the header",
       kProtocolDirectNet,
       {Expect(kDirectNetEnquiry), Answer(kDirectNetAnswer), Expect(header)},
       {" recv error"}},
      {"short data block",
       kProtocolDirectNet,
       {Expect(kDirectNetEnquiry), Answer(kDirectNetAnswer), Expect(header),
        Answer(Cat({ACK, STX, Bytes(data.begin(), data.begin() + 5)}))},
       {" recv error"}},
      {"wrong check byte",
       kProtocolDirectNet,
       {Expect(kDirectNetEnquiry), Answer(kDirectNetAnswer), Expect(header), Answer(Cat({ACK, badDirectNet})),
        Expect({ACK}), Answer({EOT}), Expect({EOT})},
       {directNetLrc, " recv error"}},
      {"K silent station", kProtocolKSequence, {Expect(kKSequenceEnquiry)}, {" send error"}},
      {"K wrong check byte",
       kProtocolKSequence,
       {Expect(kKSequenceEnquiry), Answer(kKSequenceAnswer), Expect(kRequest),
        Answer(Cat({ACK, badKSequence})), Expect({ACK}), Answer({EOT}), Expect({EOT})},
       {kSequenceLrc, " recv error"}},
      // A well-formed reply of 511 bytes (one more than a reply may hold), even with its EOT ready.
      {"K length past 510 bytes",
       kProtocolKSequence,
       {Expect(kKSequenceEnquiry), Answer(kKSequenceAnswer), Expect(kRequest),
        Answer(Cat({ACK, KSequenceReply(Bytes(503, 0x11)), EOT}))},
       {" recv error"}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    device.Protocol = c.protocol;
    // Several cases end only when the time-out runs out, so the fixture's generous value would
    // make the test slow.
    device.ReadTimeout = 300;
    TraceCapture trace;
    // Run takes the steps by value and moves them on, so the const case is copied here.
    EXPECT_EQ(Run(Read(3, 1024, 10), c.steps), kExchangeFailed);
    EXPECT_TRUE(reply.empty());
    // A time-out or a bad reply is not a port error, so the result is the only sign of failure
    // besides the trace.
    EXPECT_EQ(errorCode, 0u) << "no port call failed";
    const std::string text = trace.NewText();
    for (const std::string& expected : c.traced) {
      EXPECT_NE(text.find(TraceName() + expected), std::string::npos) << "trace was: " << text;
    }
  }
}

// Transact is called directly because a closed port leaves nothing to script. The byte counter is
// left out, which the signature allows.
TEST_F(KoyoExchangeTest, PortErrorIsTheExchangeErrorCode) {
  ASSERT_EQ(port->Close(), S_OK);
  TraceCapture trace;
  const KoyoRequest request = Read(3, 1024, 1);
  EXPECT_EQ(Transact(*port, device, request, &reply, &errorCode), kExchangeFailed);
  EXPECT_EQ(errorCode, DWORD(ERROR_INVALID_HANDLE));
  EXPECT_NE(trace.NewText().find(" send error"), std::string::npos);
}

TEST_F(KoyoExchangeTest, UnknownProtocolAndForeignMessagesFailWithoutSending) {
  KoyoRequest request = Read(3, 1024, 1);
  // Changed after the request was built, so the message is valid and the protocol number alone is
  // refused.
  device.Protocol = 7;
  EXPECT_EQ(Transact(*port, device, request, &reply, &errorCode), kExchangeFailed);
  // Restored so that in the next two calls the message is the only thing wrong.
  device.Protocol = kProtocolDirectNet;
  request.message.resize(5);  // too short to be a DirectNET request
  EXPECT_EQ(Transact(*port, device, request, &reply, &errorCode), kExchangeFailed);
  request.message.clear();
  EXPECT_EQ(Transact(*port, device, request, &reply, &errorCode), kExchangeFailed);
  EXPECT_EQ(pty.Read(1, 200), Bytes()) << "nothing went on the line";
}

}  // namespace

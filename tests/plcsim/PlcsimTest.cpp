// plcsim against the protocol description: exact exchanges, refusals, faults, commands, command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <algorithm>
#include <random>
#include <set>

#include "PlcsimProcess.h"

namespace plcsim_test {
namespace {

// Checks plcsim from outside, as a master on the serial line and as an operator on its standard
// input. Most tests call Launch, set memory with text commands over the pipe, exchange frames
// through the pseudo-terminal, then compare the bytes, the memory and the counters. The fixture's
// helpers play whole exchanges, strict ones that check the slave's bytes and a tolerant one for
// disturbed lines. Tests that expect plcsim to fail, or that need several runs, start the process
// themselves and bypass Launch. TearDown then checks that a launched plcsim ends cleanly and takes
// its link with it.
bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Gives each test its own directory, link path, process and client. running_ tells TearDown
// whether an orderly shutdown is to be expected; tests that use sim_.Start directly leave it
// false.
class PlcsimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir();
    ASSERT_FALSE(dir_.empty());
    link_ = dir_ + "/plc";
  }

  void TearDown() override {
    if (running_) {
      // SIGTERM must lead to exit code 0, so every test that used Launch also checks the orderly
      // shutdown.
      EXPECT_EQ(sim_.Terminate(), 0) << sim_.ErrorOutput();
      // Has to come before RemoveTree, which would delete a forgotten link and hide the failure.
      EXPECT_FALSE(PathExists(link_)) << "the link outlived plcsim";
    }
    RemoveTree(dir_);
  }

  void Launch(const std::vector<std::string>& extra = {}, bool closedStdin = false) {
    std::vector<std::string> args = {"--pty", link_};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(sim_.Start(args, closedStdin));
    // Set before the wait for "ready", so TearDown also ends a plcsim that started but never
    // became ready.
    running_ = true;
    ASSERT_TRUE(sim_.WaitReady()) << sim_.ErrorOutput();
    // The link is opened straight after "ready", so plcsim must have created it before printing
    // that line.
    ASSERT_TRUE(client_.Open(link_));
  }

  void ExpectOk(const std::string& command) { EXPECT_EQ(sim_.Command(command), "ok") << command; }

  // The slave repeats the letter and the station byte and adds ACK: for 'N' and station 1 that is
  // 'N', 0x21, ACK.
  void ExpectEnquiryAnswered(char letter, int station) {
    client_.Send(Enquiry(letter, station));
    EXPECT_EQ(client_.Receive(3),
              (Bytes{static_cast<uint8_t>(letter), static_cast<uint8_t>(station + 0x20), ACK}));
  }

  // A DirectNET read, every byte of the slave's side checked; returns the data.
  Bytes DirectNetRead(const Bytes& header) {
    // Characters 9 to 12 of the header are the byte count in hexadecimal: "0014" gives 20.
    const size_t count = std::stoul(std::string(header.begin() + 9, header.begin() + 13), nullptr, 16);
    ExpectEnquiryAnswered('N', std::stoi(std::string(header.begin() + 1, header.begin() + 3), nullptr, 16));
    client_.Send(header);
    // The four extra bytes are ACK, STX, ETX and the check byte, so 20 data bytes make a reply of
    // 24.
    const Bytes reply = client_.Receive(count + 4);
    EXPECT_EQ(reply.size(), count + 4);
    // ASSERT macros can't be used in a function that returns a value, so a short reply is left
    // here before the indexing below goes past its end.
    if (reply.size() != count + 4) return {};
    EXPECT_EQ(reply[0], ACK);
    EXPECT_EQ(reply[1], STX);
    EXPECT_EQ(reply[count + 2], ETX);
    const Bytes data(reply.begin() + 2, reply.begin() + 2 + count);
    EXPECT_EQ(reply[count + 3], Xor(data, 0, data.size())) << "check byte of the data";
    // Closing order: the master acknowledges the data, the slave sends EOT, and the master's own
    // EOT frees the line for the next enquiry.
    client_.Send({ACK});
    EXPECT_EQ(client_.Receive(1), Bytes{EOT});
    client_.Send({EOT});
    return data;
  }

  // A K-sequence exchange checked by the rules the master applies; returns the reply's data.
  Bytes KSequenceExchange(int station, const Bytes& request, uint8_t answerCode) {
    ExpectEnquiryAnswered('K', station);
    client_.Send(request);
    EXPECT_EQ(client_.Receive(1), Bytes{ACK});
    // STX and the two length bytes come first, because only they tell how much more to read.
    Bytes frame = client_.Receive(3);
    EXPECT_EQ(frame.size(), 3u);
    if (frame.size() != 3) return {};
    EXPECT_EQ(frame[0], STX);
    // The length is sent low byte first and counts from the answer code to the last data byte. Two
    // words read give 07 00: code, two more bytes and four of data. ETX and the check byte come on
    // top, for 12 bytes in all.
    const size_t length = frame[1] | (frame[2] << 8);
    frame = Concat(frame, client_.Receive(length + 2));
    EXPECT_EQ(frame.size(), length + 5);
    if (frame.size() != length + 5) return {};
    EXPECT_EQ(frame[3], answerCode);
    EXPECT_EQ(frame[length + 3], ETX);
    // The check covers the length bytes through the last data byte, without STX and ETX.
    EXPECT_EQ(frame[length + 4], Xor(frame, 1, length + 3)) << "check byte of the frame";
    client_.Send({ACK});
    EXPECT_EQ(client_.Receive(1), Bytes{EOT});
    client_.Send({EOT});
    // Data starts after STX, the length, the code and two more bytes. With length 7 it is bytes 6
    // to 9; with length 3, as after a write, it is empty.
    return Bytes(frame.begin() + 6, frame.begin() + length + 3);
  }

  // The slave acknowledges twice, once for the header and once for the data frame, and the
  // master's EOT ends the exchange without an answer. The header's byte count has to equal
  // data.size().
  void DirectNetWrite(const Bytes& header, const Bytes& data) {
    ExpectEnquiryAnswered('N', std::stoi(std::string(header.begin() + 1, header.begin() + 3), nullptr, 16));
    client_.Send(header);
    EXPECT_EQ(client_.Receive(1), Bytes{ACK}) << "header accepted";
    client_.Send(DataFrame(data));
    EXPECT_EQ(client_.Receive(1), Bytes{ACK}) << "data accepted";
    client_.Send({EOT});
  }

  // A DirectNET read the way a master copes with a disturbed line: bytes before the awaited one are skipped.
  std::optional<Bytes> TolerantDirectNetRead(const Bytes& header, bool* checkByteGood = nullptr) {
    const size_t count = std::stoul(std::string(header.begin() + 9, header.begin() + 13), nullptr, 16);
    // Drops leftovers of earlier exchanges, which could otherwise be mistaken for the answers
    // awaited below.
    client_.DiscardInput();
    client_.Send(Enquiry('N', std::stoi(std::string(header.begin() + 1, header.begin() + 3), nullptr, 16)));
    // Waiting for ACK skips the station byte, so which station answered is not checked here.
    if (!client_.WaitFor('N') || !client_.WaitFor(ACK)) return std::nullopt;
    client_.Send(header);
    if (!client_.WaitFor(ACK) || !client_.WaitFor(STX)) return std::nullopt;
    // From STX on nothing is skipped: a byte lost or added inside the frame puts ETX in the wrong
    // place and the read fails.
    const Bytes rest = client_.Receive(count + 2);
    if (rest.size() != count + 2 || rest[count] != ETX) return std::nullopt;
    const Bytes data(rest.begin(), rest.begin() + count);
    // A wrong check byte is only reported through the pointer; the data is returned all the same.
    if (checkByteGood) *checkByteGood = rest[count + 1] == Xor(data, 0, count);
    client_.Send({ACK});
    if (!client_.WaitFor(EOT)) return std::nullopt;
    client_.Send({EOT});
    return data;
  }

  std::string dir_;
  std::string link_;
  CPlcsimProcess sim_;
  CPtyClient client_;
  // True from a successful Start in Launch until the test has itself seen plcsim end.
  bool running_ = false;
};

// The words of kSetTenDataWords as they travel, low byte first: 0102 becomes 02 01. The two
// constants must change together.
const Bytes kTenDataWords = {0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07, 0x0A, 0x09,
                             0x0C, 0x0B, 0x0E, 0x0D, 0x10, 0x0F, 0x12, 0x11, 0x14, 0x13};
const char* const kSetTenDataWords = "set 1 3 2000 0102 0304 0506 0708 090A 0B0C 0D0E 0F10 1112 1314";

TEST_F(PlcsimTest, DirectNetReadOfInputsIsAnsweredByteForByte) {
  Launch();
  // Values go to consecutive points from 0, so the first byte is 1 + 4 + 8 = 0x0D.
  ExpectOk("set 1 0 0 1 0 1 1");  // X0, X2, X3
  ExpectOk("set 1 0 10 1");       // X10 octal, the first bit of the second byte
  ExpectEnquiryAnswered('N', 1);
  // Inputs 0..7 of station 1, CPU type 2: reference 4101, one word.
  client_.Send({SOH, '0', '1', '0', '1', '4', '1', '0', '1', '0', '0', '0', '2', '0', '0', ETB, 0x06});
  // The check byte is that of the two data bytes alone: 0x0D ^ 0x01 = 0x0C.
  EXPECT_EQ(client_.Receive(6), (Bytes{ACK, STX, 0x0D, 0x01, ETX, 0x0C}));
  client_.Send({ACK});
  EXPECT_EQ(client_.Receive(1), Bytes{EOT});
  client_.Send({EOT});
  EXPECT_EQ(sim_.Command("stats"), "station 1 directnet 1 ksequence 0 refused 0");
}

TEST_F(PlcsimTest, DataWordsReadInBothFramingsCarryTheSameBytes) {
  Launch();
  ExpectOk(kSetTenDataWords);
  // Ten data words from 2000 octal: reference 0401, 20 bytes.
  const Bytes header = {SOH, '0', '1', '0', '1', '0', '4', '0', '1', '0', '0', '1', '4', '0', '0', ETB, 0x00};
  EXPECT_EQ(DirectNetRead(header), kTenDataWords);
  // The same words in the other framing: the address is one lower, 0x0400 for reference 0401, and
  // the size is 10 words where DirectNET says 20 bytes.
  const Bytes request = {SOH, 0x40, 0x01, 0x04, 0x00, 0x0A, ETB, 0x4F};
  EXPECT_EQ(KSequenceExchange(1, request, 0xC0), kTenDataWords);
  EXPECT_EQ(sim_.Command("stats"), "station 1 directnet 1 ksequence 1 refused 0");
}

TEST_F(PlcsimTest, WordWritesInBothFramingsReachMemory) {
  Launch();
  DirectNetWrite(DirectNetHeader(1, '8', '1', 0x0401, 4), {0x34, 0x12, 0xCD, 0xAB});
  // Words travel low byte first, so 34 12 CD AB is stored as 1234 ABCD; the third word shows that
  // the write stopped in time.
  EXPECT_EQ(sim_.Command("get 1 3 2000 3"), "1234 ABCD 0000");

  // A K-sequence write is answered with a frame of its own that carries no data.
  const Bytes data = KSequenceExchange(1, KSequenceRequest(0x46, 0x0401, 2, {0x78, 0x56, 0xEF, 0xBE}), 0xC6);
  EXPECT_TRUE(data.empty());
  // Here 0x0401 means the second word, since K-sequence addresses are one below the DirectNET
  // reference. ABCD at 2001 is therefore replaced and 1234 at 2000 stays.
  EXPECT_EQ(sim_.Command("get 1 3 2000 4"), "1234 5678 BEEF 0000");
  EXPECT_EQ(sim_.Command("stats"), "station 1 directnet 1 ksequence 1 refused 0");
}

// A master writes single bits by reading the words that hold them and writing them back changed.
TEST_F(PlcsimTest, BitWritesByReadModifyWrite) {
  // Each --station value is the station number and its CPU type, so this line carries stations 1
  // and 9 of different types.
  Launch({"--station", "1:2", "--station", "9:9"});
  ExpectOk("set 1 2 0 1 0 1 0 0 0 0 0 0 0 0 0 0 0 0 1");  // C0, C2 and C17 (the top bit of the word)

  // DirectNET, CPU type 2: control relays start at reference 4181.
  Bytes word = DirectNetRead(DirectNetHeader(1, '0', '1', 0x4181, 2, "01"));
  // C0 and C2 give 0x05 in the low byte, and C17, bit 15, gives 0x80 in the high byte.
  ASSERT_EQ(word, (Bytes{0x05, 0x80}));
  word[0] |= 0x20;  // C5
  DirectNetWrite(DirectNetHeader(1, '8', '1', 0x4181, 2), word);
  EXPECT_EQ(sim_.Command("get 1 2 0 16"), "1 0 1 0 0 1 0 0 0 0 0 0 0 0 0 1");

  // K-sequence carries the reference minus one.
  word = KSequenceExchange(1, KSequenceRequest(0x40, 0x4180, 1), 0xC0);
  // 0x25 is 0x05 with the C5 bit 0x20 just written through DirectNET, so both framings work on the
  // same memory.
  ASSERT_EQ(word, (Bytes{0x25, 0x80}));
  word[0] &= static_cast<uint8_t>(~0x01);  // C0
  KSequenceExchange(1, KSequenceRequest(0x46, 0x4180, 1, word), 0xC6);
  EXPECT_EQ(sim_.Command("get 1 2 0 16"), "0 0 1 0 0 1 0 0 0 0 0 0 0 0 0 1");

  // DirectNET, CPU type 9: input point 10 octal sits in register 1, read as the pair from register 0.
  ExpectOk("set 9 0 0 1");
  Bytes pair = DirectNetRead(DirectNetHeader(9, '0', '3', 0x0001, 2, "01"));
  ASSERT_EQ(pair, (Bytes{0x01, 0x00}));
  // Point 10 octal is bit 0 of register 1, the second byte of the pair; writing the first byte
  // back unchanged keeps point 0 on.
  pair[1] |= 0x01;
  DirectNetWrite(DirectNetHeader(9, '8', '3', 0x0001, 2), pair);
  // Eleven points from 0 end at 12 octal, so the ninth value shown is point 10.
  EXPECT_EQ(sim_.Command("get 9 0 0 11"), "1 0 0 0 0 0 0 0 1 0 0");
}

// CPU type 9 keeps 8-bit registers; each area is reached at the reference its element maps to.
TEST_F(PlcsimTest, RegisterFamilyAreasAnswerAtTheirReferences) {
  Launch({"--station", "1:9"});
  struct Case {
    const char* set;
    char dataType;
    uint16_t reference;
    Bytes data;
  };
  // For inputs and relays the reference is the register number plus one: relay 160 octal is 112,
  // register 14, reference 0x0F. Bit 577 octal is in register 47, so a pair read from register 46
  // at 0x2F shows it in its second byte. Timer status counts in steps of 16 bits: 620 is one step
  // above 600, at 0x32.
  const Case cases[] = {
      {"set 1 0 10 1", '3', 0x0001, {0x00, 0x01}},       // input 10: register pair 0, 1
      {"set 1 2 160 1", '3', 0x000F, {0x01, 0x00}},      // control relay 160: register 16 (octal)
      {"set 1 9 577 1", '3', 0x002F, {0x00, 0x80}},      // shift register bit 577: top bit of register 57
      {"set 1 4 770 1", '3', 0x0040, {0x01, 0x00}},      // special relay 770; the pair runs past memory
      {"set 1 5 620 1", '3', 0x0032, {0x01, 0x00}},      // timer status 620: second 16-bit step
      {"set 1 3 400 12 34", '1', 0x0041, {0x12, 0x34}},  // data registers 400, 401
      {"set 1 6 601 1234", '1', 0x0002, {0x34, 0x12}},   // timer current 601, a word
      {"set 1 10 577 5A", '1', 0x0082, {0x5A, 0x00}},    // last system register
  };
  // All cases run against one plcsim and their values stay set, so a new case must not read memory
  // that an earlier one changed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    ExpectOk(c.set);
    EXPECT_EQ(DirectNetRead(DirectNetHeader(1, '0', c.dataType, c.reference, 2)), c.data);
  }
  // Timer and counter status are one memory, as are timer and counter current values.
  EXPECT_EQ(sim_.Command("get 1 7 620 1"), "1");
  // Elements 7 and 8 return what the cases above stored through elements 5 and 6.
  EXPECT_EQ(sim_.Command("get 1 8 601 1"), "1234");
}

TEST_F(PlcsimTest, RefusedRequestsGetANegativeAcknowledgementAndChangeNothing) {
  Launch();
  struct Case {
    const char* what;
    char letter;
    Bytes request;
  };
  Bytes badHeader = DirectNetHeader(1, '0', '1', 0x0401, 2);
  // XOR with a value other than zero always changes the byte, so the check byte is certain to be
  // wrong.
  badHeader.back() ^= 0x55;
  Bytes badKRequest = KSequenceRequest(0x40, 0x0400, 1);
  badKRequest.back() ^= 0x55;
  // Each request should have one reason to be refused. For example, 0x04F9 is word 2370 octal and
  // 32 bytes are 16 words, which runs past 2377, the last data word.
  const Case cases[] = {
      {"data word 3000 does not exist on CPU type 2", 'N', DirectNetHeader(1, '0', '1', 0x0601, 2)},
      {"a read running past the last data word", 'N', DirectNetHeader(1, '0', '1', 0x04F9, 32)},
      {"remote inputs do not exist on CPU type 2", 'N', DirectNetHeader(1, '0', '1', 0x4001, 2)},
      {"data type 3 belongs to the register family", 'N', DirectNetHeader(1, '0', '3', 0x4101, 2)},
      {"special relays are read-only", 'N', DirectNetHeader(1, '8', '1', 0x4281, 2)},
      {"system words are read-only", 'N', DirectNetHeader(1, '8', '1', 0x0F91, 2)},
      {"a header for another station", 'N', DirectNetHeader(2, '0', '1', 0x0401, 2)},
      {"a header with a wrong check byte", 'N', badHeader},
      {"a byte count of zero", 'N', DirectNetHeader(1, '0', '1', 0x0401, 0)},
      {"K-sequence read of data word 3000", 'K', KSequenceRequest(0x40, 0x0600, 1)},
      {"K-sequence write to special relays", 'K', KSequenceRequest(0x46, 0x4280, 1, {0xFF, 0xFF})},
      {"K-sequence request with a wrong check byte", 'K', badKRequest},
      {"K-sequence unknown command", 'K', KSequenceRequest(0x41, 0x0400, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The enquiry is still answered, because it carries nothing of the request; the refusal comes
    // only after the request itself.
    ExpectEnquiryAnswered(c.letter, 1);
    client_.Send(c.request);
    EXPECT_EQ(client_.Receive(1), Bytes{NAK});
  }
  // One refusal for each of the 13 cases, and none counted as a served exchange. Adding a case
  // changes this number.
  EXPECT_EQ(sim_.Command("stats"), "station 1 directnet 0 ksequence 0 refused 13");
  EXPECT_EQ(sim_.Command("get 1 4 0 16"), "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0");
  // Word 7620 octal is what the refused write to reference 0x0F91 aimed at: 7620 octal is 0x0F90,
  // plus one.
  EXPECT_EQ(sim_.Command("get 1 10 7620 1"), "0000");
  // The line is still served normally.
  ExpectOk("set 1 3 2000 BEEF");
  EXPECT_EQ(DirectNetRead(DirectNetHeader(1, '0', '1', 0x0401, 2)), (Bytes{0xEF, 0xBE}));
}

TEST_F(PlcsimTest, GarbageOnTheLineIsPassedOver) {
  Launch();
  ExpectOk("set 1 3 2000 1234");
  // A fixed seed gives the same garbage on every run, so a failure can be repeated.
  std::mt19937 random(1234);
  Bytes garbage(4000);
  for (uint8_t& byte : garbage) {
    byte = static_cast<uint8_t>(random());
    if (byte == 'N' || byte == 'K') byte = 0;  // no enquiry letters: nothing may be answered
  }
  client_.Send(garbage);
  // The strict read skips nothing, so one byte sent in answer to the garbage would shift its
  // replies and fail the test.
  EXPECT_EQ(DirectNetRead(DirectNetHeader(1, '0', '1', 0x0401, 2)), (Bytes{0x34, 0x12}));
}

TEST_F(PlcsimTest, ABrokenFrameGivesWayToTheNextEnquiry) {
  Launch();
  ExpectOk("set 1 3 2000 1234");
  ExpectEnquiryAnswered('N', 1);
  const Bytes header = DirectNetHeader(1, '0', '1', 0x0401, 2);
  // The master gives up half-way through its header and starts over.
  client_.Send(Concat(Bytes(header.begin(), header.begin() + 5), Enquiry('N', 1)));
  // Exactly the normal answer: the five header bytes are dropped without a NAK, and the enquiry
  // behind them is not swallowed as header text.
  EXPECT_EQ(client_.Receive(3), (Bytes{'N', 0x21, ACK}));
  client_.Send(header);
  EXPECT_EQ(client_.Receive(6), (Bytes{ACK, STX, 0x34, 0x12, ETX, 0x26}));
}

TEST_F(PlcsimTest, EnquiriesBuriedInNoiseNeverWedgeTheLine) {
  Launch();
  ExpectOk("set 1 3 2000 1234");
  std::mt19937 random(99);
  Bytes storm;
  for (int i = 0; i < 300; ++i) {
    const Bytes enquiry = Enquiry(i % 2 ? 'N' : 'K', 1);
    storm.insert(storm.end(), enquiry.begin(), enquiry.end());
    // Every third enquiry is followed by a complete read header, so some exchanges get well under
    // way; the others get a lone SOH that opens a frame and never finishes it.
    const Bytes junk = i % 3 ? Bytes{SOH} : DirectNetHeader(1, '0', '1', 0x0401, 2);
    storm.insert(storm.end(), junk.begin(), junk.end());
    for (int j = 0; j < 20; ++j) storm.push_back(static_cast<uint8_t>(random()));
  }
  client_.Send(storm);
  std::optional<Bytes> data;
  // An attempt may be lost to a frame the storm left open, so up to five are made; the line only
  // has to recover. An attempt that timed out holds no value, which also differs from the data and
  // keeps the loop going.
  for (int attempt = 0; attempt < 5 && data != Bytes{0x34, 0x12}; ++attempt) {
    data = TolerantDirectNetRead(DirectNetHeader(1, '0', '1', 0x0401, 2));
  }
  EXPECT_EQ(data, (Bytes{0x34, 0x12}));
}

TEST_F(PlcsimTest, SeveralStationsShareOneLine) {
  Launch({"--station", "1:2", "--station", "2:9"});
  ExpectOk("set 1 3 2000 1111");
  ExpectOk("set 2 3 400 22");
  EXPECT_EQ(DirectNetRead(DirectNetHeader(1, '0', '1', 0x0401, 2)), (Bytes{0x11, 0x11}));
  // Register 400 holds 22 and the second byte is register 401, still zero.
  EXPECT_EQ(DirectNetRead(DirectNetHeader(2, '0', '1', 0x0041, 2)), (Bytes{0x22, 0x00}));
  // Nobody answers station 3; the register family ignores K-sequence. Only station 1's answer comes.
  client_.Send(Concat(Concat(Enquiry('N', 3), Enquiry('K', 2)), Enquiry('K', 1)));
  // All three enquiries went out together, so an answer from station 3 or 2 would have arrived
  // first and shown up in these bytes.
  EXPECT_EQ(client_.Receive(3), (Bytes{'K', 0x21, ACK}));
  client_.Send(KSequenceRequest(0x40, 0x0400, 1));
  EXPECT_EQ(client_.Receive(1), Bytes{ACK});
}

TEST_F(PlcsimTest, SilentStationDoesNotAnswer) {
  Launch({"--station", "1:2", "--station", "2:2"});
  ExpectOk("fault 1 silent on");
  client_.Send(Concat(Enquiry('N', 1), Enquiry('N', 2)));
  // Asking a second station in the same write proves the silence without waiting for a timeout.
  EXPECT_EQ(client_.Receive(3), (Bytes{'N', 0x22, ACK})) << "station 2 answers first, so 1 said nothing";
  // Abandons the exchange that station 2 has just opened, so the line is free for station 1.
  client_.Send({EOT});
  ExpectOk("fault 1 silent off");
  // Station 1's memory was never set, so zeros are the right answer.
  EXPECT_EQ(TolerantDirectNetRead(DirectNetHeader(1, '0', '1', 0x0401, 2)), (Bytes{0x00, 0x00}));
}

TEST_F(PlcsimTest, LrcFaultSpoilsTheCheckByteOfEveryReply) {
  Launch();
  ExpectOk("set 1 3 2000 1234");
  ExpectOk("fault 1 lrc on");
  ExpectEnquiryAnswered('N', 1);
  client_.Send(DirectNetHeader(1, '0', '1', 0x0401, 2));
  const Bytes reply = client_.Receive(6);
  ASSERT_EQ(reply.size(), 6u);
  // Only the check byte may be wrong; the rest of the reply has to arrive intact.
  EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5), (Bytes{ACK, STX, 0x34, 0x12, ETX}));
  EXPECT_NE(reply[5], 0x34 ^ 0x12);
  client_.Send({ACK});
  EXPECT_EQ(client_.Receive(1), Bytes{EOT});
  client_.Send({EOT});

  ExpectEnquiryAnswered('K', 1);
  client_.Send(KSequenceRequest(0x40, 0x0400, 1));
  // ACK, then a ten-byte frame: STX, two length bytes, code, two bytes, two of data, ETX and the
  // check byte.
  const Bytes frame = client_.Receive(1 + 10);
  ASSERT_EQ(frame.size(), 11u);
  EXPECT_EQ(frame[0], ACK);
  EXPECT_EQ(Bytes(frame.begin() + 7, frame.begin() + 9), (Bytes{0x34, 0x12}));
  // With the ACK in front, the checked bytes are 2 to 8, the length through the data.
  EXPECT_NE(frame[10], Xor(frame, 2, 9));
  client_.Send({ACK});
  EXPECT_EQ(client_.Receive(1), Bytes{EOT});
  client_.Send({EOT});

  ExpectOk("fault 1 lrc off");
  EXPECT_EQ(DirectNetRead(DirectNetHeader(1, '0', '1', 0x0401, 2)), (Bytes{0x34, 0x12}));
}

TEST_F(PlcsimTest, NoiseComesBeforeRepliesAndAMasterThatSkipsItStillSucceeds) {
  Launch();
  ExpectOk("set 1 3 2000 1234");
  ExpectOk("fault 1 noise on");
  client_.Send(Enquiry('N', 1));
  const Bytes first = client_.Receive(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0], 'N') << "garbage precedes the answer";
  // Gives up the exchange begun by hand; the tolerant read then discards what is left of its
  // answer and starts afresh.
  client_.Send({EOT});
  bool checkByteGood = false;
  EXPECT_EQ(TolerantDirectNetRead(DirectNetHeader(1, '0', '1', 0x0401, 2), &checkByteGood),
            (Bytes{0x34, 0x12}));
  // A good check byte shows that the noise stayed outside the frame.
  EXPECT_TRUE(checkByteGood);
}

TEST_F(PlcsimTest, SlowStationAnswersOnlyAfterItsDelay) {
  Launch({"--slow-ms", "1500"});
  ExpectOk("set 1 3 2000 1234");
  ExpectOk("fault 1 slow on");
  ExpectEnquiryAnswered('N', 1);
  // The clock starts once the enquiry has been answered, so the time measured belongs to the reply
  // to the header alone.
  const auto start = std::chrono::steady_clock::now();
  client_.Send(DirectNetHeader(1, '0', '1', 0x0401, 2));
  EXPECT_EQ(client_.Receive(6), (Bytes{ACK, STX, 0x34, 0x12, ETX, 0x26}));
  // Only a lower bound is checked, as a loaded machine may add any amount of time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  client_.Send({ACK});
  EXPECT_EQ(client_.Receive(1), Bytes{EOT});
  client_.Send({EOT});
  ExpectOk("fault 1 slow off");
}

// What one random fault of each kind does to the answers of a DirectNET and a K-sequence read.
TEST_F(PlcsimTest, EachKindOfRandomFaultSpoilsTheAnswerItsOwnWay) {
  Launch({"--seed", "11"});
  ExpectOk("set 1 3 2000 1234 ABCD");
  const Bytes data = {0x34, 0x12, 0xCD, 0xAB};
  const Bytes goodDirectNet = Concat({ACK}, DataFrame(data));
  Bytes goodKSequence = {ACK, STX, 0x07, 0x00, 0xC0, 0x01, 0x00, 0x34, 0x12, 0xCD, 0xAB, ETX};
  // Bytes 2 to 10 run from the length to the last data byte; ETX at index 11 is left out.
  goodKSequence.push_back(Xor(goodKSequence, 2, 11));

  struct Case {
    const char* kind;
    bool cutShort;  // the answer breaks off, then nothing more comes
    // Compares what arrived with the unspoilt answer. The callbacks return nothing, which is what
    // lets them use ASSERT macros.
    std::function<void(const Bytes& answer, const Bytes& good)> check;
  };
  const Case cases[] = {
      {"lrc", false,
       [](const Bytes& answer, const Bytes& good) {
         ASSERT_EQ(answer.size(), good.size());
         EXPECT_EQ(Bytes(answer.begin(), answer.end() - 1), Bytes(good.begin(), good.end() - 1));
         EXPECT_NE(answer.back(), good.back()) << "the check byte is wrong";
       }},
      {"truncate", true,
       [](const Bytes& answer, const Bytes& good) {
         // What arrives must be a true beginning of the good answer: shorter, with no byte
         // changed.
         EXPECT_LT(answer.size(), good.size());
         EXPECT_TRUE(std::equal(answer.begin(), answer.end(), good.begin())) << testing::PrintToString(answer);
       }},
      {"noise", false,
       [](const Bytes& answer, const Bytes& good) {
         ASSERT_EQ(answer.size(), good.size());
         size_t differing = 0;
         for (size_t i = 0; i < good.size(); ++i) differing += answer[i] != good[i];
         // Noise here replaces a byte inside the answer and keeps its length, unlike "fault noise
         // on", which puts garbage in front.
         EXPECT_EQ(differing, 1u) << "one garbled byte: " << testing::PrintToString(answer);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // At 100 percent every exchange is spoilt, so the checks don't depend on which ones the
    // generator picks.
    ExpectOk(std::string("fault 1 random 100 ") + c.kind);
    for (const bool kSequence : {false, true}) {
      SCOPED_TRACE(kSequence ? "K-sequence" : "DirectNET");
      ExpectEnquiryAnswered(kSequence ? 'K' : 'N', 1);
      client_.Send(kSequence ? KSequenceRequest(0x40, 0x0400, 2) : DirectNetHeader(1, '0', '1', 0x0401, 4));
      const Bytes& good = kSequence ? goodKSequence : goodDirectNet;
      // Waiting less for an answer that is cut short keeps the test quick; a late byte of it
      // would still be a part of the good answer.
      c.check(client_.Receive(good.size(), c.cutShort ? 1500 : kAnswerTimeoutMs), good);
      client_.Send({EOT});  // the master gives the exchange up
    }
    ExpectOk("fault 1 random off");
    // Whatever the spoilt exchanges left behind would upset the strict read that follows.
    client_.DiscardInput();
    EXPECT_EQ(DirectNetRead(DirectNetHeader(1, '0', '1', 0x0401, 4)), data) << "unspoilt once off";
  }
  // Three kinds with two spoilt reads and one clean read each make 9 exchanges, 6 of them injected
  // and 2 of each kind. Exchanges the master gave up count too.
  EXPECT_EQ(sim_.Command("stats faults"), "station 1 exchanges 9 injected 6 lrc 2 truncate 2 noise 2 station 0");
}

// Another station answers the enquiry: it refuses a DirectNET header meant for the station asked
// for, and serves a K-sequence request (which names no station) from memory of its own.
TEST_F(PlcsimTest, ARandomWrongStationAnswersWithAnotherAddress) {
  // The command-line form of the random fault: every exchange spoilt, with "station" as the only
  // kind allowed.
  Launch({"--fault-rate", "100", "--fault-kinds", "station", "--seed", "5"});
  ExpectOk("set 1 3 2000 1234");
  std::set<uint8_t> addresses;
  for (int i = 0; i < 20; ++i) {
    const bool kSequence = i % 2 == 1;
    client_.Send(Enquiry(kSequence ? 'K' : 'N', 1));
    const Bytes answer = client_.Receive(3);
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0], kSequence ? 'K' : 'N');
    // Station 1 would answer with 0x21, so any other address byte must come from a different
    // station.
    EXPECT_NE(answer[1], 0x21) << "another station's address";
    EXPECT_GE(answer[1], 0x20);
    EXPECT_EQ(answer[2], ACK);
    addresses.insert(answer[1]);
    if (kSequence) {
      client_.Send(KSequenceRequest(0x40, 0x0400, 1));
      const Bytes reply = client_.Receive(11);
      ASSERT_EQ(reply.size(), 11u);
      // CB ED is 34 12 with every bit inverted, so the data can't be confused with station 1's
      // own.
      EXPECT_EQ(Bytes(reply.begin() + 7, reply.begin() + 9), (Bytes{0xCB, 0xED})) << "not this station's 1234";
      // The frame is valid in itself; only the address in the enquiry's answer gives the wrong
      // station away.
      EXPECT_EQ(reply[10], Xor(reply, 2, 9)) << "a well-formed frame";
      client_.Send({ACK});
      EXPECT_EQ(client_.Receive(1), Bytes{EOT});
      client_.Send({EOT});
    } else {
      client_.Send(DirectNetHeader(1, '0', '1', 0x0401, 2));
      // The header names station 1 while another station is answering, so it is refused like any
      // header for someone else.
      EXPECT_EQ(client_.Receive(1), Bytes{NAK});
    }
  }
  // Up to 20 addresses were drawn; more than five different ones rule out a single fixed
  // substitute.
  EXPECT_GT(addresses.size(), 5u) << "the other station is drawn anew each time";
  EXPECT_EQ(sim_.Command("stats faults"),
            "station 1 exchanges 20 injected 20 lrc 0 truncate 0 noise 0 station 20");
}

// The share of spoilt exchanges follows the rate, every spoilt one is counted, and the same seed
// spoils the same exchanges again.
TEST_F(PlcsimTest, RandomFaultsFollowTheRateAndRepeatWithTheSeed) {
  struct Run {
    std::vector<bool> spoilt;
    std::string counted;  // the answer to "stats faults"
    std::string errors;   // standard error after quit
  };
  // Plays 300 reads against a plcsim of its own and notes which were spoilt. Runs share link_, so
  // each must have quit before the next begins. The fixture's sim_ is never started, which leaves
  // TearDown only the directory to remove.
  const auto run = [this](const std::string& seed) {
    Run result;
    CPlcsimProcess sim;
    CPtyClient client;
    if (!sim.Start({"--pty", link_, "--seed", seed}) || !sim.WaitReady() || !client.Open(link_)) {
      ADD_FAILURE() << "plcsim did not start: " << sim.ErrorOutput();
      return result;
    }
    EXPECT_EQ(sim.Command("set 1 3 2000 1234"), "ok");
    EXPECT_EQ(sim.Command("fault 1 random 10 lrc"), "ok");
    for (int i = 0; i < 300; ++i) {
      client.Send(Enquiry('N', 1));
      EXPECT_EQ(client.Receive(3), (Bytes{'N', 0x21, ACK}));
      client.Send(DirectNetHeader(1, '0', '1', 0x0401, 2));
      const Bytes reply = client.Receive(6);
      EXPECT_EQ(reply.size(), 6u);
      // An unspoilt check byte is 0x34 ^ 0x12 = 0x26. A reply of the wrong size has already failed
      // above and is noted as not spoilt.
      result.spoilt.push_back(reply.size() == 6 && reply[5] != (0x34 ^ 0x12));
      client.Send({ACK});
      EXPECT_EQ(client.Receive(1), Bytes{EOT});
      client.Send({EOT});
    }
    result.counted = sim.Command("stats faults");
    EXPECT_EQ(sim.Command("quit"), "ok");
    EXPECT_EQ(sim.WaitExit(kAnswerTimeoutMs), 0);
    // Read only after the exit, because ErrorOutput doesn't wait and the final counts are written
    // while plcsim shuts down.
    result.errors = sim.ErrorOutput();
    return result;
  };
  const Run first = run("42");
  const auto faults = std::count(first.spoilt.begin(), first.spoilt.end(), true);
  // About 30 are expected; the bounds are wide because the generator, not the test, decides the
  // exact number.
  EXPECT_GE(faults, 10) << "10 % of 300";
  EXPECT_LE(faults, 60);
  // The number plcsim reports has to equal the number of wrong check bytes the client saw.
  EXPECT_EQ(first.counted, "station 1 exchanges 300 injected " + std::to_string(faults) + " lrc " +
                               std::to_string(faults) + " truncate 0 noise 0 station 0");
  // Searched as one piece, so the seed line must be followed directly by the final counts.
  EXPECT_NE(first.errors.find("plcsim: random faults seeded with 42\nplcsim: " + first.counted + "\n"),
            std::string::npos)
      << "the counts are shown at exit: " << first.errors;

  EXPECT_EQ(run("42").spoilt, first.spoilt) << "the same seed spoils the same exchanges";
  EXPECT_NE(run("43").spoilt, first.spoilt);
}

TEST_F(PlcsimTest, StatsCountEachStationAndFraming) {
  Launch({"--station", "1:2", "--station", "2:6"});
  DirectNetRead(DirectNetHeader(1, '0', '1', 0x0401, 2));
  KSequenceExchange(1, KSequenceRequest(0x40, 0x0400, 1), 0xC0);
  KSequenceExchange(1, KSequenceRequest(0x40, 0x0400, 2), 0xC0);
  ExpectEnquiryAnswered('N', 1);
  client_.Send(DirectNetHeader(1, '0', '1', 0x0601, 2));
  EXPECT_EQ(client_.Receive(1), Bytes{NAK});
  // The refused read of word 3000 raises only "refused", not the DirectNET count.
  EXPECT_EQ(sim_.Command("stats"), "station 1 directnet 1 ksequence 2 refused 1");
  // "stats" prints one line for each station and Command takes only the first. The second must be
  // read here, or it would pass for the answer to a later command.
  EXPECT_EQ(sim_.ReadLine(kAnswerTimeoutMs),
            std::optional<std::string>("station 2 directnet 0 ksequence 0 refused 0"));
}

TEST_F(PlcsimTest, SetAndGetShowEachKindOfElement) {
  Launch({"--station", "1:2", "--station", "2:9"});
  ExpectOk("set 1 3 2000 abcd 1");
  // Hexadecimal is accepted in either case and shown in capitals, padded to the element's width:
  // four digits for words here, two for the 8-bit registers of station 2.
  EXPECT_EQ(sim_.Command("get 1 3 2000 3"), "ABCD 0001 0000");
  ExpectOk("set 1 0 0 1 0 1");
  EXPECT_EQ(sim_.Command("get 1 0 0 3"), "1 0 1");
  ExpectOk("set 2 3 400 ff 7");
  EXPECT_EQ(sim_.Command("get 2 3 400 2"), "FF 07");
  // Blank lines and comments get no answer: the next answer belongs to the next command.
  EXPECT_EQ(sim_.Command("\n# a comment\nget 1 3 2001 1"), "0001");
}

TEST_F(PlcsimTest, BadCommandsAnswerAnErrorAndChangeNothing) {
  Launch({"--station", "1:2", "--station", "2:9"});
  // These values stand where several bad commands aim, so that a partly carried out command would
  // show.
  ExpectOk("set 1 3 2377 1111");
  ExpectOk("set 1 0 0 1");
  // Some fail only at their second value: "set 1 3 2377 2 3" runs past the last word and "set 1 0
  // 0 0 5" ends in something that is no bit. Their valid first value must not be stored either.
  // 2008 fails because addresses are octal.
  const char* const commands[] = {
      "frobnicate",       "set 1 3 2000",    "set 5 3 2000 1", "set 1 13 0 1",      "set 1 11 0 1",
      "set 2 11 0 1",     "set 1 3 2008 1",  "set 1 3 3000 1", "set 1 3 2377 2 3",  "set 1 3 2377 12345",
      "set 1 3 2377 xyz", "set 1 0 0 2",     "set 1 0 0 0 5",  "set 2 3 400 100",   "get 1 3 2000",
      "get 1 3 2000 0",   "get 1 3 2370 20", "get x 3 2000 1", "fault 1 sleepy on", "fault 1 slow maybe",
      "fault 7 slow on",  "stats now",       "quit later",
      "fault 1 random",   "fault 1 random 101", "fault 1 random 1.0001", "fault 1 random x",
      "fault 1 random -1", "fault 1 random 5 lrc,bogus", "fault 1 random 5 lrc,", "fault 1 random off lrc",
      "fault 7 random 5", "stats fault",
  };
  for (const char* command : commands) {
    // rfind with position 0 tests whether the answer starts with "error: "; the wording after it
    // is left open.
    EXPECT_EQ(sim_.Command(command).rfind("error: ", 0), 0u) << command;
  }
  EXPECT_EQ(sim_.Command("get 1 3 2377 1"), "1111");
  EXPECT_EQ(sim_.Command("get 1 0 0 1"), "1");
  EXPECT_EQ(sim_.Command("get 2 3 400 1"), "00");
}

TEST_F(PlcsimTest, ReplacesAnExistingLinkAndAnnouncesThePseudoTerminal) {
  // The old link points nowhere, so plcsim has to notice the link itself and not what it leads to.
  ASSERT_EQ(symlink("/nonexistent/old-plc", link_.c_str()), 0);
  Launch();
  char target[256] = {};
  // readlink adds no terminator; leaving out the last byte of the zeroed buffer keeps target a
  // proper string.
  ASSERT_GT(readlink(link_.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u);
  // Must be the whole error output so far. It is read without waiting, so plcsim has to write this
  // line before "ready".
  EXPECT_EQ(sim_.ErrorOutput(), "plcsim: serving " + link_ + " -> " + target + "\n");
}

TEST_F(PlcsimTest, RefusesToReplaceARegularFile) {
  // The temporary stream closes at the end of this statement, so the text is on disk before plcsim
  // starts.
  std::ofstream(link_) << "keep me";
  // Launch is bypassed because plcsim must refuse; running_ stays false and TearDown expects
  // neither a clean stop nor a missing link_.
  ASSERT_TRUE(sim_.Start({"--pty", link_}));
  // Exit code 1 is for a failure while running; a wrong command line gives 2, as the next test
  // shows.
  EXPECT_EQ(sim_.WaitExit(kAnswerTimeoutMs), 1);
  EXPECT_NE(sim_.ErrorOutput().find("not a symbolic link"), std::string::npos);
  std::ifstream kept(link_);
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(PlcsimTest, BadCommandLinesExitWithUsageError) {
  struct Case {
    std::vector<std::string> args;
    // A part of the expected message, enough to show that the right argument was blamed.
    std::string says;
  };
  const Case cases[] = {
      {{}, "give one of --pty LINK, --device PATH or --tcp [HOST:]PORT"},
      {{"--pty"}, "option '--pty' needs a value"},
      {{"--pty", link_, "--device", "/dev/null"}, "give one of"},
      {{"--pty", link_, "--station", "1:11"}, "--station '1:11'"},
      {{"--pty", link_, "--station", "one"}, "--station 'one'"},
      {{"--pty", link_, "--station", "300:2"}, "--station '300:2'"},
      {{"--pty", link_, "--station", "1:2", "--station", "1:3"}, "station 1"},
      {{"--pty", link_, "--parity", "mark"}, "--parity 'mark'"},
      {{"--pty", link_, "--bogus", "1"}, "unknown option '--bogus'"},
      {{"--pty", link_, "--bogus"}, "unknown option '--bogus'"},
      {{"--pty", link_, "extra"}, "unexpected argument 'extra'"},
      {{"--pty", link_, "--fault-rate", "200"}, "--fault-rate '200' is not a percentage"},
      {{"--pty", link_, "--fault-kinds", "lrc,slow"}, "fault kind 'slow'"},
      {{"--pty", link_, "--seed", "-1"}, "--seed '-1' is not a number"},
  };
  for (const Case& c : cases) {
    // A new object for each case, since CPlcsimProcess keeps the status of one child.
    CPlcsimProcess sim;
    ASSERT_TRUE(sim.Start(c.args));
    EXPECT_EQ(sim.WaitExit(kAnswerTimeoutMs), 2) << testing::PrintToString(c.args);
    EXPECT_NE(sim.ErrorOutput().find(c.says), std::string::npos)
        << testing::PrintToString(c.args) << ": " << sim.ErrorOutput();
    // The arguments must be rejected before the link is made, even where --pty itself was correct.
    EXPECT_FALSE(PathExists(link_));
  }
}

TEST_F(PlcsimTest, KeepsServingAfterTheEndOfItsInput) {
  // With /dev/null as standard input plcsim meets end of file at once, which must not count as
  // "quit". TearDown still stops it with SIGTERM and expects 0.
  Launch({}, true);
  EXPECT_EQ(DirectNetRead(DirectNetHeader(1, '0', '1', 0x0401, 2)), (Bytes{0x00, 0x00}));
}

TEST_F(PlcsimTest, QuitEndsTheProgramAndRemovesTheLink) {
  Launch();
  // The answer has to be written before plcsim exits, or Command would return an empty string.
  EXPECT_EQ(sim_.Command("quit"), "ok");
  EXPECT_EQ(sim_.WaitExit(kAnswerTimeoutMs), 0);
  EXPECT_FALSE(PathExists(link_));
  // The exit code and the link have been checked here, so TearDown only has to remove the
  // directory.
  running_ = false;
}

}  // namespace
}  // namespace plcsim_test

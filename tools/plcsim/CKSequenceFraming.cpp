// K-sequence slave: request SOH, command, memory type, address (high first), word count, data, ETB, LRC.
#include "tools/plcsim/CKSequenceFraming.h"

#include "tools/plcsim/ControlBytes.h"
#include "tools/plcsim/MemoryMap.h"

namespace plcsim {
namespace {

constexpr uint8_t kReadCommand = 0x40;
constexpr uint8_t kWriteCommand = 0x46;
constexpr uint8_t kMemoryType = 0x01;
constexpr uint8_t kAnswerFlag = 0x80;     // a reply carries the request's command with this bit set
constexpr size_t kFixedRequestBytes = 5;  // command, memory type, address high, address low, word count

// STX, length (low first), command | 0x80, memory type, status 0, data, ETX, check byte of the bytes
// between STX and ETX. The length counts the three bytes after it plus the data.
std::vector<uint8_t> ReplyFrame(CExchange& exchange, uint8_t command, const std::vector<uint8_t>& data) {
  const size_t length = 3 + data.size();
  std::vector<uint8_t> frame = {kStx,
                                static_cast<uint8_t>(length & 0xFF),
                                static_cast<uint8_t>((length >> 8) & 0xFF),
                                static_cast<uint8_t>(command | kAnswerFlag),
                                kMemoryType,
                                0x00};
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(kEtx);
  frame.push_back(exchange.ReplyCheckByte(frame, 1, length + 3));
  return frame;
}

}  // namespace

uint8_t CKSequenceFraming::EnquiryLetter() const { return kKSequenceLetter; }

// The 8-bit register family knows only DirectNET: K-sequence has no data type to tell its bit
// registers from its word registers.
bool CKSequenceFraming::Speaks(int cpuType) const { return !IsRegisterFamily(cpuType); }

void CKSequenceFraming::ServeRequest(CExchange& exchange) {
  if (!exchange.WaitFor(kSoh, kStepTimeoutMs)) return;
  std::vector<uint8_t> request;
  if (!exchange.Collect(kFixedRequestBytes, &request)) return;
  const uint8_t command = request[0];
  if (command != kReadCommand && command != kWriteCommand) {
    exchange.Refuse();
    exchange.GiveBack(request);
    return;
  }
  const uint32_t address = (static_cast<uint32_t>(request[2]) << 8) | request[3];
  const uint32_t words = request[4];
  const size_t dataLength = command == kWriteCommand ? 2 * words : 0;
  std::vector<uint8_t> tail;
  if (!exchange.Collect(dataLength + 2, &tail)) return;
  request.insert(request.end(), tail.begin(), tail.end());
  const size_t etb = kFixedRequestBytes + dataLength;
  if (request[etb] != kEtb || request[etb + 1] != Lrc(request, 0, etb)) {
    exchange.Refuse();
    exchange.GiveBack(request);
    return;
  }
  if (request[1] != kMemoryType || words == 0) {
    exchange.Refuse();
    return;
  }

  CSimulator& simulator = exchange.Simulator();
  std::vector<uint8_t> data;
  bool accepted = false;
  // A K-sequence request carries no station: a station that answered an enquiry meant for another
  // one serves it from its own memory, which this simulator shows as every data bit inverted (and a
  // write that goes nowhere here), so a master that took its answer reads wrong values.
  const bool other = exchange.AnswersAsOtherStation();
  if (command == kReadCommand) {
    accepted = simulator.Read(exchange.Station(), AddressSpace::Words, address, 2 * words, &data);
    if (other) {
      for (uint8_t& byte : data) byte = static_cast<uint8_t>(~byte);
    }
  } else {
    const std::vector<uint8_t> written(request.begin() + kFixedRequestBytes, request.begin() + etb);
    accepted = other || simulator.Write(exchange.Station(), AddressSpace::Words, address, written);
  }
  if (!exchange.DelayAnswer()) return;
  if (!accepted) {
    exchange.Refuse();
    return;
  }
  exchange.CountServed();
  std::vector<uint8_t> reply = {kAck};
  const std::vector<uint8_t> frame = ReplyFrame(exchange, command, data);
  reply.insert(reply.end(), frame.begin(), frame.end());
  if (exchange.SendReply(reply)) exchange.FinishReply();
}

}  // namespace plcsim

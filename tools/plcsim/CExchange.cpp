// Shared steps of a slave exchange: sending with injected faults, waiting, collecting frames.
#include "tools/plcsim/CExchange.h"

#include <array>

#include "tools/plcsim/ControlBytes.h"

namespace plcsim {
namespace {

// Line noise that holds none of the bytes a master waits for, so a master that skips unexpected
// bytes (as it should) still completes the exchange.
constexpr std::array<uint8_t, 8> kNoise = {0x00, 0xFF, 0x55, 0xAA, 0x7E, 0x3F, 0x99, 0xC3};

bool LooksLikeEnquiry(const std::array<int, 3>& window) {
  return window[2] == kEnq && (window[0] == kDirectNetLetter || window[0] == kKSequenceLetter) &&
         window[1] >= kStationOffset;
}

}  // namespace

uint8_t Lrc(const std::vector<uint8_t>& bytes, size_t first, size_t end) {
  uint8_t check = 0;
  for (size_t i = first; i < end && i < bytes.size(); ++i) check ^= bytes[i];
  return check;
}

CExchange::CExchange(CLine& line, CSimulator& simulator, int station, Framing framing, int slowMs)
    : line_(line),
      simulator_(simulator),
      station_(station),
      framing_(framing),
      faults_(simulator.FaultsOf(station)),
      answeringStation_(station),
      slowMs_(slowMs) {}

bool CExchange::AnswerEnquiry(uint8_t letter) {
  random_ = simulator_.DrawRandomFault(station_);
  if (random_ == RandomFault::WrongStation) {
    // Any other address the enquiry byte can carry, the enquiry letters' own included.
    const int other = static_cast<int>(simulator_.RandomBelow(kMaxStation));
    answeringStation_ = other >= station_ ? other + 1 : other;
    simulator_.CountInjected(station_, random_);
  }
  return Send({letter, static_cast<uint8_t>(answeringStation_ + kStationOffset), kAck});
}

bool CExchange::SendReply(std::vector<uint8_t> reply) {
  if (random_ == RandomFault::Truncate && !reply.empty()) {
    reply.resize(simulator_.RandomBelow(static_cast<uint32_t>(reply.size())));
    simulator_.CountInjected(station_, random_);
    // The rest never comes: the station gives the exchange up at once.
    if (!reply.empty()) Send(reply);
    return false;
  }
  if (random_ == RandomFault::Garble && !reply.empty()) {
    // One byte only: a single changed byte is always seen by the frame's check byte or its
    // layout, whereas several can cancel out in an XOR check byte, which no master can detect.
    const uint32_t position = simulator_.RandomBelow(static_cast<uint32_t>(reply.size()));
    reply[position] ^= static_cast<uint8_t>(1 + simulator_.RandomBelow(255));
    simulator_.CountInjected(station_, random_);
  }
  return Send(reply);
}

bool CExchange::Send(const std::vector<uint8_t>& bytes) {
  if (faults_.noise && !line_.Write(std::vector<uint8_t>(kNoise.begin(), kNoise.end()))) return false;
  return line_.Write(bytes);
}

bool CExchange::WaitFor(uint8_t expected, int timeoutMs) {
  std::array<int, 3> window = {-1, -1, -1};
  for (;;) {
    const int byte = line_.ReadByte(timeoutMs);
    if (byte < 0) {
      if (byte != CLine::kTimeout) lineStatus_ = byte;
      return false;
    }
    if (byte == expected) return true;
    window = {window[1], window[2], byte};
    if (LooksLikeEnquiry(window)) {
      line_.PushBack({static_cast<uint8_t>(window[0]), static_cast<uint8_t>(window[1]), kEnq});
      return false;
    }
  }
}

bool CExchange::Collect(size_t count, std::vector<uint8_t>* bytes) {
  bytes->clear();
  while (bytes->size() < count) {
    const int byte = line_.ReadByte(kByteGapTimeoutMs);
    if (byte < 0) {
      if (byte != CLine::kTimeout) {
        lineStatus_ = byte;
      } else {
        line_.PushBack(*bytes);
      }
      return false;
    }
    bytes->push_back(static_cast<uint8_t>(byte));
  }
  return true;
}

bool CExchange::DelayAnswer() {
  if (!faults_.slow) return true;
  if (line_.Pause(slowMs_)) return true;
  lineStatus_ = CLine::kStopped;
  return false;
}

uint8_t CExchange::ReplyCheckByte(const std::vector<uint8_t>& bytes, size_t first, size_t end) {
  const uint8_t check = Lrc(bytes, first, end);
  if (random_ == RandomFault::BadLrc) {
    simulator_.CountInjected(station_, random_);
    return static_cast<uint8_t>(check ^ (1 + simulator_.RandomBelow(255)));
  }
  return faults_.badLrc ? static_cast<uint8_t>(check ^ 0xFF) : check;
}

void CExchange::Refuse() {
  simulator_.CountRefused(station_);
  Send({kNak});
}

void CExchange::CountServed() { simulator_.CountServed(station_, framing_); }

void CExchange::FinishReply() {
  if (WaitFor(kAck, kStepTimeoutMs)) Send({kEot});
}

}  // namespace plcsim

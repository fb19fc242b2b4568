// One exchange between the master and one simulated station: the steps both framings share.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/plcsim/CLine.h"
#include "tools/plcsim/CSimulator.h"

namespace plcsim {

class CExchange {
 public:
  CExchange(CLine& line, CSimulator& simulator, int station, Framing framing, int slowMs);

  int Station() const { return station_; }
  // The station whose part the exchange plays: another one when a random fault made another
  // station answer the enquiry.
  int AnsweringStation() const { return answeringStation_; }
  bool AnswersAsOtherStation() const { return answeringStation_ != station_; }
  CSimulator& Simulator() { return simulator_; }

  // Sends bytes, preceded by garbage when the station's noise fault is on.
  bool Send(const std::vector<uint8_t>& bytes);

  // Draws the exchange's random fault, then answers the enquiry: letter, station + 0x20, ACK.
  bool AnswerEnquiry(uint8_t letter);

  // Sends the answer to a request, spoilt by the exchange's random fault (cut short or one byte
  // changed). False when the answer broke off or could not be sent: the exchange ends there.
  bool SendReply(std::vector<uint8_t> reply);

  // Skips bytes until the expected one. Gives up on time-out, or when the master starts a new
  // enquiry, which is put back on the line for the idle loop to answer.
  bool WaitFor(uint8_t expected, int timeoutMs);

  // Collects count bytes of a frame; on a gap in the frame the bytes go back to the line, so an
  // enquiry hidden in a broken frame is still seen.
  bool Collect(size_t count, std::vector<uint8_t>* bytes);

  // Delays the answer to a request when the slow fault is on; false on shut-down.
  bool DelayAnswer();

  // Check byte of a reply frame: the XOR of the bytes, made wrong by the lrc fault or a random one.
  uint8_t ReplyCheckByte(const std::vector<uint8_t>& bytes, size_t first, size_t end);

  // Refusal: negative acknowledgement, counted.
  void Refuse();
  void CountServed();

  // Sends EOT once the master has acknowledged a reply frame.
  void FinishReply();

  // Puts bytes of a broken frame back so that the idle loop can look for an enquiry in them.
  void GiveBack(const std::vector<uint8_t>& bytes) { line_.PushBack(bytes); }

  // Shut-down or line failure seen during the exchange.
  bool Stopped() const { return lineStatus_ == CLine::kStopped; }
  bool Failed() const { return lineStatus_ == CLine::kFailed; }

 private:
  CLine& line_;
  CSimulator& simulator_;
  int station_;
  Framing framing_;
  Faults faults_;
  RandomFault random_ = RandomFault::None;
  int answeringStation_;
  int slowMs_;
  int lineStatus_ = 0;
};

// XOR of bytes [first, end).
uint8_t Lrc(const std::vector<uint8_t>& bytes, size_t first, size_t end);

}  // namespace plcsim

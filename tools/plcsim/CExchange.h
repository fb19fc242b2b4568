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
  CSimulator& Simulator() { return simulator_; }

  // Sends bytes, preceded by garbage when the station's noise fault is on.
  bool Send(const std::vector<uint8_t>& bytes);

  // Skips bytes until the expected one. Gives up on time-out, or when the master starts a new
  // enquiry, which is put back on the line for the idle loop to answer.
  bool WaitFor(uint8_t expected, int timeoutMs);

  // Collects count bytes of a frame; on a gap in the frame the bytes go back to the line, so an
  // enquiry hidden in a broken frame is still seen.
  bool Collect(size_t count, std::vector<uint8_t>* bytes);

  // Delays the answer to a request when the slow fault is on; false on shut-down.
  bool DelayAnswer();

  // Check byte of a reply frame: the XOR of the bytes, made wrong when the lrc fault is on.
  uint8_t ReplyCheckByte(const std::vector<uint8_t>& bytes, size_t first, size_t end) const;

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
  int slowMs_;
  int lineStatus_ = 0;
};

// XOR of bytes [first, end).
uint8_t Lrc(const std::vector<uint8_t>& bytes, size_t first, size_t end);

}  // namespace plcsim

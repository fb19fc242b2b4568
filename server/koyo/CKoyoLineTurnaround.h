// CKoyoLineTurnaround: one per serial line; the pause a PLC needs between the end of one exchange
// and the start of the next, counted from the end of the last exchange on the line, so that time
// the line already sat idle (planning, another device's gate, the gap between two polls) is not
// slept again.
#pragma once
#include <chrono>

#include "platform/com/Types.h"
#include "platform/com/Unknown.h"

// {8E2D4C71-6B0A-4F53-9C1E-7A35D0B2E643}
inline constexpr IID IID_CKoyoLineTurnaround =
    MakeGuid(0x8E2D4C71, 0x6B0A, 0x4F53, {0x9C, 0x1E, 0x7A, 0x35, 0xD0, 0xB2, 0xE6, 0x43});

class CKoyoLineTurnaround : public CUnknown {
 public:
  using Clock = std::chrono::steady_clock;

  CKoyoLineTurnaround() = default;

  // With the port lock held, right before an exchange: sleeps what is left of pauseMs since the
  // last exchange on the line ended (all of it before the line's first exchange).
  void WaitBeforeExchange(DWORD pauseMs);
  // With the port lock held, right after the exchange, whatever its outcome.
  void NoteExchangeEnd();

  // What the line has cost so far (diagnostics, tests and benchmarks); read under the port lock or
  // when the line is quiet.
  DWORD CountExchanges() const { return exchanges_; }
  DWORD CountPauses() const { return pauses_; }
  double PausedMs() const { return pausedMs_; }

 protected:
  ~CKoyoLineTurnaround() override = default;
  void* GetInterface(REFIID iid) override;

 private:
  bool haveLastEnd_ = false;
  Clock::time_point lastEnd_{};
  DWORD exchanges_ = 0;
  DWORD pauses_ = 0;
  double pausedMs_ = 0;
};

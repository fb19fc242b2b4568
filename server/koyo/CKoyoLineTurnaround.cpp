// CKoyoLineTurnaround: the inter-frame pause of one line, counted from its last exchange.
#include "server/koyo/CKoyoLineTurnaround.h"

#include <thread>

// The pause is kept as a due time on the steady clock, so WaitBeforeExchange depends on the
// NoteExchangeEnd that closed the exchange before it.
void* CKoyoLineTurnaround::GetInterface(REFIID iid) {
  if (iid == IID_CKoyoLineTurnaround) return static_cast<CKoyoLineTurnaround*>(this);
  return CUnknown::GetInterface(iid);
}

void CKoyoLineTurnaround::WaitBeforeExchange(DWORD pauseMs) {
  const Clock::time_point due =
      (haveLastEnd_ ? lastEnd_ : Clock::now()) + std::chrono::milliseconds(pauseMs);
  const Clock::time_point now = Clock::now();
  // With a pause of 20 ms and a line idle for 15 ms, 5 ms are slept and counted; after 20 ms idle
  // nothing is.
  if (due <= now) return;
  ++pauses_;
  pausedMs_ += std::chrono::duration<double, std::milli>(due - now).count();
  std::this_thread::sleep_until(due);
}

void CKoyoLineTurnaround::NoteExchangeEnd() {
  ++exchanges_;
  lastEnd_ = Clock::now();
  haveLastEnd_ = true;
}

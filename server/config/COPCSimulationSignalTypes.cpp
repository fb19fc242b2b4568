// The eight simulation signal shapes: counters, random values and the periodic waveforms.
#include "server/config/COPCSimulationSignalTypes.h"

#include <cmath>
#include <cstdint>

#include "platform/time/Time.h"

namespace {

// Computes the value of each simulated signal at the moment it is evaluated. The two counters keep
// their state in count_, the random signal draws from its own generator, and the other shapes turn
// the passed time into a shape value that they hand to Analog. OffersGroup tells which parameter
// interfaces a shape has, built on the two helpers here, where Periodic includes everything
// OffsetAmplitude accepts.
bool OffsetAmplitude(REFIID iid) { return iid == IID_IOPCSignalOffsetAmplitude; }
bool Periodic(REFIID iid) { return OffsetAmplitude(iid) || iid == IID_IOPCSignalPeriodPhase; }

}  // namespace

VARIANT COPCCounterSignal::Evaluate(FILETIME) {
  // Wraps like the 32-bit counter it is instead of overflowing.
  count_ = static_cast<LONG>(static_cast<ULONG>(count_) + 1u);
  return MakeVariantI4(count_);
}

HRESULT COPCCounterSignal::OnWrite(const VARIANT& value) {
  if (value.vt != VT_I4) return E_FAIL;
  // Evaluate adds one before it returns, so after writing 10 the next evaluation gives 11.
  count_ = value.lVal;
  return S_OK;
}

VARIANT COPCWriteCounterSignal::Evaluate(FILETIME) { return MakeVariantI4(count_); }

// The written value is ignored, since the write itself is what gets counted. Adding as ULONG takes
// 2147483647 to -2147483648 without signed overflow.
HRESULT COPCWriteCounterSignal::OnWrite(const VARIANT&) {
  count_ = static_cast<LONG>(static_cast<ULONG>(count_) + 1u);
  return S_OK;
}

COPCRandomSignal::COPCRandomSignal()
    : COPCSimulationSignal(kSignalRandom),
      generator_(static_cast<std::uint_fast32_t>(FileTimeNow() ^ reinterpret_cast<std::uintptr_t>(this))) {}

// With amplitude 10 and offset 5, draw 0 gives 5 and draw 32767 gives 15.
double COPCRandomSignal::ValueOfDraw(int r) const { return r * amplitude_ / 32767.0 + offset_; }

VARIANT COPCRandomSignal::Evaluate(FILETIME) {
  std::uniform_int_distribution<int> draw(0, 32767);
  return MakeVariantR8(ValueOfDraw(draw(generator_)));
}

bool COPCRandomSignal::OffersGroup(REFIID iid) const { return OffsetAmplitude(iid); }

VARIANT COPCRampSignal::Evaluate(FILETIME now) { return Analog(PhaseFraction(SecondsOf(now))); }

bool COPCRampSignal::OffersGroup(REFIID iid) const { return Periodic(iid); }

VARIANT COPCSineSignal::Evaluate(FILETIME now) {
  double angle = phase_;
  // A zero or negative period skips the division and leaves a constant value set by the phase.
  if (period_ > 0.0) angle += kSignalAngleConstant * SecondsOf(now) / period_;
  return Analog(std::sin(angle));
}

bool COPCSineSignal::OffersGroup(REFIID iid) const { return Periodic(iid); }

VARIANT COPCSquareSignal::Evaluate(FILETIME now) {
  double u = PhaseFraction(SecondsOf(now));
  // The low part comes first: with duty cycle 0.25, u = 0.2 gives 0 and u = 0.25 already gives 1.
  return Analog(u < dutyCycle_ ? 0.0 : 1.0);
}

bool COPCSquareSignal::OffersGroup(REFIID iid) const {
  return Periodic(iid) || iid == IID_IOPCSignalDutyCycle;
}

VARIANT COPCTriangleSignal::Evaluate(FILETIME now) {
  // With duty cycle 0.25, u = 0.125 rises to 0.5 and u = 0.625 has fallen back to 0.5. With duty
  // cycle 1, every u up to 1 takes the rising branch, so the zero divisor of the falling branch is
  // not reached.
  double u = PhaseFraction(SecondsOf(now));
  // With duty cycle 0 the rising edge has no length: the shape starts at its top and falls.
  double w = (u <= dutyCycle_ && dutyCycle_ > 0.0) ? u / dutyCycle_ : (1.0 - u) / (1.0 - dutyCycle_);
  return Analog(w);
}

bool COPCTriangleSignal::OffersGroup(REFIID iid) const {
  return Periodic(iid) || iid == IID_IOPCSignalDutyCycle;
}

VARIANT COPCStaircaseSignal::Evaluate(FILETIME now) {
  if (stepCount_ < 2) return Analog(0.0);  // one level (or none): no stairs to climb
  double u = PhaseFraction(SecondsOf(now));
  // Dividing by one less than the count lets the last step reach 1: with 4 steps, u = 0.6 gives
  // 2/3 and u = 0.8 gives 3/3.
  return Analog(std::floor(u * stepCount_) / (stepCount_ - 1));
}

bool COPCStaircaseSignal::OffersGroup(REFIID iid) const {
  return Periodic(iid) || iid == IID_IOPCSignalStepCount;
}

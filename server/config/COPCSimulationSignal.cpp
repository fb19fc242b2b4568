// COPCSimulationSignal: reads and writes under the signal's lock, parameter setters, the factory by
// signal type and the application of SimulationSignals rows.
#include "server/config/COPCSimulationSignal.h"

#include <cmath>
#include <new>

#include "platform/time/Time.h"
#include "server/config/COPCSimulationSignalTypes.h"

// Produces simulated item values from a set of parameters and the current time. Reads and writes
// go through common checks and the signal's own lock before the derived class computes the value
// or reacts to the write. The shape helpers turn a time into a position within the period and
// scale a waveform to the item's range. Configuration rows come in through the free functions at
// the end, which create or keep an object and pass it the parameters its class offers.
void* COPCSimulationSignal::GetInterface(REFIID iid) {
  if (iid == IID_IOPCSimulationSignal) return static_cast<IOPCSimulationSignal*>(this);
  if (iid == IID_IOPCValueProvider)
    return static_cast<IOPCValueProvider*>(static_cast<IOPCSimulationSignal*>(this));
  // Every signal inherits all four parameter interfaces, so a cast alone could not tell which ones
  // its shape uses. Groups the derived class does not offer fall through to the base lookup.
  if (OffersGroup(iid)) {
    if (iid == IID_IOPCSignalOffsetAmplitude) return static_cast<IOPCSignalOffsetAmplitude*>(this);
    if (iid == IID_IOPCSignalPeriodPhase) return static_cast<IOPCSignalPeriodPhase*>(this);
    if (iid == IID_IOPCSignalDutyCycle) return static_cast<IOPCSignalDutyCycle*>(this);
    if (iid == IID_IOPCSignalStepCount) return static_cast<IOPCSignalStepCount*>(this);
  }
  return CUnknown::GetInterface(iid);
}

HRESULT COPCSimulationSignal::Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) {
  return ReadAt(FileTimeNow(), propertyId, timeStamp, quality, value);
}

HRESULT COPCSimulationSignal::ReadAt(FILETIME now, DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                                     VARIANT* value) {
  // The id is tested before the pointers, so a request for another property gets the provider's
  // answer even when the outputs are null.
  if (propertyId != 0) return kProviderUnknownProperty;
  if (timeStamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  // Evaluating can change the signal, since a counter advances with each read, so reads must
  // exclude each other as well as writes and setters.
  CCriticalSectionLock guard(lock_);
  *value = Evaluate(now);
  *timeStamp = now;
  *quality = kSignalQualityGood;
  return S_OK;
}

HRESULT COPCSimulationSignal::Write(DWORD propertyId, const VARIANT* value) {
  if (propertyId != 0) return kProviderUnknownProperty;
  if (value == nullptr) return E_POINTER;
  CCriticalSectionLock guard(lock_);
  return OnWrite(*value);
}

// Signals that do not override this accept a written value and ignore it, so the writer still sees
// success.
HRESULT COPCSimulationSignal::OnWrite(const VARIANT&) { return S_OK; }

HRESULT COPCSimulationSignal::GetType(LONG* type) {
  if (type == nullptr) return E_POINTER;
  *type = type_;
  return S_OK;
}

HRESULT COPCSimulationSignal::SetOffset(double offset) {
  CCriticalSectionLock guard(lock_);
  offset_ = offset;
  return S_OK;
}

HRESULT COPCSimulationSignal::SetAmplitude(double amplitude) {
  CCriticalSectionLock guard(lock_);
  amplitude_ = amplitude;
  return S_OK;
}

HRESULT COPCSimulationSignal::SetPeriod(double seconds) {
  CCriticalSectionLock guard(lock_);
  period_ = seconds;
  return S_OK;
}

HRESULT COPCSimulationSignal::SetPhase(double phase) {
  CCriticalSectionLock guard(lock_);
  phase_ = phase;
  return S_OK;
}

HRESULT COPCSimulationSignal::SetDutyCycle(double fraction) {
  CCriticalSectionLock guard(lock_);
  dutyCycle_ = fraction;
  return S_OK;
}

HRESULT COPCSimulationSignal::SetStepCount(LONG steps) {
  CCriticalSectionLock guard(lock_);
  stepCount_ = steps;
  return S_OK;
}

// A FILETIME counts steps of 100 ns, so 10,000,000 of them make 1.0 second.
double COPCSimulationSignal::SecondsOf(FILETIME time) { return static_cast<double>(time) * 1e-7; }

double COPCSimulationSignal::PhaseFraction(double t) const {
  // Written as a negation so that a NaN period is caught along with zero and negative ones, before
  // it is used as a divisor.
  if (!(period_ > 0.0)) return 0.0;
  // With period 10 and phase 0, t = 23 leaves 3 and gives 0.3. The phase is divided by 2 pi and
  // added to t as seconds: a phase of pi adds 0.5, so the same t gives 0.35.
  double u = std::fmod(t + phase_ / kSignalAngleConstant, period_) / period_;
  // A large negative phase could put the shifted time before 0; keep u within [0, 1).
  if (u < 0.0) u += 1.0;
  // Adding 1 to a tiny negative value such as -1e-20 rounds to exactly 1.0, which has to wrap to
  // the start of the period.
  if (u >= 1.0) u = 0.0;
  return u;
}

// With amplitude 10 and offset 20, w = 0.5 gives 25 and w = 0 gives the offset itself.
VARIANT COPCSimulationSignal::Analog(double w) const { return MakeVariantR8(w * amplitude_ + offset_); }

HRESULT CreateSimulationSignal(LONG type, ComPtr<COPCSimulationSignal>& signal) {
  try {
    switch (type) {
      case kSignalCounter:
        signal = MakeCom<COPCCounterSignal>();
        break;
      case kSignalWriteCounter:
        signal = MakeCom<COPCWriteCounterSignal>();
        break;
      case kSignalRandom:
        signal = MakeCom<COPCRandomSignal>();
        break;
      case kSignalRamp:
        signal = MakeCom<COPCRampSignal>();
        break;
      case kSignalSine:
        signal = MakeCom<COPCSineSignal>();
        break;
      case kSignalSquare:
        signal = MakeCom<COPCSquareSignal>();
        break;
      case kSignalTriangle:
        signal = MakeCom<COPCTriangleSignal>();
        break;
      case kSignalStaircase:
        signal = MakeCom<COPCStaircaseSignal>();
        break;
      default:
        // The output is assigned only in a matching case, so an unknown type leaves the caller's
        // signal as it was.
        return E_INVALIDARG;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT ApplySimulationSignalRow(const SimulationSignalsRow& row, ComPtr<IOPCSimulationSignal>& signal) {
  ComPtr<IOPCSimulationSignal> target = signal;
  // -1 is outside the types 0..7, so an object whose type cannot be read is replaced by any row
  // with a valid type.
  LONG existingType = -1;
  if (target && FAILED(target->GetType(&existingType))) existingType = -1;
  // Keeping an object of the same type preserves its running state, such as a counter's count,
  // when only parameters change. A different type starts with a fresh object.
  if (!target || existingType != row.SignalType) {
    ComPtr<COPCSimulationSignal> created;
    HRESULT hr = CreateSimulationSignal(row.SignalType, created);
    if (FAILED(hr)) return hr;
    target = created;
  }
  // The new or kept object is the key's signal even when a setter fails below.
  signal = target;

  HRESULT hr = S_OK;
  ComPtr<IOPCSignalOffsetAmplitude> offsetAmplitude;
  // A failed query means the shape does not use this group, so it is skipped and is not an error.
  // The same holds for the groups below; a counter passes through all four untouched.
  if (SUCCEEDED(QueryInterfaceAs(target.Get(), IID_IOPCSignalOffsetAmplitude, offsetAmplitude))) {
    if (FAILED(hr = offsetAmplitude->SetOffset(row.SignalOffset))) return hr;
    if (FAILED(hr = offsetAmplitude->SetAmplitude(row.SignalAmplitude))) return hr;
  }
  ComPtr<IOPCSignalPeriodPhase> periodPhase;
  if (SUCCEEDED(QueryInterfaceAs(target.Get(), IID_IOPCSignalPeriodPhase, periodPhase))) {
    if (FAILED(hr = periodPhase->SetPeriod(row.SignalPeriod))) return hr;
    if (FAILED(hr = periodPhase->SetPhase(row.SignalPhase))) return hr;
  }
  ComPtr<IOPCSignalDutyCycle> dutyCycle;
  if (SUCCEEDED(QueryInterfaceAs(target.Get(), IID_IOPCSignalDutyCycle, dutyCycle))) {
    if (FAILED(hr = dutyCycle->SetDutyCycle(row.DutyCycle))) return hr;
  }
  ComPtr<IOPCSignalStepCount> stepCount;
  if (SUCCEEDED(QueryInterfaceAs(target.Get(), IID_IOPCSignalStepCount, stepCount))) {
    if (FAILED(hr = stepCount->SetStepCount(row.StepCount))) return hr;
  }
  return S_OK;
}

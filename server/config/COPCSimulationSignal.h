// COPCSimulationSignal: the base of the eight simulation signal classes, their interfaces, the
// factory by signal type and the application of a SimulationSignals row.
//
// A signal is the value provider of the items linked to it: the tag calls IOPCValueProvider::Read
// and Write for property 0. Waveforms run on the wall clock: t is FileTimeNow() in seconds since
// 1601, so signals of the same period and phase move in step. ReadAt takes the time as an argument
// (tests). Each parameter group has its own interface, and a class answers QueryInterface only for
// the groups its shape uses:
//   type 0 COPCCounterSignal       none                 VT_I4, +1 per read, a VT_I4 write sets it
//   type 1 COPCWriteCounterSignal  none                 VT_I4, +1 per write
//   type 2 COPCRandomSignal        offset/amplitude     VT_R8
//   type 3 COPCRampSignal          + period/phase       VT_R8
//   type 4 COPCSineSignal          + period/phase       VT_R8
//   type 5 COPCSquareSignal        + period/phase, duty cycle
//   type 6 COPCTriangleSignal      + period/phase, duty cycle
//   type 7 COPCStaircaseSignal     + period/phase, step count
//
// Values that the formulas leave undefined: a period of 0 or below freezes the waveform at its
// phase (u = 0; the sine at sin(phase)); a triangle with duty cycle 0 falls from 1 to 0 over the
// period; a staircase with fewer than 2 steps stays at the offset.
#pragma once
#include <numbers>

#include "platform/com/Unknown.h"
#include "platform/ole/Variant.h"
#include "platform/sync/Sync.h"
#include "server/config/ConfigTableRows.h"

// A provider's answer for a property other than the value: the tag then serves the request itself.
constexpr HRESULT kProviderUnknownProperty = MakeHResult(0xC0040401);

constexpr WORD kSignalQualityGood = 0xC0;

// The angle constant: four times the arc tangent of 1.
constexpr double kSignalAngleConstant = 2.0 * std::numbers::pi;

enum : LONG {
  kSignalCounter = 0,
  kSignalWriteCounter = 1,
  kSignalRandom = 2,
  kSignalRamp = 3,
  kSignalSine = 4,
  kSignalSquare = 5,
  kSignalTriangle = 6,
  kSignalStaircase = 7,
};

// {4D7E1B20-9C3A-4F61-8B25-71E0C9A4D301}
constexpr IID IID_IOPCValueProvider =
    MakeGuid(0x4D7E1B20, 0x9C3A, 0x4F61, {0x8B, 0x25, 0x71, 0xE0, 0xC9, 0xA4, 0xD3, 0x01});
// {4D7E1B20-9C3A-4F61-8B25-71E0C9A4D302}
constexpr IID IID_IOPCSimulationSignal =
    MakeGuid(0x4D7E1B20, 0x9C3A, 0x4F61, {0x8B, 0x25, 0x71, 0xE0, 0xC9, 0xA4, 0xD3, 0x02});
// {4D7E1B20-9C3A-4F61-8B25-71E0C9A4D303}
constexpr IID IID_IOPCSignalOffsetAmplitude =
    MakeGuid(0x4D7E1B20, 0x9C3A, 0x4F61, {0x8B, 0x25, 0x71, 0xE0, 0xC9, 0xA4, 0xD3, 0x03});
// {4D7E1B20-9C3A-4F61-8B25-71E0C9A4D304}
constexpr IID IID_IOPCSignalPeriodPhase =
    MakeGuid(0x4D7E1B20, 0x9C3A, 0x4F61, {0x8B, 0x25, 0x71, 0xE0, 0xC9, 0xA4, 0xD3, 0x04});
// {4D7E1B20-9C3A-4F61-8B25-71E0C9A4D305}
constexpr IID IID_IOPCSignalDutyCycle =
    MakeGuid(0x4D7E1B20, 0x9C3A, 0x4F61, {0x8B, 0x25, 0x71, 0xE0, 0xC9, 0xA4, 0xD3, 0x05});
// {4D7E1B20-9C3A-4F61-8B25-71E0C9A4D306}
constexpr IID IID_IOPCSignalStepCount =
    MakeGuid(0x4D7E1B20, 0x9C3A, 0x4F61, {0x8B, 0x25, 0x71, 0xE0, 0xC9, 0xA4, 0xD3, 0x06});

// A source of item values other than the device.
struct IOPCValueProvider : virtual IUnknown {
  // Property 0 only: value, time stamp (now) and quality (0xC0). Another property id answers
  // kProviderUnknownProperty and leaves the outputs untouched.
  virtual HRESULT Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) = 0;
  // Property 0 only (kProviderUnknownProperty otherwise).
  virtual HRESULT Write(DWORD propertyId, const VARIANT* value) = 0;
};

struct IOPCSimulationSignal : IOPCValueProvider {
  virtual HRESULT GetType(LONG* type) = 0;
};

// The setters store their value as it is, under the signal's lock.
struct IOPCSignalOffsetAmplitude : virtual IUnknown {
  virtual HRESULT SetOffset(double offset) = 0;
  virtual HRESULT SetAmplitude(double amplitude) = 0;
};
struct IOPCSignalPeriodPhase : virtual IUnknown {
  virtual HRESULT SetPeriod(double seconds) = 0;
  virtual HRESULT SetPhase(double phase) = 0;
};
struct IOPCSignalDutyCycle : virtual IUnknown {
  virtual HRESULT SetDutyCycle(double fraction) = 0;
};
struct IOPCSignalStepCount : virtual IUnknown {
  virtual HRESULT SetStepCount(LONG steps) = 0;
};

class COPCSimulationSignal : public CUnknown,
                             public IOPCSimulationSignal,
                             public IOPCSignalOffsetAmplitude,
                             public IOPCSignalPeriodPhase,
                             public IOPCSignalDutyCycle,
                             public IOPCSignalStepCount {
 public:
  HRESULT Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) override;
  HRESULT Write(DWORD propertyId, const VARIANT* value) override;
  HRESULT GetType(LONG* type) override;

  HRESULT SetOffset(double offset) override;
  HRESULT SetAmplitude(double amplitude) override;
  HRESULT SetPeriod(double seconds) override;
  HRESULT SetPhase(double phase) override;
  HRESULT SetDutyCycle(double fraction) override;
  HRESULT SetStepCount(LONG steps) override;

  // Read at a given time instead of now.
  HRESULT ReadAt(FILETIME now, DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value);
  LONG Type() const { return type_; }

  // Seconds since 1601 of a FILETIME.
  static double SecondsOf(FILETIME time);

 protected:
  explicit COPCSimulationSignal(LONG type) : type_(type) {}

  // The value at now, under the lock.
  virtual VARIANT Evaluate(FILETIME now) = 0;
  // The effect of a value write, under the lock.
  virtual HRESULT OnWrite(const VARIANT& value);

  // The position within the period, in [0, 1): ((t + phase / K) mod period) / period.
  double PhaseFraction(double t) const;
  // offset + w * amplitude as VT_R8.
  VARIANT Analog(double w) const;

  void* GetInterface(REFIID iid) override;
  // Which parameter groups the class offers.
  virtual bool OffersGroup(REFIID iid) const = 0;

  CCriticalSection lock_;
  LONG count_ = 0;
  double offset_ = 0.0;
  double amplitude_ = 0.0;
  double period_ = 0.0;
  double phase_ = 0.0;
  double dutyCycle_ = 0.0;
  LONG stepCount_ = 0;

 private:
  const LONG type_;
};

// A new signal object of a type 0..7; E_INVALIDARG for another type.
HRESULT CreateSimulationSignal(LONG type, ComPtr<COPCSimulationSignal>& signal);

// Applies a SimulationSignals row: keeps signal when it exists and has the row's type, else puts a
// new object of that type in it (E_INVALIDARG for a type outside 0..7, signal unchanged); then sets
// offset, amplitude, period, phase, duty cycle or step count as the type uses them.
HRESULT ApplySimulationSignalRow(const SimulationSignalsRow& row, ComPtr<IOPCSimulationSignal>& signal);

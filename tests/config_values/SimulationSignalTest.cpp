// Simulation signals: each shape at known times, counters, writes, rows, interfaces, sharing.
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "platform/time/Time.h"
#include "server/config/COPCSimulationSignal.h"
#include "server/config/COPCSimulationSignalTypes.h"

namespace {

// A wall-clock second that is a whole multiple of every period used below (8, 10 and 1 s).
constexpr double kCycleStart = 13'000'000'000.0;

// FILETIME counts units of 100 ns, hence the factor 1e7. At 1.3e10 seconds a double resolves about
// 2 microseconds, so a fraction such as 2.4 s is close but not exact, while halves and quarters of
// a second are.
FILETIME At(double secondsAfterCycleStart) {
  return static_cast<FILETIME>(std::llround((kCycleStart + secondsAfterCycleStart) * 1e7));
}

// Builds the signal through ApplySimulationSignalRow, starting from a null pointer so that a new
// object is created. The cast relies on the object behind the interface being a
// COPCSimulationSignal. The returned pointer must hold its own reference, because the local one is
// released on return.
ComPtr<COPCSimulationSignal> Signal(LONG type, double offset, double amplitude, double period = 0,
                                    double phase = 0, double duty = 0, LONG steps = 0) {
  SimulationSignalsRow row;
  row.SignalType = type;
  row.SignalOffset = offset;
  row.SignalAmplitude = amplitude;
  row.SignalPeriod = period;
  row.SignalPhase = phase;
  row.DutyCycle = duty;
  row.StepCount = steps;
  ComPtr<IOPCSimulationSignal> signal;
  EXPECT_EQ(ApplySimulationSignalRow(row, signal), S_OK);
  return ComPtr<COPCSimulationSignal>(static_cast<COPCSimulationSignal*>(signal.Get()));
}

// Reads property 0 at a chosen time instead of the current one, which makes the waveform results
// repeatable. The stamp must be exactly the time asked for.
VARIANT ValueAt(COPCSimulationSignal& signal, double seconds) {
  FILETIME stamp = 0;
  WORD quality = 0;
  VARIANT value;
  EXPECT_EQ(signal.ReadAt(At(seconds), 0, &stamp, &quality, &value), S_OK);
  EXPECT_EQ(stamp, At(seconds));
  EXPECT_EQ(quality, 0xC0);
  return value;
}

double AnalogAt(COPCSimulationSignal& signal, double seconds) {
  VARIANT value = ValueAt(signal, seconds);
  EXPECT_EQ(value.vt, VT_R8);
  return value.dblVal;
}

// This is itself a read, so on a read counter it adds one and returns the new count. The
// expectations must include it: after a write of 10 it returns 11. On a write counter it changes
// nothing.
LONG CountOf(COPCSimulationSignal& signal) {
  VARIANT value = ValueAt(signal, 0);
  EXPECT_EQ(value.vt, VT_I4);
  return value.lVal;
}

}  // namespace

// Every case has its own signal object and one read, so no case depends on an earlier one. The
// times are offsets from kCycleStart, where a period of 8, 10 or 1 s begins.
TEST(SimulationSignal, WaveformsAtKnownTimes) {
  struct Case {
    const char* name;
    ComPtr<COPCSimulationSignal> signal;
    double seconds;
    double expected;
  };
  const double pi = std::numbers::pi;
  // The ramp gives offset + amplitude * fraction of the period: at 2.5 s of 10 that is 3 + 2 *
  // 0.25 = 3.5, and 12.5 s wraps to the same point. The square is at the offset until the duty
  // fraction, and the edge belongs to the high part. The triangle with duty 0.2 rises for 2 s and
  // falls for 8 s, so at 6 s it is (10 - 6) / 8 = 0.5. Five stairs over amplitude 8 are 8 / (5 -
  // 1) = 2 high: 3 s lies in step 1 and gives 1 + 2 = 3.
  const std::vector<Case> cases = {
      {"ramp start", Signal(kSignalRamp, 3, 2, 10), 0, 3},
      {"ramp quarter", Signal(kSignalRamp, 3, 2, 10), 2.5, 3.5},
      {"ramp end", Signal(kSignalRamp, 3, 2, 10), 9.9, 4.98},
      {"ramp next cycle", Signal(kSignalRamp, 3, 2, 10), 12.5, 3.5},
      // The phase shifts the other shapes by phase / K seconds: half a second for pi.
      {"ramp phase pi, 1 s period", Signal(kSignalRamp, 0, 1, 1, pi), 0, 0.5},
      {"ramp phase pi, 10 s period", Signal(kSignalRamp, 0, 1, 10, pi), 0, 0.05},
      {"sine zero", Signal(kSignalSine, 1, 2, 8), 0, 1},
      {"sine quarter", Signal(kSignalSine, 1, 2, 8), 2, 3},
      {"sine three quarters", Signal(kSignalSine, 1, 2, 8), 6, -1},
      {"sine phase", Signal(kSignalSine, 0, 1, 8, pi / 2), 0, 1},
      {"square low part", Signal(kSignalSquare, 3, 2, 10, 0, 0.25), 2.4, 3},
      {"square edge", Signal(kSignalSquare, 3, 2, 10, 0, 0.25), 2.5, 5},
      {"square high part", Signal(kSignalSquare, 3, 2, 10, 0, 0.25), 9.9, 5},
      {"triangle rising", Signal(kSignalTriangle, 0, 4, 10, 0, 0.5), 2.5, 2},
      {"triangle top", Signal(kSignalTriangle, 0, 4, 10, 0, 0.5), 5, 4},
      {"triangle falling", Signal(kSignalTriangle, 0, 4, 10, 0, 0.5), 7.5, 2},
      {"triangle uneven", Signal(kSignalTriangle, 0, 1, 10, 0, 0.2), 6, 0.5},
      {"triangle duty 0 starts at the top", Signal(kSignalTriangle, 0, 1, 10, 0, 0), 0, 1},
      {"triangle duty 0 falls", Signal(kSignalTriangle, 0, 1, 10, 0, 0), 2.5, 0.75},
      {"triangle duty 1 rises", Signal(kSignalTriangle, 0, 1, 10, 0, 1), 7.5, 0.75},
      {"staircase step 0", Signal(kSignalStaircase, 1, 8, 10, 0, 0, 5), 1, 1},
      {"staircase step 1", Signal(kSignalStaircase, 1, 8, 10, 0, 0, 5), 3, 3},
      {"staircase step 2", Signal(kSignalStaircase, 1, 8, 10, 0, 0, 5), 5, 5},
      {"staircase step 3", Signal(kSignalStaircase, 1, 8, 10, 0, 0, 5), 7, 7},
      {"staircase step 4", Signal(kSignalStaircase, 1, 8, 10, 0, 0, 5), 9, 9},
      {"staircase one step stays at the offset", Signal(kSignalStaircase, 1, 8, 10, 0, 0, 1), 9, 1},
      {"staircase no steps stays at the offset", Signal(kSignalStaircase, 1, 8, 10, 0, 0, 0), 9, 1},
      {"ramp without a period holds", Signal(kSignalRamp, 3, 2, 0), 4, 3},
      {"sine without a period holds its phase", Signal(kSignalSine, 0, 1, 0, pi / 2), 4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The wall-clock seconds are around 1.3e10, so the sine keeps about five decimals.
    EXPECT_NEAR(AnalogAt(*c.signal, c.seconds), c.expected, 1e-4);
  }
}

// Two separate objects must give the very same double, since a waveform depends on the time and
// its settings and not on when the object was created.
TEST(SimulationSignal, SignalsOfOnePeriodMoveInStepWithTheClock) {
  auto a = Signal(kSignalRamp, 0, 1, 10);
  auto b = Signal(kSignalRamp, 0, 1, 10);
  EXPECT_EQ(AnalogAt(*a, 3.25), AnalogAt(*b, 3.25));
  // Read takes the time from the clock, so its stamp must lie between a time taken before the call
  // and one taken after it.
  FILETIME before = FileTimeNow();
  FILETIME stamp = 0;
  WORD quality = 0;
  VARIANT value;
  ASSERT_EQ(a->Read(0, &stamp, &quality, &value), S_OK);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, FileTimeNow());
  ASSERT_EQ(value.vt, VT_R8);
  EXPECT_GE(value.dblVal, 0.0);
  // Strictly below 1: the fraction of the period restarts at 0 and does not reach 1, so the ramp
  // never gives offset + amplitude.
  EXPECT_LT(value.dblVal, 1.0);
}

TEST(SimulationSignal, CounterAdvancesOnEveryReadOfEveryItemAndTakesIntegerWrites) {
  auto counter = Signal(kSignalCounter, 0, 0);
  // Two items sharing the signal read through their own references.
  ComPtr<IOPCValueProvider> first(counter.Get()), second(counter.Get());
  FILETIME stamp;
  WORD quality;
  VARIANT value;
  // The count goes up before it is returned, so the first read of a new counter gives 1, not 0.
  ASSERT_EQ(first->Read(0, &stamp, &quality, &value), S_OK);
  EXPECT_EQ(value.lVal, 1);
  ASSERT_EQ(second->Read(0, &stamp, &quality, &value), S_OK);
  EXPECT_EQ(value.lVal, 2);
  // A write replaces the count, and the next read adds to it: 10 becomes 11.
  VARIANT ten = MakeVariantI4(10);
  EXPECT_EQ(first->Write(0, &ten), S_OK);
  EXPECT_EQ(CountOf(*counter), 11);
  // A value of another integer type is refused and not converted. The count stays at 11, so the
  // following read gives 12 and not 51.
  VARIANT notAnI4 = MakeVariantI2(50);
  EXPECT_EQ(first->Write(0, &notAnI4), E_FAIL);
  EXPECT_EQ(CountOf(*counter), 12);
  VARIANT top = MakeVariantI4(INT32_MAX);
  EXPECT_EQ(first->Write(0, &top), S_OK);
  EXPECT_EQ(CountOf(*counter), INT32_MIN) << "the 32-bit count wraps";
}

TEST(SimulationSignal, WriteCounterCountsWritesNotReads) {
  auto counter = Signal(kSignalWriteCounter, 0, 0);
  // Repeated reads must leave the count at 0, unlike those of the read counter.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(CountOf(*counter), 0);
  // The written value does not matter: a string and an empty variant count as one write each,
  // which makes 2.
  VARIANT anything = MakeVariantBstr("x");
  VARIANT empty;
  EXPECT_EQ(counter->Write(0, &anything), S_OK);
  EXPECT_EQ(counter->Write(0, &empty), S_OK);
  EXPECT_EQ(CountOf(*counter), 2);
}

// The loop checks the range of real draws. Chance alone would rarely hit the ends, so the mapping
// of a draw to a value is checked directly below.
TEST(SimulationSignal, RandomValuesStayWithinOffsetAndAmplitude) {
  auto random = Signal(kSignalRandom, 10, 5);
  for (int i = 0; i < 2000; ++i) {
    double v = AnalogAt(*random, i);
    ASSERT_GE(v, 10.0);
    ASSERT_LE(v, 15.0);
  }
  auto* typed = static_cast<COPCRandomSignal*>(random.Get());
  // Draws run from 0 to 32767 and both ends are reachable: 10 + 5 * 0 / 32767 = 10 and 10 + 5 *
  // 32767 / 32767 = 15. That is why the upper bound in the loop is inclusive.
  EXPECT_EQ(typed->ValueOfDraw(0), 10.0);
  EXPECT_EQ(typed->ValueOfDraw(32767), 15.0);
}

TEST(SimulationSignal, OnlyTheValuePropertyIsServed) {
  auto sine = Signal(kSignalSine, 0, 1, 8);
  // The sevens are markers: a refused read must leave the stamp, the quality and the value as the
  // caller had them.
  FILETIME stamp = 7;
  WORD quality = 7;
  VARIANT value = MakeVariantI4(7);
  EXPECT_EQ(sine->Read(1, &stamp, &quality, &value), kProviderUnknownProperty);
  EXPECT_EQ(stamp, 7u);
  EXPECT_EQ(quality, 7);
  EXPECT_EQ(value.vt, VT_I4);
  EXPECT_EQ(sine->Write(5002, &value), kProviderUnknownProperty);
  EXPECT_EQ(sine->Write(0, &value), S_OK) << "writes to waveforms are accepted and ignored";
  EXPECT_EQ(static_cast<unsigned>(kProviderUnknownProperty), 0xC0040401u);
}

TEST(SimulationSignal, EachTypeOffersExactlyTheParameterGroupsItUses) {
  struct Case {
    LONG type;
    bool offsetAmplitude, periodPhase, dutyCycle, stepCount;
  };
  const Case cases[] = {
      {kSignalCounter, false, false, false, false}, {kSignalWriteCounter, false, false, false, false},
      {kSignalRandom, true, false, false, false},   {kSignalRamp, true, true, false, false},
      {kSignalSine, true, true, false, false},      {kSignalSquare, true, true, true, false},
      {kSignalTriangle, true, true, true, false},   {kSignalStaircase, true, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    ComPtr<COPCSimulationSignal> signal;
    ASSERT_EQ(CreateSimulationSignal(c.type, signal), S_OK);
    LONG type = -1;
    EXPECT_EQ(signal->GetType(&type), S_OK);
    EXPECT_EQ(type, c.type);
    IUnknown* unknown = static_cast<IOPCSimulationSignal*>(signal.Get());
    ComPtr<IOPCSignalOffsetAmplitude> offsetAmplitude;
    ComPtr<IOPCSignalPeriodPhase> periodPhase;
    ComPtr<IOPCSignalDutyCycle> dutyCycle;
    ComPtr<IOPCSignalStepCount> stepCount;
    ComPtr<IOPCValueProvider> provider;
    // Comparing success with the expected flag checks both directions: a triangle must offer the
    // duty cycle and must also refuse the step count.
    EXPECT_EQ(SUCCEEDED(QueryInterfaceAs(unknown, IID_IOPCSignalOffsetAmplitude, offsetAmplitude)),
              c.offsetAmplitude);
    EXPECT_EQ(SUCCEEDED(QueryInterfaceAs(unknown, IID_IOPCSignalPeriodPhase, periodPhase)), c.periodPhase);
    EXPECT_EQ(SUCCEEDED(QueryInterfaceAs(unknown, IID_IOPCSignalDutyCycle, dutyCycle)), c.dutyCycle);
    EXPECT_EQ(SUCCEEDED(QueryInterfaceAs(unknown, IID_IOPCSignalStepCount, stepCount)), c.stepCount);
    ASSERT_EQ(QueryInterfaceAs(unknown, IID_IOPCValueProvider, provider), S_OK);
    // The value is a VT_I4 because the read counter refuses other types; the remaining signals
    // accept it as well.
    VARIANT value = MakeVariantI4(1);
    EXPECT_EQ(provider->Write(0, &value), S_OK);
  }
  // Numbers just outside the eight types are refused, and the output pointer stays null.
  ComPtr<COPCSimulationSignal> none;
  EXPECT_EQ(CreateSimulationSignal(8, none), E_INVALIDARG);
  EXPECT_EQ(CreateSimulationSignal(-1, none), E_INVALIDARG);
  EXPECT_FALSE(none);
}

TEST(SimulationSignal, RowsUpdateInPlaceReplaceOnTypeChangeAndRefuseUnknownTypes) {
  SimulationSignalsRow row;
  row.SignalType = kSignalRamp;
  row.SignalAmplitude = 1;
  row.SignalPeriod = 10;
  ComPtr<IOPCSimulationSignal> signal;
  ASSERT_EQ(ApplySimulationSignalRow(row, signal), S_OK);
  // Neither raw pointer holds a reference. The ramp is read only while signal still owns it, and
  // after the type change original is used just for comparing addresses.
  IOPCSimulationSignal* original = signal.Get();
  auto* ramp = static_cast<COPCSimulationSignal*>(original);

  row.SignalOffset = 100;  // a reload changes the running object
  ASSERT_EQ(ApplySimulationSignalRow(row, signal), S_OK);
  EXPECT_EQ(signal.Get(), original);
  // The new offset is in effect with the old amplitude and period: 100 + 1 * 5 / 10 = 100.5.
  EXPECT_NEAR(AnalogAt(*ramp, 5), 100.5, 1e-9);

  row.SignalType = kSignalSine;
  ASSERT_EQ(ApplySimulationSignalRow(row, signal), S_OK);
  EXPECT_NE(signal.Get(), original);
  LONG type = -1;
  signal->GetType(&type);
  EXPECT_EQ(type, kSignalSine);

  // The second reference keeps the sine alive, so the comparison after the refused row is made
  // with an object that still exists.
  ComPtr<IOPCSimulationSignal> kept = signal;
  row.SignalType = 8;
  EXPECT_EQ(ApplySimulationSignalRow(row, signal), E_INVALIDARG);
  EXPECT_EQ(signal.Get(), kept.Get());
  // A refused row must not create anything either: a pointer that was null stays null.
  ComPtr<IOPCSimulationSignal> fresh;
  row.SignalType = -3;
  EXPECT_EQ(ApplySimulationSignalRow(row, fresh), E_INVALIDARG);
  EXPECT_FALSE(fresh);
}

// An increment that is not atomic would lose counts when threads overlap, and the final count
// would then be too low.
TEST(SimulationSignal, SharedCounterCountsEveryReadFromManyThreads) {
  auto counter = Signal(kSignalCounter, 0, 0);
  constexpr int kThreads = 4, kReads = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&counter] {
      // Each thread has its own output variables, so the counter is the one object they share and
      // change.
      FILETIME stamp;
      WORD quality;
      VARIANT value;
      for (int i = 0; i < kReads; ++i) counter->Read(0, &stamp, &quality, &value);
    });
  for (auto& thread : threads) thread.join();
  // 4 * 2000 = 8000 reads by the threads, plus the read made by CountOf itself, give 8001. The
  // joins must come first, or the count could still be moving.
  EXPECT_EQ(CountOf(*counter), kThreads * kReads + 1);
}

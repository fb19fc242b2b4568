// The eight simulation signal classes, one per signal type.
#pragma once
#include <random>

#include "server/config/COPCSimulationSignal.h"

// Declares signal classes that share the base COPCSimulationSignal and differ in the overrides
// they supply. Each constructor passes its own signal type constant to the base, and Evaluate and
// OffersGroup are overridden everywhere, while only the two counters replace OnWrite. The
// overrides are protected, so outside code cannot call them directly on these classes.
class COPCCounterSignal : public COPCSimulationSignal {
 public:
  COPCCounterSignal() : COPCSimulationSignal(kSignalCounter) {}

 protected:
  VARIANT Evaluate(FILETIME now) override;
  HRESULT OnWrite(const VARIANT& value) override;
  bool OffersGroup(REFIID) const override { return false; }
};

// Evaluating this signal does not change it, unlike COPCCounterSignal: repeated evaluations give
// the same number until a write arrives.
class COPCWriteCounterSignal : public COPCSimulationSignal {
 public:
  COPCWriteCounterSignal() : COPCSimulationSignal(kSignalWriteCounter) {}

 protected:
  VARIANT Evaluate(FILETIME now) override;
  HRESULT OnWrite(const VARIANT& value) override;
  bool OffersGroup(REFIID) const override { return false; }
};

// ValueOfDraw is const and leaves the generator alone, so the scaling can be worked out for a
// known draw; Evaluate is what advances the sequence.
class COPCRandomSignal : public COPCSimulationSignal {
 public:
  COPCRandomSignal();
  // Value for a generator draw r in 0..32767: r * amplitude / 32767 + offset.
  double ValueOfDraw(int r) const;

 protected:
  VARIANT Evaluate(FILETIME now) override;
  bool OffersGroup(REFIID iid) const override;

 private:
  // Seeded in the constructor from the time mixed with the object's address, so signals created at
  // the same instant do not depend on the clock alone to differ.
  std::minstd_rand generator_;
};

class COPCRampSignal : public COPCSimulationSignal {
 public:
  COPCRampSignal() : COPCSimulationSignal(kSignalRamp) {}

 protected:
  VARIANT Evaluate(FILETIME now) override;
  bool OffersGroup(REFIID iid) const override;
};

class COPCSineSignal : public COPCSimulationSignal {
 public:
  COPCSineSignal() : COPCSimulationSignal(kSignalSine) {}

 protected:
  VARIANT Evaluate(FILETIME now) override;
  bool OffersGroup(REFIID iid) const override;
};

class COPCSquareSignal : public COPCSimulationSignal {
 public:
  COPCSquareSignal() : COPCSimulationSignal(kSignalSquare) {}

 protected:
  VARIANT Evaluate(FILETIME now) override;
  bool OffersGroup(REFIID iid) const override;
};

class COPCTriangleSignal : public COPCSimulationSignal {
 public:
  COPCTriangleSignal() : COPCSimulationSignal(kSignalTriangle) {}

 protected:
  VARIANT Evaluate(FILETIME now) override;
  bool OffersGroup(REFIID iid) const override;
};

class COPCStaircaseSignal : public COPCSimulationSignal {
 public:
  COPCStaircaseSignal() : COPCSimulationSignal(kSignalStaircase) {}

 protected:
  VARIANT Evaluate(FILETIME now) override;
  bool OffersGroup(REFIID iid) const override;
};

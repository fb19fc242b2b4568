// The simulated stations of one line: memory, injected faults and counters, shared by both threads.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/plcsim/CStationMemory.h"
#include "tools/plcsim/RandomFaults.h"

namespace plcsim {

enum class Framing { DirectNet, KSequence };

enum class FaultMode { Silent, BadLrc, Noise, Slow };

struct Faults {
  bool silent = false;  // no answer at all
  bool badLrc = false;  // replies carry a wrong check byte
  bool noise = false;   // garbage bytes before every transmission
  bool slow = false;    // the answer to a request comes late
  RandomFaultSetting random;  // faults on a share of the exchanges
};

struct StationStats {
  uint64_t directNet = 0;
  uint64_t kSequence = 0;
  uint64_t refused = 0;
};

class CSimulator {
 public:
  // Stations are added before serving starts; the set of stations never changes afterwards.
  bool AddStation(int number, int cpuType, std::string* error);
  bool HasStation(int number) const;
  std::optional<int> CpuTypeOf(int number) const;
  std::vector<int> StationNumbers() const;

  Faults FaultsOf(int number) const;
  bool SetFault(int number, FaultMode mode, bool on, std::string* error);
  bool SetRandomFaults(int number, const RandomFaultSetting& setting, std::string* error);

  // The random faults of every station come from one generator, so a run with the same seed and
  // the same master repeats itself.
  void SeedRandom(uint64_t seed);
  // Counts an exchange of the station (an enquiry it answers) and draws whether a fault of its
  // random setting spoils it, and which.
  RandomFault DrawRandomFault(int station);
  // A number from 0 to bound - 1 for the details of a fault (where a reply breaks off, ...).
  uint32_t RandomBelow(uint32_t bound);
  void CountInjected(int station, RandomFault kind);
  RandomFaultStats RandomStatsOf(int station) const;
  // Whether any station had random faults switched on since start.
  bool RandomFaultsUsed() const;

  // Operator access by configuration memory area; a failing call changes nothing.
  bool KindOfArea(int station, int area, ElementKind* kind, std::string* error) const;
  bool Set(int station, int area, uint32_t element, const std::vector<uint32_t>& values, std::string* error);
  bool Get(int station, int area, uint32_t element, uint32_t count, std::vector<uint32_t>* values,
           std::string* error) const;

  // Line access; false means the PLC refuses the request.
  bool Read(int station, AddressSpace space, uint32_t address, uint32_t count,
            std::vector<uint8_t>* data) const;
  bool Write(int station, AddressSpace space, uint32_t address, const std::vector<uint8_t>& data);
  bool CanWrite(int station, AddressSpace space, uint32_t address, uint32_t count) const;

  void CountServed(int station, Framing framing);
  void CountRefused(int station);
  StationStats StatsOf(int station) const;

 private:
  struct Station {
    explicit Station(int cpuType) : memory(cpuType) {}
    CStationMemory memory;
    Faults faults;
    StationStats stats;
    RandomFaultStats randomStats;
  };

  bool FindStation(int number, std::string* error) const;

  mutable std::mutex mutex_;
  std::map<int, Station> stations_;
  std::mt19937_64 random_{std::random_device{}()};
  bool randomUsed_ = false;
};

}  // namespace plcsim

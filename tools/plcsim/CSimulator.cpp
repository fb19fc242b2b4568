// Station table of the simulator; every access to memory, faults and counters takes one mutex.
#include "tools/plcsim/CSimulator.h"

#include "tools/plcsim/MemoryMap.h"

namespace plcsim {

// Keeps a map from station number to memory image, faults and counters that the line side and the
// operator side may use at the same time. Each public method holds the one mutex for its whole
// length, so none of them may call another public method; FindStation is the shared helper that
// runs under a lock already held. Stations have to be added first, because later calls look their
// number up. For an unknown station, methods with an error argument fail with a text, while the
// others fall back to an empty value, false or no effect.
bool CSimulator::AddStation(int number, int cpuType, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (cpuType < 0 || cpuType > kMaxCpuType) {
    *error = "CPU type " + std::to_string(cpuType) + " is not 0 to 10";
    return false;
  }
  if (stations_.count(number) != 0) {
    *error = "station " + std::to_string(number) + " is given twice";
    return false;
  }
  stations_.emplace(number, Station(cpuType));
  return true;
}

bool CSimulator::HasStation(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stations_.count(number) != 0;
}

std::optional<int> CSimulator::CpuTypeOf(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(number);
  if (it == stations_.end()) return std::nullopt;
  return it->second.memory.CpuType();
}

// The map is ordered by key, so the numbers come out ascending whatever the order of the
// AddStation calls.
std::vector<int> CSimulator::StationNumbers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<int> numbers;
  for (const auto& entry : stations_) numbers.push_back(entry.first);
  return numbers;
}

// Takes no lock itself: the caller must hold mutex_, and locking it again on the same thread would
// be undefined behaviour.
bool CSimulator::FindStation(int number, std::string* error) const {
  if (stations_.count(number) != 0) return true;
  *error = "no station " + std::to_string(number);
  return false;
}

// Hands out a copy made under the lock, so a caller works through an exchange with one consistent
// set of faults even if the operator changes them meanwhile.
Faults CSimulator::FaultsOf(int number) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(number);
  return it == stations_.end() ? Faults{} : it->second.faults;
}

bool CSimulator::SetFault(int number, FaultMode mode, bool on, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!FindStation(number, error)) return false;
  Faults& faults = stations_.at(number).faults;
  switch (mode) {
    case FaultMode::Silent:
      faults.silent = on;
      break;
    case FaultMode::BadLrc:
      faults.badLrc = on;
      break;
    case FaultMode::Noise:
      faults.noise = on;
      break;
    case FaultMode::Slow:
      faults.slow = on;
      break;
  }
  return true;
}

// Replaces the whole random setting of the station. randomUsed_ is only ever raised here, so a
// later call with 0 percent stops the faults but leaves RandomFaultsUsed true.
bool CSimulator::SetRandomFaults(int number, const RandomFaultSetting& setting, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!FindStation(number, error)) return false;
  stations_.at(number).faults.random = setting;
  if (setting.percent > 0) randomUsed_ = true;
  return true;
}

void CSimulator::SeedRandom(uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  random_.seed(seed);
}

RandomFault CSimulator::DrawRandomFault(int station) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(station);
  if (it == stations_.end()) return RandomFault::None;
  // Counted before the setting is looked at, so the total includes exchanges that pass while
  // random faults are off.
  ++it->second.randomStats.exchanges;
  const RandomFaultSetting& setting = it->second.faults.random;
  // Returns without touching the generator, so stations without random faults do not shift the
  // sequence the others draw from.
  if (setting.percent <= 0 || setting.kinds == 0) return RandomFault::None;
  // Thousandths of a percent, as the setting is given.
  const uint64_t share = static_cast<uint64_t>(setting.percent * 1000 + 0.5);
  // At 2.5 percent the share is 2500, so remainders 0 to 2499 out of 100000 give a fault. At 100
  // percent the share is 100000, which no remainder reaches, so every exchange is spoilt.
  if (random_() % 100000 >= share) return RandomFault::None;
  RandomFault kinds[kRandomFaultKinds];
  int count = 0;
  for (int i = 0; i < kRandomFaultKinds; ++i) {
    // Packs the enabled kinds to the front of the array, so that one draw below count picks among
    // them evenly, however the mask is scattered.
    if (setting.kinds & KindBit(RandomFaultOfIndex(i))) kinds[count++] = RandomFaultOfIndex(i);
  }
  // The early return on an empty mask keeps count above 0, provided the mask holds only bits of
  // the kinds listed here.
  return kinds[random_() % static_cast<uint64_t>(count)];
}

// A bound of 0 gives 0 without a draw, which avoids a division by zero and leaves the random
// sequence where it was.
uint32_t CSimulator::RandomBelow(uint32_t bound) {
  std::lock_guard<std::mutex> lock(mutex_);
  return bound == 0 ? 0 : static_cast<uint32_t>(random_() % bound);
}

void CSimulator::CountInjected(int station, RandomFault kind) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(station);
  if (it == stations_.end() || kind == RandomFault::None) return;
  // None has no counter and is turned away above, so the kind with value 1 uses slot 0.
  ++it->second.randomStats.injected[static_cast<int>(kind) - 1];
}

RandomFaultStats CSimulator::RandomStatsOf(int station) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(station);
  return it == stations_.end() ? RandomFaultStats{} : it->second.randomStats;
}

bool CSimulator::RandomFaultsUsed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return randomUsed_;
}

bool CSimulator::KindOfArea(int station, int area, ElementKind* kind, std::string* error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!FindStation(station, error)) return false;
  const CStationMemory& memory = stations_.at(station).memory;
  // A count of 0 makes this a test of the area alone, as no element is looked up.
  if (!memory.CheckElements(area, 0, 0, error)) return false;
  *kind = memory.KindOfArea(area);
  return true;
}

bool CSimulator::Set(int station, int area, uint32_t element, const std::vector<uint32_t>& values,
                     std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!FindStation(station, error)) return false;
  CStationMemory& memory = stations_.at(station).memory;
  // Range and values are both checked in full before SetElements runs, so a refused call leaves
  // the memory as it was.
  if (!memory.CheckElements(area, element, static_cast<uint32_t>(values.size()), error)) return false;
  const ElementKind kind = memory.KindOfArea(area);
  // The largest value depends on the element: 256 fits a word but is refused for a byte register,
  // and 2 is refused for a bit.
  const uint32_t limit = kind == ElementKind::Bit ? 1 : kind == ElementKind::ByteRegister ? 0xFF : 0xFFFF;
  for (uint32_t value : values) {
    if (value > limit) {
      *error = kind == ElementKind::Bit            ? "bit values are 0 or 1"
               : kind == ElementKind::ByteRegister ? "register values are 00 to FF"
                                                   : "word values are 0000 to FFFF";
      return false;
    }
  }
  memory.SetElements(area, element, values);
  return true;
}

bool CSimulator::Get(int station, int area, uint32_t element, uint32_t count, std::vector<uint32_t>* values,
                     std::string* error) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!FindStation(station, error)) return false;
  const CStationMemory& memory = stations_.at(station).memory;
  // GetElements stops at the first element outside the memory, so this check is what guarantees
  // exactly count values.
  if (!memory.CheckElements(area, element, count, error)) return false;
  *values = memory.GetElements(area, element, count);
  return true;
}

bool CSimulator::Read(int station, AddressSpace space, uint32_t address, uint32_t count,
                      std::vector<uint8_t>* data) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(station);
  return it != stations_.end() && it->second.memory.Read(space, address, count, data);
}

bool CSimulator::Write(int station, AddressSpace space, uint32_t address, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(station);
  return it != stations_.end() && it->second.memory.Write(space, address, data);
}

// The answer holds only while the lock is held, so Write repeats the same checks for itself.
bool CSimulator::CanWrite(int station, AddressSpace space, uint32_t address, uint32_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(station);
  return it != stations_.end() && it->second.memory.CanWrite(space, address, count);
}

void CSimulator::CountServed(int station, Framing framing) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(station);
  if (it == stations_.end()) return;
  if (framing == Framing::DirectNet) {
    ++it->second.stats.directNet;
  } else {
    ++it->second.stats.kSequence;
  }
}

void CSimulator::CountRefused(int station) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(station);
  if (it != stations_.end()) ++it->second.stats.refused;
}

StationStats CSimulator::StatsOf(int station) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = stations_.find(station);
  return it == stations_.end() ? StationStats{} : it->second.stats;
}

}  // namespace plcsim

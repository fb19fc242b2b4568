// Random faults on a share of a station's replies: the kinds, their names and the station's draw.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace plcsim {

// What a faulted exchange does to the station's answer.
enum class RandomFault {
  None,
  BadLrc,        // the reply frame carries a wrong check byte
  Truncate,      // the reply breaks off after a part of its bytes; then the station says nothing
  Garble,        // one byte of the reply is changed
  WrongStation,  // the enquiry is answered with another station's address, and the request as
                 // that station would answer it
};

constexpr int kRandomFaultKinds = 4;
// Bit of each kind in a kind set; index 0 is BadLrc.
constexpr unsigned KindBit(RandomFault kind) { return 1u << (static_cast<int>(kind) - 1); }
constexpr unsigned kAllRandomFaults = (1u << kRandomFaultKinds) - 1;

// The names used on the command line and in the counters: lrc, truncate, noise, station.
const char* RandomFaultName(RandomFault kind);
RandomFault RandomFaultOfIndex(int index);  // 0 .. kRandomFaultKinds - 1

// "lrc,truncate,noise,station" or any non-empty part of it; false with a reason otherwise.
bool ParseRandomFaultKinds(const std::string& text, unsigned* kinds, std::string* error);
// A percentage from 0 to 100 with up to three decimals ("1", "0.5"); false with a reason otherwise.
bool ParsePercent(const std::string& text, double* percent, std::string* error);

struct RandomFaultSetting {
  double percent = 0;  // share of exchanges faulted
  unsigned kinds = kAllRandomFaults;
};

// Exchanges (enquiries the station answered) and the faults injected into them, by kind.
struct RandomFaultStats {
  uint64_t exchanges = 0;
  std::array<uint64_t, kRandomFaultKinds> injected{};
  uint64_t InjectedTotal() const;
};

// "station N exchanges E injected I lrc L truncate T noise G station S".
std::string FormatRandomFaultStats(int station, const RandomFaultStats& stats);

}  // namespace plcsim

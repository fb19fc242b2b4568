// Control bytes and timing shared by the DirectNET and K-sequence slave framings.
#pragma once

#include <cstdint>

namespace plcsim {

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kEnq = 0x05;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kEtb = 0x17;

// An enquiry is letter, station + 0x20, ENQ.
constexpr uint8_t kDirectNetLetter = 'N';
constexpr uint8_t kKSequenceLetter = 'K';
constexpr int kStationOffset = 0x20;
constexpr int kMaxStation = 0xFF - kStationOffset;

// How long the slave waits for the master's next step of an exchange before giving it up.
constexpr int kStepTimeoutMs = 5000;
// A pause this long inside a frame means the frame is broken.
constexpr int kByteGapTimeoutMs = 1000;

}  // namespace plcsim

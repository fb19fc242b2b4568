// Test support: building expected DirectNET and K-sequence byte sequences.
#pragma once
#include <initializer_list>
#include <string>

#include "server/koyo/KoyoProtocol.h"
#include "tests/serial/PtyTestSupport.h"

// Concatenates pieces: a string piece contributes its characters, a byte piece itself.
struct Piece {
  Piece(const char* text) : bytes(text, text + std::char_traits<char>::length(text)) {}
  Piece(int byte) : bytes(1, static_cast<std::uint8_t>(byte)) {}
  Piece(const Bytes& b) : bytes(b) {}
  Bytes bytes;
};

inline Bytes Cat(std::initializer_list<Piece> pieces) {
  Bytes all;
  for (const Piece& piece : pieces) all.insert(all.end(), piece.bytes.begin(), piece.bytes.end());
  return all;
}

inline std::uint8_t Lrc(const Bytes& bytes, std::size_t first, std::size_t last) {
  std::uint8_t lrc = 0;
  for (std::size_t i = first; i <= last; ++i) lrc ^= bytes[i];
  return lrc;
}

// bytes followed by the check byte of bytes[first..last].
inline Bytes WithLrc(Bytes bytes, std::size_t first, std::size_t last) {
  bytes.push_back(Lrc(bytes, first, last));
  return bytes;
}

// A 17-byte DirectNET header: SOH, the 15 characters, ETB... given without SOH/ETB, checked over 1..14.
inline Bytes DirectNetHeader(const std::string& characters) {
  return WithLrc(Cat({SOH, characters.c_str(), ETB}), 1, 14);
}

// A DirectNET data block: STX, data, ETX, check byte of the data.
inline Bytes DirectNetData(const Bytes& data) {
  Bytes frame = Cat({STX, data, ETX});
  frame.push_back(Lrc(data, 0, data.size() - 1));
  return frame;
}

// A K-sequence request frame: SOH, body, ETB, check byte of the body.
inline Bytes KSequenceRequest(const Bytes& body) {
  Bytes frame = Cat({SOH, body, ETB});
  frame.push_back(Lrc(body, 0, body.size() - 1));
  return frame;
}

// A K-sequence reply: STX, length (low first), 0xC0, two header bytes, data, ETX, check byte of
// everything between STX and ETX.
inline Bytes KSequenceReply(const Bytes& data) {
  const std::size_t length = data.size() + 3;
  Bytes frame = Cat({STX, int(length & 0xFF), int(length >> 8), 0xC0, 0x00, 0x00, data, ETX});
  frame.push_back(Lrc(frame, 1, frame.size() - 2));
  return frame;
}

// Builds a D-Bus message from fuzz input: the values of an expected signature, where the input may at
// any value put a value of another D-Bus type instead, as a hostile or broken peer could.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fuzzbus {

// Reads the fuzz input front to back; past its end every read gives zeros.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  template <class T>
  T Integer() {
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) bits |= std::uint64_t{Byte()} << (8 * i);
    return static_cast<T>(bits);
  }
  double Real();
  // Length byte, then that many bytes, made valid UTF-8 without NUL (sd-bus accepts nothing else,
  // and refuses anything else on receipt).
  std::string Text();

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// The input's form of a message, value by value:
//   top    := shape value            a value of the message's signature; shape >= kDeviate puts a
//                                     value of a type the input chooses there instead: shape type value
//   y b    := 1 byte      n q := 2 bytes     i u := 4 bytes     x t d := 8 bytes (little endian)
//   s o    := length byte, bytes      g := type
//   v      := shape type value        the content type when shape >= kDeviate or nothing is expected
//          |  shape value             else, with the expected content type
//   a T    := count byte, count values of T              (T...) := one value of each field
//   type   := byte: a basic type, v, an array, a struct of 1 to 4 fields or a dictionary
// A (qv) is a VARTYPE (2 bytes) and a variant expected to carry the D-Bus type of that VARTYPE (a
// string for a VARTYPE without one). Values inside arrays and structs cannot deviate: their type
// is fixed by the container's signature, on the wire as here.
constexpr std::uint8_t kDeviate = 0xE0;

// The message holding the values of signature (a sequence of complete types), sealed and at its
// start for reading; nullopt when the input asks for more values than a message may sensibly hold
// or sd-bus refuses what the input built (too deep, too long).
std::optional<sdbus::PlainMessage> BuildMessage(FuzzInput& input, std::string_view signature);

// An empty plain message to append to.
sdbus::PlainMessage NewMessage();

}  // namespace fuzzbus

// Turns fuzz input into D-Bus messages whose values follow, or defy, an expected signature.
#include "fuzz/bus/FuzzMessage.h"

#include <cstring>

#include "interfaces/marshal/VariantMarshal.h"

namespace sdbus {
// Exported by sdbus-c++ (its Variant is built on it) but not declared in its headers: a message
// of a connection that never connects, for values outside any call.
PlainMessage createPlainMessage();
}  // namespace sdbus

namespace fuzzbus {

namespace {

// Beyond these the input is not used: the bus itself limits a message long before.
constexpr int kMaxTypeDepth = 6;      // of a type the input makes up
constexpr int kMaxValueDepth = 64;    // of containers in the whole message, variants included
constexpr int kMaxValues = 20000;     // appended in one message

struct TooMuch {};

constexpr char kBasicTypes[] = "ybnqiuxtdsog";

std::size_t CompleteTypeLength(std::string_view signature) {
  std::size_t i = 0;
  while (i < signature.size() && signature[i] == 'a') ++i;
  if (i >= signature.size()) return signature.size();
  const char open = signature[i];
  if (open != '(' && open != '{') return i + 1;
  const char close = open == '(' ? ')' : '}';
  int depth = 0;
  for (; i < signature.size(); ++i) {
    if (signature[i] == open) ++depth;
    if (signature[i] == close && --depth == 0) return i + 1;
  }
  return signature.size();
}

class Builder {
 public:
  Builder(FuzzInput& input, sdbus::Message& message) : input_(input), message_(message) {}

  void AppendAll(std::string_view signature) {
    while (!signature.empty()) {
      const std::size_t length = CompleteTypeLength(signature);
      AppendTop(signature.substr(0, length));
      signature.remove_prefix(length);
    }
  }

 private:
  std::string RandomType(int depth) {
    const std::uint8_t b = input_.Byte();
    if (depth >= kMaxTypeDepth || b < 0x90) return std::string(1, kBasicTypes[b % (sizeof kBasicTypes - 1)]);
    switch (b % 4) {
      case 0:
        return "v";
      case 1:
        return "a" + RandomType(depth + 1);
      case 2: {
        std::string fields = "(";
        const int count = 1 + input_.Byte() % 4;
        for (int i = 0; i < count; ++i) fields += RandomType(depth + 1);
        return fields + ")";
      }
      default:
        return std::string("a{") + kBasicTypes[input_.Byte() % (sizeof kBasicTypes - 1)] + RandomType(depth + 1) +
               "}";
    }
  }

  // A value in the message's own signature: the input may send one of another type there.
  void AppendTop(std::string_view type) {
    if (input_.Byte() >= kDeviate) {
      AppendPayload(RandomType(0), {}, 0);
    } else {
      AppendPayload(type, {}, 0);
    }
  }

  // hint: the content type a variant is expected to carry; empty for one of the input's choosing.
  void AppendPayload(std::string_view type, const std::string& hint, int depth) {
    if (++values_ > kMaxValues || depth > kMaxValueDepth) throw TooMuch{};
    switch (type.front()) {
      case 'y': message_ << input_.Byte(); return;
      case 'b': message_ << static_cast<bool>(input_.Byte() & 1); return;
      case 'n': message_ << input_.Integer<std::int16_t>(); return;
      case 'q': message_ << input_.Integer<std::uint16_t>(); return;
      case 'i': message_ << input_.Integer<std::int32_t>(); return;
      case 'u': message_ << input_.Integer<std::uint32_t>(); return;
      case 'x': message_ << input_.Integer<std::int64_t>(); return;
      case 't': message_ << input_.Integer<std::uint64_t>(); return;
      case 'd': message_ << input_.Real(); return;
      case 's': message_ << input_.Text(); return;
      case 'o': message_ << ObjectPath(); return;
      case 'g': message_ << sdbus::Signature(RandomType(0)); return;
      case 'v': {
        const bool deviate = input_.Byte() >= kDeviate;
        const std::string contents = deviate || hint.empty() ? RandomType(0) : hint;
        message_.openVariant(contents);
        AppendPayload(contents, {}, depth + 1);
        message_.closeVariant();
        return;
      }
      case 'a': AppendArray(type.substr(1), depth); return;
      case '(': AppendStruct(type, depth); return;
      default: throw TooMuch{};  // not a type this builder makes
    }
  }

  void AppendArray(std::string_view element, int depth) {
    const int count = input_.Byte();
    if (element.front() == '{') {
      const std::string_view inner = element.substr(1, element.size() - 2);
      message_.openContainer(std::string(element));
      for (int i = 0; i < count; ++i) {
        message_.openDictEntry(std::string(inner));
        AppendPayload(inner.substr(0, 1), {}, depth + 1);
        AppendPayload(inner.substr(1), {}, depth + 1);
        message_.closeDictEntry();
      }
      message_.closeContainer();
      return;
    }
    message_.openContainer(std::string(element));
    for (int i = 0; i < count; ++i) AppendPayload(element, {}, depth + 1);
    message_.closeContainer();
  }

  void AppendStruct(std::string_view type, int depth) {
    std::string_view fields = type.substr(1, type.size() - 2);
    message_.openStruct(std::string(fields));
    if (fields == "qv") {
      // A VARIANT: its VARTYPE chooses the content type the variant is expected to carry.
      const std::uint16_t vt = input_.Integer<std::uint16_t>();
      message_ << vt;
      const std::string contents = marshal::BusSignatureOf(vt);
      AppendPayload("v", contents.empty() ? "s" : contents, depth + 1);
    } else {
      while (!fields.empty()) {
        const std::size_t length = CompleteTypeLength(fields);
        AppendPayload(fields.substr(0, length), {}, depth + 1);
        fields.remove_prefix(length);
      }
    }
    message_.closeStruct();
  }

  sdbus::ObjectPath ObjectPath() {
    std::string path = "/";
    for (char c : input_.Text()) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (plain) {
        path += c;
      } else if (path.back() != '/') {
        path += '/';
      }
    }
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return sdbus::ObjectPath(path);
  }

  FuzzInput& input_;
  sdbus::Message& message_;
  int values_ = 0;
};

}  // namespace

double FuzzInput::Real() {
  const std::uint64_t bits = Integer<std::uint64_t>();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

std::string FuzzInput::Text() {
  const std::size_t length = Byte();
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    const std::uint8_t b = Byte();
    if (b == 0) {
      text += "\xC4\x80";  // U+0100 in place of a NUL
    } else if (b < 0x80) {
      text += static_cast<char>(b);
    } else {  // U+0080..U+00FF
      text += static_cast<char>(0xC0 | (b >> 6));
      text += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return text;
}

sdbus::PlainMessage NewMessage() { return sdbus::createPlainMessage(); }

std::optional<sdbus::PlainMessage> BuildMessage(FuzzInput& input, std::string_view signature) {
  sdbus::PlainMessage message = NewMessage();
  try {
    Builder(input, message).AppendAll(signature);
    message.seal();
  } catch (const TooMuch&) {
    return std::nullopt;
  } catch (const sdbus::Error&) {
    return std::nullopt;  // sd-bus refused the value: no peer can send it either
  }
  return message;
}

}  // namespace fuzzbus

// Name comparison and item ID splitting of the address space.
#include "server/config/AddressSpaceNames.h"

#include <atomic>

namespace {

std::atomic<bool> namesCaseSensitive{false};

// Decodes one UTF-8 sequence at text[pos]; an invalid byte becomes 0xDC00 + byte (a lone
// surrogate, which no valid sequence decodes to) and advances by one.
char32_t DecodeAt(std::string_view text, std::size_t& pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  auto invalid = [&]() {
    ++pos;
    return static_cast<char32_t>(0xDC00 + lead);
  };
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return invalid();
  }
  if (pos + length > text.size()) return invalid();
  for (int i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[pos + i]);
    if ((next & 0xC0) != 0x80) return invalid();
    cp = (cp << 6) | (next & 0x3F);
  }
  static constexpr char32_t kMinimum[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return invalid();
  pos += length;
  return cp;
}

// Lower-case folding for the scripts plant names use: Latin (with Latin-1 and Latin Extended-A),
// Greek and Cyrillic.
char32_t FoldCase(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp + 0x20;
  if (cp < 0xC0) return cp;
  if (cp <= 0xDE) return cp == 0xD7 ? cp : cp + 0x20;
  if (cp >= 0x100 && cp <= 0x137) return cp | 1;
  if (cp >= 0x139 && cp <= 0x148) return (cp & 1) ? cp + 1 : cp;
  if (cp >= 0x14A && cp <= 0x177) return cp | 1;
  if (cp == 0x178) return 0xFF;
  if (cp >= 0x179 && cp <= 0x17E) return (cp & 1) ? cp + 1 : cp;
  if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 0x20;
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;
  return cp;
}

// Orders code points as their UTF-16 encodings order: supplementary characters (lead surrogates
// 0xD800..) sort before 0xE000..0xFFFF.
std::uint32_t Utf16OrderKey(char32_t cp) { return (cp >= 0xE000 && cp <= 0xFFFF) ? cp + 0x110000 : cp; }

}  // namespace

void SetAddressSpaceNamesCaseSensitive(bool caseSensitive) {
  namesCaseSensitive.store(caseSensitive, std::memory_order_relaxed);
}

bool AddressSpaceNamesCaseSensitive() { return namesCaseSensitive.load(std::memory_order_relaxed); }

int CompareNodeNames(std::string_view a, std::string_view b, bool caseSensitive) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ca = DecodeAt(a, i);
    char32_t cb = DecodeAt(b, j);
    if (!caseSensitive) {
      ca = FoldCase(ca);
      cb = FoldCase(cb);
    }
    const std::uint32_t ka = Utf16OrderKey(ca);
    const std::uint32_t kb = Utf16OrderKey(cb);
    if (ka != kb) return ka < kb ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

void SplitItemID(std::string_view itemId, std::string_view& first, std::string_view& rest,
                 bool& hasSeparator) {
  const std::size_t at = itemId.find(kAddressSpaceSeparator);
  hasSeparator = at != std::string_view::npos;
  if (!hasSeparator) {
    first = itemId;
    rest = {};
    return;
  }
  first = itemId.substr(0, at);
  rest = itemId.substr(at + kAddressSpaceSeparator.size());
}

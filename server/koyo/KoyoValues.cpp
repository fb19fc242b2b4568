// Koyo value conversions between PLC words or bits and OPC values, and the item-level read and write.
#include "server/koyo/KoyoValues.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "server/koyo/IKoyoRangeRegistry.h"
#include "server/koyo/KoyoMemoryMap.h"

namespace {

// Converts between OPC values and the words or bits of a Koyo PLC, and reads or writes a whole
// item. The memory area decides whether an item takes the bit path or the word path. A read calls
// the operation first and decodes only when the quality is not bad; a write encodes the complete
// value before it calls the operation, so a value that cannot be converted is not sent. BuildValue
// and ValueElements let scalars and arrays share the same per-value code. S_FALSE travels from the
// BCD decoders up to ReadKoyoValue, which turns it into bad quality.
constexpr DWORD kMaxBcd4 = 9999;
constexpr DWORD kMaxBcd8 = 99999999;

// Only the low byte counts, and its top two bits hold the OPC status. Uncertain (0x40) and good
// (0xC0) values are therefore still decoded, while 0x0118 is bad.
bool IsBad(WORD quality) { return (quality & 0xFF) < 0x40; }

// --- decoding ---

// A scalar or an array of count values built by make(i) for each value index.
template <class Make>
HRESULT BuildValue(const KoyoItemAddress& item, VARTYPE elementType, Make make, VARIANT* value) {
  if (!item.IsArray) {
    VARIANT scalar;
    HRESULT hr = make(0, &scalar);
    // Compared with S_OK rather than tested with FAILED, so that S_FALSE for an invalid BCD digit
    // also stops here and leaves value alone.
    if (hr != S_OK) return hr;
    *value = std::move(scalar);
    return S_OK;
  }
  VARIANT array = MakeVariantArray(elementType, item.ValueCount);
  if (array.vt == VT_EMPTY) return E_FAIL;
  for (DWORD i = 0; i < item.ValueCount; ++i) {
    // Elements are built in place in the local array; one that cannot be decoded discards the
    // whole array.
    HRESULT hr = make(i, &array.parray->data[i]);
    if (hr != S_OK) return hr;
  }
  *value = std::move(array);
  return S_OK;
}

// --- encoding ---

// The elements of a value for an item of count values: the scalar itself, or the array's elements.
HRESULT ValueElements(const KoyoItemAddress& item, const VARIANT& value,
                      std::vector<const VARIANT*>& elements) {
  // The pointers refer into value, which must stay alive and unchanged while elements is in use.
  elements.clear();
  if (!item.IsArray) {
    if (value.IsArray()) return E_INVALIDARG;
    elements.push_back(&value);
    return S_OK;
  }
  // The size must match exactly: three values for an item of four are refused, not padded.
  if (!value.IsArray() || !value.parray || value.parray->data.size() != item.ValueCount) return E_INVALIDARG;
  for (const VARIANT& element : value.parray->data) elements.push_back(&element);
  return S_OK;
}

HRESULT ChangeTo(const VARIANT& source, VARTYPE type, VARIANT* converted) {
  return VariantChangeType(converted, &source, 0, type);
}

// The 16-bit value of a variant; a Bool true is 0xFFFF.
HRESULT Word16Of(const VARIANT& source, WORD* word) {
  if (source.vt == VT_BOOL) {
    *word = source.boolVal != VARIANT_FALSE ? 0xFFFF : 0;
    return S_OK;
  }
  VARIANT converted;
  HRESULT hr = ChangeTo(source, VT_I4, &converted);
  if (FAILED(hr)) return hr;
  // Covers the signed and the unsigned range together, whichever format the item has: -1 and 65535
  // both become 0xFFFF, while 65536 is refused instead of being cut to 0.
  if (converted.lVal < -32768 || converted.lVal > 65535) return DISP_E_OVERFLOW;
  *word = static_cast<WORD>(converted.lVal);
  return S_OK;
}

// Yields the 32-bit pattern to be split into two words, so a Long of -1 becomes 0xFFFFFFFF.
HRESULT Value32Of(const VARIANT& source, LONG format, DWORD* value) {
  VARIANT converted;
  HRESULT hr = S_OK;
  switch (format) {
    case KoyoFormat::Long:
      hr = ChangeTo(source, VT_I4, &converted);
      if (SUCCEEDED(hr)) *value = static_cast<DWORD>(converted.lVal);
      return hr;
    case KoyoFormat::DWord:
      hr = ChangeTo(source, VT_UI4, &converted);
      if (SUCCEEDED(hr)) *value = converted.ulVal;
      return hr;
    case KoyoFormat::Float:
      hr = ChangeTo(source, VT_R4, &converted);
      // Keeps the bit pattern instead of converting the number: 1.0 becomes 0x3F800000.
      if (SUCCEEDED(hr)) *value = std::bit_cast<DWORD>(converted.fltVal);
      return hr;
    default:
      return E_FAIL;
  }
}

// A BCD value: the number rounded as the system coercion rounds (half to even), in 0..maximum;
// anything else abandons the write.
HRESULT BcdOf(const VARIANT& source, int digits, DWORD* bcd) {
  VARIANT converted;
  HRESULT hr = ChangeTo(source, VT_R8, &converted);
  if (FAILED(hr)) return hr;
  // Rounding comes before the range test, so with four digits 9999.4 is written as 9999 while
  // 9999.5 rounds to 10000 and is refused.
  const double rounded = std::nearbyint(converted.dblVal);
  const double maximum = digits == 4 ? kMaxBcd4 : kMaxBcd8;
  // Written as a negation so that NaN, for which both comparisons are false, is refused too;
  // converting it to DWORD would be undefined.
  if (!(rounded >= 0.0 && rounded <= maximum)) return OPC_E_RANGE;
  return EncodeBcd(static_cast<DWORD>(rounded), digits, bcd) ? S_OK : OPC_E_RANGE;
}

// Appends the UTF-8 form of an ISO 8859-1 byte.
void AppendLatin1(std::string& text, BYTE byte) {
  if (byte < 0x80) {
    text.push_back(static_cast<char>(byte));
  } else {
    // Two bytes are enough up to 0xFF: 0xE9 becomes 0xC3 0xA9.
    text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

// The next character of UTF-8 text as an ISO 8859-1 byte; '?' for one outside it or a broken sequence.
BYTE NextLatin1(std::string_view text, std::size_t& position) {
  // The caller must ensure that position is inside the text. At least one byte is consumed per
  // call, which keeps the caller's loop moving.
  const BYTE lead = static_cast<BYTE>(text[position++]);
  if (lead < 0x80) return lead;
  int trailing = 0;
  DWORD codePoint = 0;
  if ((lead & 0xE0) == 0xC0) {
    trailing = 1;
    codePoint = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    trailing = 2;
    codePoint = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    trailing = 3;
    codePoint = lead & 0x07;
  } else {
    // A continuation byte with no lead before it ends up here and counts as one character.
    return '?';
  }
  for (int i = 0; i < trailing; ++i) {
    // The byte that breaks the sequence is not consumed, so it starts the next character: 0xC3
    // 0x41 gives '?' and then 'A'.
    if (position >= text.size() || (static_cast<BYTE>(text[position]) & 0xC0) != 0x80) return '?';
    codePoint = (codePoint << 6) | (static_cast<BYTE>(text[position++]) & 0x3F);
  }
  // A complete sequence outside the range yields a single '?', however many bytes it took.
  return codePoint <= 0xFF ? static_cast<BYTE>(codePoint) : '?';
}

}  // namespace

// Bit 0 trades places with bit 15, bit 1 with bit 14 and so on: 0x0003 becomes 0xC000. Applying it
// twice restores the word.
WORD BitReverse(WORD word) {
  WORD reversed = 0;
  for (int bit = 0; bit < 16; ++bit) {
    if (word & (1u << bit)) reversed |= static_cast<WORD>(1u << (15 - bit));
  }
  return reversed;
}

// Works from the highest digit down, so 0x1234 gives 1234. A nibble above 9, as in 0x12A4, returns
// false and leaves value unwritten; bits above the requested digits are ignored.
bool DecodeBcd(DWORD bcd, int digits, DWORD* value) {
  DWORD result = 0;
  for (int digit = digits - 1; digit >= 0; --digit) {
    const DWORD nibble = (bcd >> (4 * digit)) & 0xF;
    if (nibble > 9) return false;
    result = result * 10 + nibble;
  }
  *value = result;
  return true;
}

// Fills nibbles from the lowest digit up, so 1234 becomes 0x1234.
bool EncodeBcd(DWORD value, int digits, DWORD* bcd) {
  DWORD result = 0;
  for (int digit = 0; digit < digits; ++digit) {
    result |= (value % 10) << (4 * digit);
    value /= 10;
  }
  // A remainder means the number has too many digits: 12345 with 4 digits leaves 1, and bcd stays
  // unwritten.
  if (value != 0) return false;
  *bcd = result;
  return true;
}

LONG KoyoBitField(DWORD value, BYTE offset, BYTE width) {
  // The offset can be as large as 255, and shifting by the operand's width or more is undefined,
  // so large offsets give 0 explicitly. The 64-bit mask serves widths up to 31, and a width of 0
  // yields 0. For example, 0x00F0 with offset 4 and width 4 gives 15.
  const std::uint64_t shifted = offset >= 32 ? 0 : (static_cast<std::uint64_t>(value) >> offset);
  const std::uint64_t mask = width >= 32 ? 0xFFFFFFFFull : ((1ull << width) - 1);
  return static_cast<LONG>(static_cast<DWORD>(shifted & mask));
}

std::string DecodeKoyoString(const WORD* words, std::size_t wordCount, WORD length) {
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    // Flipping the lowest bit of the index puts the first character of each pair in the high byte:
    // 0x4142 reads as "AB".
    const std::size_t byteIndex = i ^ 1u;
    if (byteIndex / 2 >= wordCount) break;
    const WORD word = words[byteIndex / 2];
    const BYTE byte = static_cast<BYTE>(byteIndex % 2 == 0 ? word : word >> 8);
    // A zero byte ends the text early, matching the zero fill that EncodeKoyoString leaves behind
    // short strings.
    if (byte == 0) break;
    AppendLatin1(text, byte);
  }
  return text;
}

void EncodeKoyoString(std::string_view text, WORD length, WORD* words, std::size_t wordCount) {
  // Cleared first so that the unused tail is zero: "ABC" with length 4 gives 0x4142 and 0x4300.
  for (std::size_t w = 0; w < wordCount; ++w) words[w] = 0;
  std::size_t position = 0;
  // length counts characters, not UTF-8 bytes; i moves by one while position may move by several.
  for (std::size_t i = 0; i < length && position < text.size(); ++i) {
    const BYTE byte = NextLatin1(text, position);
    const std::size_t byteIndex = i ^ 1u;
    if (byteIndex / 2 >= wordCount) break;
    WORD& word = words[byteIndex / 2];
    word = static_cast<WORD>(byteIndex % 2 == 0 ? (word & 0xFF00) | byte : (word & 0x00FF) | (byte << 8));
  }
}

// Each format supplies a small function that makes value i, and BuildValue applies it once or for
// the whole array. The early checks return without touching value, but a failure while decoding
// clears it.
HRESULT DecodeKoyoWords(const KoyoItemAddress& item, bool wordSwap, const std::vector<WORD>& words,
                        VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  DWORD perValue = 0;
  if (FAILED(KoyoWordsPerValue(item.DataFormat, item.StringLength, &perValue))) return E_FAIL;
  // This size check is what allows the two lambdas below to index words without testing bounds.
  if (item.ValueCount < 1 || words.size() < static_cast<std::size_t>(perValue) * item.ValueCount)
    return E_FAIL;
  auto word = [&](DWORD i) { return words[i * perValue]; };
  auto dword = [&](DWORD i) { return JoinKoyoWords(words[i * perValue], words[i * perValue + 1], wordSwap); };
  // A bit field replaces a scalar's value; arrays deliver whole values.
  const bool field = item.BitField && !item.IsArray;
  VARIANT result;
  HRESULT hr = S_OK;
  switch (item.DataFormat) {
    case KoyoFormat::Bool:
      hr = BuildValue(
          item, VT_BOOL,
          [&](DWORD i, VARIANT* v) {
            // A nonzero word is true whichever bit is set; with a bit field, only the bits inside
            // it count.
            const DWORD h = word(i);
            *v = MakeVariantBool(field ? KoyoBitField(h, item.BitOffset, item.BitWidth) != 0 : h != 0);
            return S_OK;
          },
          &result);
      break;
    // Short, Long, Float and String deliver the whole value even when the item has a bit field.
    case KoyoFormat::Short:
      hr = BuildValue(
          item, VT_I2,
          [&](DWORD i, VARIANT* v) {
            *v = MakeVariantI2(static_cast<std::int16_t>(word(i)));
            return S_OK;
          },
          &result);
      break;
    case KoyoFormat::Long:
      hr = BuildValue(
          item, VT_I4,
          [&](DWORD i, VARIANT* v) {
            *v = MakeVariantI4(static_cast<std::int32_t>(dword(i)));
            return S_OK;
          },
          &result);
      break;
    case KoyoFormat::Word:
      hr = BuildValue(
          item, VT_UI2,
          [&](DWORD i, VARIANT* v) {
            *v = field ? MakeVariantI4(KoyoBitField(word(i), item.BitOffset, item.BitWidth))
                       : MakeVariantUI2(word(i));
            return S_OK;
          },
          &result);
      break;
    case KoyoFormat::DWord:
      // VT_UI4 sets the type of arrays only. A scalar goes out as a double, which holds every
      // 32-bit value exactly.
      hr = BuildValue(
          item, VT_UI4,
          [&](DWORD i, VARIANT* v) {
            // The field is taken from the first word as it is stored, so wordSwap plays no part in
            // it.
            if (field) {
              *v = MakeVariantI4(KoyoBitField(word(i), item.BitOffset, item.BitWidth));
            } else {
              *v = item.IsArray ? MakeVariantUI4(dword(i)) : MakeVariantR8(static_cast<double>(dword(i)));
            }
            return S_OK;
          },
          &result);
      break;
    case KoyoFormat::Float:
      hr = BuildValue(
          item, VT_R4,
          [&](DWORD i, VARIANT* v) {
            *v = MakeVariantR4(std::bit_cast<float>(dword(i)));
            return S_OK;
          },
          &result);
      break;
    case KoyoFormat::String:
      hr = BuildValue(
          item, VT_BSTR,
          [&](DWORD i, VARIANT* v) {
            *v = MakeVariantBstr(DecodeKoyoString(&words[i * perValue], perValue, item.StringLength));
            return S_OK;
          },
          &result);
      break;
    case KoyoFormat::Bcd:
      hr = BuildValue(
          item, VT_UI2,
          [&](DWORD i, VARIANT* v) {
            DWORD decoded = 0;
            // S_FALSE is a success code, so it tells a digit above 9 apart from a real failure
            // while still stopping BuildValue.
            if (!DecodeBcd(word(i), 4, &decoded)) return S_FALSE;
            *v = field ? MakeVariantI4(KoyoBitField(decoded, item.BitOffset, item.BitWidth))
                       : MakeVariantUI2(static_cast<WORD>(decoded));
            return S_OK;
          },
          &result);
      break;
    case KoyoFormat::Bcd32:
      hr = BuildValue(
          item, VT_UI4,
          [&](DWORD i, VARIANT* v) {
            DWORD decoded = 0;
            if (!DecodeBcd(dword(i), 8, &decoded)) return S_FALSE;
            // The field is cut from the low 16 bits of the decoded number, not from the BCD
            // digits: 70000 is reduced to 4464 before the offset applies.
            if (field) {
              *v = MakeVariantI4(KoyoBitField(decoded & 0xFFFF, item.BitOffset, item.BitWidth));
            } else {
              *v = item.IsArray ? MakeVariantUI4(decoded) : MakeVariantR8(static_cast<double>(decoded));
            }
            return S_OK;
          },
          &result);
      break;
    default:
      return E_FAIL;
  }
  // S_FALSE takes this path too, so the caller gets an empty value together with the code.
  if (hr != S_OK) {
    VariantClear(value);
    return hr;
  }
  *value = std::move(result);
  return S_OK;
}

// Delivers the integers 1 and 0, unlike a Bool in a word area, which becomes a VT_BOOL. BuildValue
// writes to value only on success, so no local result is needed.
HRESULT DecodeKoyoBits(const KoyoItemAddress& item, const std::vector<DWORD>& bits, VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  if (item.DataFormat != KoyoFormat::Bool || item.ValueCount < 1 || bits.size() < item.ValueCount)
    return E_FAIL;
  return BuildValue(
      item, VT_I4,
      [&](DWORD i, VARIANT* v) {
        *v = MakeVariantI4(bits[i] != 0 ? 1 : 0);
        return S_OK;
      },
      value);
}

HRESULT EncodeKoyoWords(const KoyoItemAddress& item, bool wordSwap, const VARIANT& value,
                        std::vector<WORD>& words) {
  DWORD perValue = 0;
  if (FAILED(KoyoWordsPerValue(item.DataFormat, item.StringLength, &perValue))) return E_FAIL;
  std::vector<const VARIANT*> elements;
  HRESULT hr = ValueElements(item, value, elements);
  if (FAILED(hr)) return hr;
  // Results collect here and replace words only after the last element, so a failure partway
  // leaves the caller's list unchanged.
  std::vector<WORD> result(static_cast<std::size_t>(perValue) * elements.size(), 0);
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const VARIANT& element = *elements[i];
    WORD* out = &result[i * perValue];
    DWORD value32 = 0;
    switch (item.DataFormat) {
      // These three share one rule, so a Bool item given the number 5 is written as 5, while a
      // VT_BOOL true is written as 0xFFFF.
      case KoyoFormat::Bool:
      case KoyoFormat::Short:
      case KoyoFormat::Word:
        hr = Word16Of(element, out);
        break;
      case KoyoFormat::Long:
      case KoyoFormat::DWord:
      case KoyoFormat::Float:
        hr = Value32Of(element, item.DataFormat, &value32);
        // Decoding joins the two words under the same wordSwap setting, so reads and writes of an
        // item must agree on it.
        if (SUCCEEDED(hr)) SplitKoyoWords(value32, wordSwap, &out[0], &out[1]);
        break;
      case KoyoFormat::String: {
        VARIANT text;
        hr = ChangeTo(element, VT_BSTR, &text);
        if (SUCCEEDED(hr)) EncodeKoyoString(text.bstrVal, item.StringLength, out, perValue);
        break;
      }
      case KoyoFormat::Bcd:
        hr = BcdOf(element, 4, &value32);
        if (SUCCEEDED(hr)) out[0] = static_cast<WORD>(value32);
        break;
      case KoyoFormat::Bcd32:
        hr = BcdOf(element, 8, &value32);
        if (SUCCEEDED(hr)) SplitKoyoWords(value32, wordSwap, &out[0], &out[1]);
        break;
      default:
        return E_FAIL;
    }
    if (FAILED(hr)) return hr;
  }
  words = std::move(result);
  return S_OK;
}

HRESULT EncodeKoyoBits(const KoyoItemAddress& item, const VARIANT& value, std::vector<DWORD>& bits) {
  if (item.DataFormat != KoyoFormat::Bool) return E_FAIL;
  std::vector<const VARIANT*> elements;
  HRESULT hr = ValueElements(item, value, elements);
  if (FAILED(hr)) return hr;
  std::vector<DWORD> result;
  result.reserve(elements.size());
  for (const VARIANT* element : elements) {
    VARIANT converted;
    // Going through VT_BOOL reduces numbers to true or false, so the list holds nothing but 1 and
    // 0.
    hr = ChangeTo(*element, VT_BOOL, &converted);
    if (FAILED(hr)) return hr;
    result.push_back(converted.boolVal != VARIANT_FALSE ? 1u : 0u);
  }
  bits = std::move(result);
  return S_OK;
}

HRESULT ReadKoyoValue(IKoyoReadOperation& operation, CDBExchangeDevice* device, const KoyoItemAddress& item,
                      const KoyoValueDevice& settings, FILETIME* time, WORD* quality, VARIANT* value) {
  if (time == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  if (item.MemoryArea > kKoyoLastMemoryArea) return E_INVALIDARG;
  if (!IsKoyoDataFormat(item.DataFormat)) return E_FAIL;
  HRESULT hr = S_OK;
  VARIANT result;
  if (IsKoyoBitArea(item.MemoryArea)) {
    // Tested before the operation is called, so an unsuitable format causes no read.
    if (item.DataFormat != KoyoFormat::Bool) return E_FAIL;
    std::vector<DWORD> bits;
    hr = operation.ReadBitArea(device, item.MemoryArea, item.ElementAddress, item.ElementCount, time, quality,
                               bits);
    if (FAILED(hr)) return hr;
    // With bad quality the result stays empty and the call still returns S_OK, so callers must
    // look at the quality before using the value.
    if (!IsBad(*quality)) hr = DecodeKoyoBits(item, bits, &result);
  } else {
    std::vector<WORD> words;
    hr = operation.ReadWordArea(device, item.MemoryArea, item.ElementAddress, item.ElementCount, time,
                                quality, words);
    if (FAILED(hr)) return hr;
    if (!IsBad(*quality)) hr = DecodeKoyoWords(item, settings.WordSwap, words, &result);
  }
  if (FAILED(hr)) return hr;
  // Invalid BCD digits become quality 0, which is bad. S_FALSE is also returned, and it passes a
  // SUCCEEDED test.
  if (hr == S_FALSE) *quality = 0;
  *value = std::move(result);
  return hr;
}

HRESULT WriteKoyoValue(IKoyoWriteOperation& operation, CDBExchangeDevice* device, const KoyoItemAddress& item,
                       const KoyoValueDevice& settings, const VARIANT& value) {
  if (item.MemoryArea > kKoyoLastMemoryArea) return E_INVALIDARG;
  // Areas 4 and 10 are refused for writing here, before any encoding, as BuildWriteRequest does
  // for a block.
  if (!IsKoyoDataFormat(item.DataFormat) || item.MemoryArea == 4 || item.MemoryArea == 10) return E_FAIL;
  if (IsKoyoBitArea(item.MemoryArea)) {
    std::vector<DWORD> bits;
    HRESULT hr = EncodeKoyoBits(item, value, bits);
    if (FAILED(hr)) return hr;
    return operation.WriteBitArea(device, item.MemoryArea, item.ElementAddress, item.ElementCount, bits);
  }
  // Whole words are written, so a field narrower than its word would overwrite the neighbouring
  // bits. Bit areas have already returned above and do not look at BitField.
  if (item.BitField) return E_FAIL;
  std::vector<WORD> words;
  HRESULT hr = EncodeKoyoWords(item, settings.WordSwap, value, words);
  if (FAILED(hr)) return hr;
  return operation.WriteWordArea(device, item.MemoryArea, item.ElementAddress, item.ElementCount, words);
}

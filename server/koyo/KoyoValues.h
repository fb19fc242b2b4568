// Koyo value conversions: PLC words and bits to OPC values and back for every data format, with
// word swap, bit reverse, bit fields, BCD and strings, and the item-level read and write
// (ReadKoyoValue, WriteKoyoValue) on a read or write operation.
//
// Word order: a 32-bit value D is first word + 65536 x second word, or with WordSwap second word +
// 65536 x first word. Strings hold two characters per word, high byte first, in the single-byte
// code page ISO 8859-1 (each byte is the Unicode character of the same number).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/ole/Variant.h"
#include "server/koyo/KoyoItemAddress.h"

class CDBExchangeDevice;
struct IKoyoReadOperation;
struct IKoyoWriteOperation;

// The two 16-bit halves of a 32-bit value exchanged.
constexpr DWORD WordSwap(DWORD value) { return (value << 16) | (value >> 16); }
// The 16 bits of a word in reverse order (bit 0 becomes bit 15).
WORD BitReverse(WORD word);

// D of two words in the order they are read.
constexpr DWORD JoinKoyoWords(WORD first, WORD second, bool wordSwap) {
  return wordSwap ? (static_cast<DWORD>(first) << 16) | second : (static_cast<DWORD>(second) << 16) | first;
}
// The two words of D in the order they are written.
constexpr void SplitKoyoWords(DWORD value, bool wordSwap, WORD* first, WORD* second) {
  const WORD low = static_cast<WORD>(value);
  const WORD high = static_cast<WORD>(value >> 16);
  *first = wordSwap ? high : low;
  *second = wordSwap ? low : high;
}

// digits BCD digits (4 or 8) of bcd as a number; false when a nibble is above 9.
bool DecodeBcd(DWORD bcd, int digits, DWORD* value);
// value as digits BCD digits; false when it needs more digits.
bool EncodeBcd(DWORD value, int digits, DWORD* bcd);
// (value >> offset) AND (2^width - 1), for any offset and width.
LONG KoyoBitField(DWORD value, BYTE offset, BYTE width);

// length characters from the words (character i is byte i XOR 1, byte 2w the low byte of word w),
// ending at the first zero byte, as UTF-8.
std::string DecodeKoyoString(const WORD* words, std::size_t wordCount, WORD length);
// The first length characters of text (UTF-8; a character outside ISO 8859-1 becomes '?') into
// wordCount words, character i at byte i XOR 1; missing characters and the rest are zero bytes.
void EncodeKoyoString(std::string_view text, WORD length, WORD* words, std::size_t wordCount);

// The value of a word-area item from its words (KoyoAreaValueCount of its elements). S_FALSE, with
// an empty value, for a BCD digit above 9; E_FAIL for a format outside the table or too few words.
HRESULT DecodeKoyoWords(const KoyoItemAddress& item, bool wordSwap, const std::vector<WORD>& words,
                        VARIANT* value);
// The value of a bit-area Bool item from its bits: the first bit as a 32-bit integer 0 or 1; an
// array item gets one 32-bit integer per bit. E_FAIL for another format or too few bits.
HRESULT DecodeKoyoBits(const KoyoItemAddress& item, const std::vector<DWORD>& bits, VARIANT* value);
// The words of a word-area item for a value. OPC_E_RANGE for a BCD value outside its digits (the
// write is abandoned); E_INVALIDARG for an array value whose length is not the item's; the
// conversion's error for a value that does not convert; E_FAIL for a format outside the table.
HRESULT EncodeKoyoWords(const KoyoItemAddress& item, bool wordSwap, const VARIANT& value,
                        std::vector<WORD>& words);
// The bits of a bit-area Bool item (non-zero is 1): one for a scalar, one per element of an array.
HRESULT EncodeKoyoBits(const KoyoItemAddress& item, const VARIANT& value, std::vector<DWORD>& bits);

// The item's value from the operation's latest execution: the area read of its range, then the
// conversion. The time and quality are the area read's; a bad quality gives an empty value. A BCD
// digit above 9 gives quality 0, an empty value and S_FALSE. E_FAIL for a format outside the table
// or other than Bool in a bit area; E_INVALIDARG for an area above 12; the area read's failure.
HRESULT ReadKoyoValue(IKoyoReadOperation& operation, CDBExchangeDevice* device, const KoyoItemAddress& item,
                      const KoyoValueDevice& settings, FILETIME* time, WORD* quality, VARIANT* value);
// Places the item's value into the operation's planned write blocks. E_FAIL for special relays and
// system words (areas 4, 10), a format outside the table or other than Bool in a bit area, and a
// bit-field item of a word area (its other bits are not the client's); E_INVALIDARG for an area
// above 12; the conversion's or the placement's failure, with nothing placed.
HRESULT WriteKoyoValue(IKoyoWriteOperation& operation, CDBExchangeDevice* device, const KoyoItemAddress& item,
                       const KoyoValueDevice& settings, const VARIANT& value);

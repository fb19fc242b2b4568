// Data item access rights, canonical type and word count; serial device names of ports.
#include "server/config/ConfigTableRules.h"

#include <cstdint>

namespace {

// DataItemWordCount treats every area not listed here as a bit area, unknown codes such as 13
// included, so those accept DataFormat 1 only.
bool IsWordArea(LONG area) { return area == 3 || area == 6 || area == 8 || area == 10; }

}  // namespace

DWORD DataItemAccessRights(const DataItemsRow& row) {
  constexpr DWORD kReadWrite = kAccessReadable | kAccessWritable;
  DWORD rights = 0;
  switch (row.MemoryArea) {
    case 0:
    case 1:
    case 2:
    case 5:
    case 7:
    case 9:
    case 11:
    case 12:
      rights = kReadWrite;
      break;
    case 3:
    case 6:
    case 8:
      // Writing a bit field would rewrite the neighbouring bits of the word.
      rights = row.BitField ? kAccessReadable : kReadWrite;
      break;
    case 4:
    case 10:
      rights = kAccessReadable;
      break;
    default:
      rights = 0;
      break;
  }
  // Both tests replace the rights instead of masking them, so their order decides. Area 3 with a
  // bit field, ReadOnlyCode 1 and UseStaticValue goes from 1 to 1 to 3.
  if (row.ReadOnlyCode == 1) rights = kAccessReadable;
  if (row.UseStaticValue) rights = kReadWrite;
  return rights;
}

HRESULT DataFormatDeviceType(LONG dataFormat, VARTYPE& type) {
  switch (dataFormat) {
    case 1:
      type = VT_BOOL;
      return S_OK;
    case 3:
      type = VT_I2;
      return S_OK;
    case 4:
      type = VT_I4;
      return S_OK;
    case 7:
    case 20:
      type = VT_UI2;
      return S_OK;
    case 8:
    case 21:
      type = VT_UI4;
      return S_OK;
    case 10:
      type = VT_R4;
      return S_OK;
    case 16:
      type = VT_BSTR;
      return S_OK;
    default:
      return E_FAIL;
  }
}

HRESULT DataItemCanonicalType(const DataItemsRow& row, bool conversionAttached, VARTYPE& type) {
  VARTYPE deviceType = VT_EMPTY;
  HRESULT hr = DataFormatDeviceType(row.DataFormat, deviceType);
  // Checked before the conversion is considered, so an unsupported DataFormat fails even where the
  // result would have been VT_R8. type is then left unchanged.
  if (FAILED(hr)) return hr;
  VARTYPE result = row.UseConversion && conversionAttached ? VARTYPE(VT_R8) : deviceType;
  if (row.IsArray) result |= VT_ARRAY;
  type = result;
  return S_OK;
}

HRESULT DataItemWordCount(const DataItemsRow& row, LONG& count) {
  // 64 bits hold the largest product: a string of length 65535 takes 32768 words, times an
  // ArrayLength of up to 2^31-1. The limit can therefore be tested after multiplying.
  std::int64_t perElement = 0;
  if (IsWordArea(row.MemoryArea)) {
    switch (row.DataFormat) {
      case 1:
      case 3:
      case 7:
      case 20:
        perElement = 1;
        break;
      case 4:
      case 8:
      case 10:
      case 21:
        perElement = 2;
        break;
      case 16:
        // Two characters to a word, rounded up; the C division of -1 by 2 makes length 0 one word.
        perElement = (static_cast<int>(row.StringLength) - 1) / 2 + 1;
        break;
      default:
        return E_FAIL;
    }
  } else {
    if (row.DataFormat != 1) return E_FAIL;
    perElement = 1;
  }
  std::int64_t total = perElement;
  if (row.IsArray) {
    // Rejected before multiplying, so a zero or negative length cannot become a count.
    if (row.ArrayLength < 1) return E_FAIL;
    total *= row.ArrayLength;
  }
  if (total > INT32_MAX) return E_FAIL;
  count = static_cast<LONG>(total);
  return S_OK;
}

std::string SerialDeviceNameFromText(std::string_view text) {
  constexpr std::size_t kScanned = 51;
  std::string scanned(text);
  TruncateUtf8(scanned, kScanned);
  std::size_t start = scanned.rfind('C');
  std::string name = scanned.substr(start == std::string::npos ? 0 : start);
  // name is the tail of scanned, so both end in the same character. The empty test must come first
  // because back() needs a character; empty text gives ":". A colon beyond the 51st character is
  // lost in the cut and appended again here.
  if (scanned.empty() || scanned.back() != ':') name.push_back(':');
  return name;
}

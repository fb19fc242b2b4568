// Helpers of the configuration tests: UTF-16 files from UTF-8 text, rows read as text.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/config/COPCTextRecordset.h"

namespace testtext {

// "FF FE" and the UTF-16 LE form of utf8 text.
inline std::string Utf16File(std::string_view utf8) {
  std::string out("\xFF\xFE", 2);
  auto put = [&out](char32_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  };
  for (std::size_t i = 0; i < utf8.size();) {
    unsigned char c = utf8[i];
    char32_t cp;
    std::size_t extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k <= extra; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += extra + 1;
    if (cp >= 0x10000) {
      put(0xD800 + ((cp - 0x10000) >> 10));
      put(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put(cp);
    }
  }
  return out;
}

// A field as the tests compare it: nullopt for the empty value, else the text.
using Field = std::optional<std::string>;
using Row = std::vector<Field>;

inline Row FieldsOf(COPCTextRecordset& rs) {
  std::vector<VARIANT> fields;
  Row row;
  if (FAILED(rs.GetRowFields(&fields))) return row;
  for (const VARIANT& v : fields) row.push_back(v.vt == VT_EMPTY ? Field() : Field(v.bstrVal));
  return row;
}

// Every row up to the end of the table; lastResult gets the ReadNextRow result that ended it.
inline std::vector<Row> AllRows(COPCTextRecordset& rs, HRESULT* lastResult = nullptr) {
  std::vector<Row> rows;
  HRESULT hr;
  while ((hr = rs.ReadNextRow()) == S_OK) rows.push_back(FieldsOf(rs));
  if (lastResult) *lastResult = hr;
  return rows;
}

}  // namespace testtext

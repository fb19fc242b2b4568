// GUID value type with parse and format in the registry form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  std::array<std::uint8_t, 8> Data4{};

  friend bool operator==(const GUID&, const GUID&) = default;
  friend auto operator<=>(const GUID&, const GUID&) = default;
};
using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

constexpr GUID GUID_NULL{};

// Compile-time GUID from the registry text, for constants.
constexpr GUID MakeGuid(std::uint32_t d1, std::uint16_t d2, std::uint16_t d3,
                        std::array<std::uint8_t, 8> d4) {
  return GUID{d1, d2, d3, d4};
}

// Parses "{F25BA388-D0CA-4274-876B-94094C6558B7}" (braces required, hex digits in any case).
std::optional<GUID> ParseGuid(std::string_view text);
// Formats in upper case with braces.
std::string FormatGuid(const GUID& guid);
// 32 upper-case hex digits without braces or dashes (the D-Bus object path form).
std::string FormatGuidCompact(const GUID& guid);

template <>
struct std::hash<GUID> {
  std::size_t operator()(const GUID& g) const noexcept {
    std::size_t h = g.Data1 ^ (std::size_t(g.Data2) << 32) ^ (std::size_t(g.Data3) << 48);
    for (auto b : g.Data4) h = h * 131 + b;
    return h;
  }
};

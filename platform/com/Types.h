// Win32 scalar type names used across the system, mapped onto fixed-width integers.
#pragma once
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using SHORT = std::int16_t;
using USHORT = std::uint16_t;
using LONGLONG = std::int64_t;
using ULONGLONG = std::uint64_t;
using LCID = std::uint32_t;
using BOOL = std::int32_t;
using FLOAT = float;
#ifndef TRUE
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
#endif

// 100-ns units since 1601-01-01 UTC; 0 means never (or at once).
using FILETIME = std::uint64_t;

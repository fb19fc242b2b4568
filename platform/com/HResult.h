// HRESULT codes (COM, OLE Automation, OPC DA 2.05a, OPC AE 1.10, Win32) and their tests.
#pragma once
#include <cstdint>
#include <string>

using HRESULT = std::int32_t;
using SCODE = HRESULT;

// Keeps the bit pattern: 0x80004005 does not fit a positive 32-bit signed integer and becomes a
// negative HRESULT.
constexpr HRESULT MakeHResult(std::uint32_t bits) { return static_cast<HRESULT>(bits); }
// The top bit marks failure, so the sign alone decides. Positive codes such as S_FALSE and
// OPC_S_CLAMP count as success.
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

// Generic COM results.
constexpr HRESULT S_OK = 0;
// Passes SUCCEEDED just as S_OK does; a caller that must tell a full result from a partial one has
// to compare with S_OK.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFF);
// The 0x8007xxxx codes here carry a Win32 error in their low 16 bits: this one equals
// HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), and E_INVALIDARG holds 0x57, which is 87,
// ERROR_INVALID_PARAMETER.
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006);
// The low bits are 14, ERROR_OUTOFMEMORY. ERROR_NOT_ENOUGH_MEMORY (8) converts to 0x80070008
// instead, which does not compare equal to this code.
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000E);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154);
constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3);
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHResult(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHResult(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHResult(0x80040202);

// OLE Automation.
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000B);

// OPC Data Access 2.05a.
constexpr HRESULT OPC_E_INVALIDHANDLE = MakeHResult(0xC0040001);
constexpr HRESULT OPC_E_BADTYPE = MakeHResult(0xC0040004);
constexpr HRESULT OPC_E_PUBLIC = MakeHResult(0xC0040005);
constexpr HRESULT OPC_E_BADRIGHTS = MakeHResult(0xC0040006);
constexpr HRESULT OPC_E_UNKNOWNITEMID = MakeHResult(0xC0040007);
constexpr HRESULT OPC_E_INVALIDITEMID = MakeHResult(0xC0040008);
constexpr HRESULT OPC_E_INVALIDFILTER = MakeHResult(0xC0040009);
constexpr HRESULT OPC_E_UNKNOWNPATH = MakeHResult(0xC004000A);
constexpr HRESULT OPC_E_RANGE = MakeHResult(0xC004000B);
constexpr HRESULT OPC_E_DUPLICATENAME = MakeHResult(0xC004000C);
// The OPC_S_ codes have the top bit clear, so the call succeeded and the code only qualifies the
// result.
constexpr HRESULT OPC_S_UNSUPPORTEDRATE = MakeHResult(0x0004000D);
constexpr HRESULT OPC_S_CLAMP = MakeHResult(0x0004000E);
constexpr HRESULT OPC_S_INUSE = MakeHResult(0x0004000F);
constexpr HRESULT OPC_E_INVALIDCONFIGFILE = MakeHResult(0xC0040010);
constexpr HRESULT OPC_E_NOTFOUND = MakeHResult(0xC0040011);
// Has the same value as OPC_E_INVALIDBRANCHNAME, so the number alone does not tell which is meant,
// and one switch cannot have a case for both.
constexpr HRESULT OPC_E_INVALID_PID = MakeHResult(0xC0040203);

// OPC Alarms and Events 1.10.
constexpr HRESULT OPC_S_ALREADYACKED = MakeHResult(0x00040200);
constexpr HRESULT OPC_S_INVALIDBUFFERTIME = MakeHResult(0x00040201);
constexpr HRESULT OPC_S_INVALIDMAXSIZE = MakeHResult(0x00040202);
constexpr HRESULT OPC_S_INVALIDKEEPALIVETIME = MakeHResult(0x00040203);
constexpr HRESULT OPC_E_INVALIDBRANCHNAME = MakeHResult(0xC0040203);
constexpr HRESULT OPC_E_INVALIDTIME = MakeHResult(0xC0040204);
constexpr HRESULT OPC_E_BUSY = MakeHResult(0xC0040205);
constexpr HRESULT OPC_E_NOINFO = MakeHResult(0xC0040206);

// Win32 error codes, as the registry and file calls return them.
constexpr long ERROR_SUCCESS = 0;
constexpr long ERROR_FILE_NOT_FOUND = 2;
constexpr long ERROR_PATH_NOT_FOUND = 3;
constexpr long ERROR_ACCESS_DENIED = 5;
constexpr long ERROR_INVALID_HANDLE = 6;
constexpr long ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr long ERROR_OUTOFMEMORY = 14;
constexpr long ERROR_WRITE_FAULT = 29;
constexpr long ERROR_READ_FAULT = 30;
constexpr long ERROR_GEN_FAILURE = 31;
constexpr long ERROR_SHARING_VIOLATION = 32;
constexpr long ERROR_INVALID_PARAMETER = 87;
constexpr long ERROR_MORE_DATA = 234;
constexpr long ERROR_NO_MORE_ITEMS = 259;
constexpr long ERROR_BADDB = 1009;
constexpr long ERROR_BADKEY = 1010;
constexpr long ERROR_CANTOPEN = 1011;
constexpr long ERROR_CANTREAD = 1012;
constexpr long ERROR_CANTWRITE = 1013;
constexpr long ERROR_KEY_DELETED = 1018;
constexpr long ERROR_BUSY = 170;
constexpr long ERROR_TIMEOUT = 1460;

// Zero stays S_OK and a negative value, already a failed HRESULT, passes unchanged. A positive
// error keeps its low 16 bits under 0x8007: ERROR_MORE_DATA (234) becomes 0x800700EA. A positive
// success HRESULT must not be passed in, as S_FALSE would turn into the failure 0x80070001.
constexpr HRESULT HRESULT_FROM_WIN32(long error) {
  return error <= 0 ? static_cast<HRESULT>(error)
                    : MakeHResult((static_cast<std::uint32_t>(error) & 0xFFFF) | 0x80070000u);
}

// "0x80070057" style text, for messages and tools.
std::string FormatHResult(HRESULT hr);

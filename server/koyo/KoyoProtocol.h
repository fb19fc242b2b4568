// DirectNET and K-sequence requests and exchanges: request builders, check byte, Transact and its halves.
//
// A block request (a read or write of a run of elements of one memory area of one station) becomes
// a request message with BuildReadRequest / BuildWriteRequest; Transact runs it on a serial port.
// The framing is chosen by the device's Protocol (0 DirectNET, 1 K-sequence). Transact expects the
// caller to hold the port lock for the whole exchange (KoyoBlockIo.h has block-level calls that
// take it themselves).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "server/serial/ISerialPort.h"

// Protocol numbers of the Devices table.
constexpr WORD kProtocolDirectNet = 0;
constexpr WORD kProtocolKSequence = 1;

// Control bytes of both framings.
constexpr BYTE SOH = 0x01;
constexpr BYTE STX = 0x02;
constexpr BYTE ETX = 0x03;
constexpr BYTE EOT = 0x04;
constexpr BYTE ENQ = 0x05;
constexpr BYTE ACK = 0x06;
constexpr BYTE ETB = 0x17;

// Block limits that keep every frame inside the fixed frame buffers.
constexpr WORD kMaxWordsPerBlock = 124;
constexpr WORD kMaxBitsPerReadBlock = 1024;
constexpr WORD kMaxBitsPerWriteBlock = 480;
// Longest K-sequence reply frame accepted.
constexpr std::size_t kMaxKSequenceReply = 510;

// The device parameters an exchange needs (Devices table columns 5, 6, 8, 9, 19).
struct KoyoDeviceParameters {
  BYTE StationAddress = 1;
  WORD KoyoCpuType = 0;
  WORD Protocol = kProtocolDirectNet;
  DWORD ReadTimeout = 1000;   // ms, total read time-out per awaited byte
  DWORD WriteTimeout = 1000;  // ms
};

// One block: elements [ElementAddress, ElementAddress + ElementCount) of a memory area (0..12).
// ElementAddress is the numeric value of the PLC's octal element number (V2000 is 1024).
struct KoyoBlockRange {
  DWORD MemoryArea = 0;
  WORD ElementAddress = 0;
  WORD ElementCount = 0;
};

// A request message and what is needed to send it. For writes, the data area starts at dataOffset
// and is zero-filled by the builder; the caller places the values there (KoyoBlockData.h) before
// the exchange.
struct KoyoRequest {
  std::vector<BYTE> message;
  std::size_t dataOffset = 0;
  bool isWrite = false;
  // The block the message was built for; bit writes compute their reference from it when sent.
  KoyoBlockRange range;
};

// The bytes an exchange put on the line and took from it, whether it succeeded or not.
struct KoyoExchangeBytes {
  DWORD sent = 0;
  DWORD received = 0;
};

// Transact, SendRequest and ReceiveReply results.
constexpr int kExchangeSucceeded = 0;
constexpr int kExchangeFailed = 1;

enum class LrcForm { Binary, Hex };

// XOR of length bytes, written to out as one raw byte (Binary) or two upper-case hex digits (Hex).
// Returns the number of bytes written.
std::size_t ComputeLrc(const BYTE* bytes, std::size_t length, LrcForm form, BYTE* out);
// The raw check byte.
BYTE ComputeLrc(const BYTE* bytes, std::size_t length);

// E_FAIL for an area outside 0..12 or an element address outside the CPU type's memory map (and,
// for writes, for special relays and system words, areas 4 and 10); E_INVALIDARG for an unknown
// protocol, a count of 0 or a count past the block limits above.
HRESULT BuildReadRequest(const KoyoBlockRange& block, const KoyoDeviceParameters& device,
                         KoyoRequest* request);
HRESULT BuildWriteRequest(const KoyoBlockRange& block, const KoyoDeviceParameters& device,
                          KoyoRequest* request);

// One exchange: sets the device's transaction time-outs, sends the request and receives the reply.
// Returns kExchangeSucceeded or kExchangeFailed; a failure writes "<port> send error" or
// "<port> recv error" to the trace and leaves the reply empty. errorCode is the port's last error
// when a port call failed while sending, else 0. For a read the reply is the received frame
// (DirectNET: STX, data, ETX, LRC; K-sequence: the data only, or the whole frame when it does not
// carry 0xC0); for a DirectNET write it is the single byte ACK. bytes (may be null) receives the
// bytes written and read on the port, purged input not included.
int Transact(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoRequest& request,
             std::vector<BYTE>* reply, DWORD* errorCode, KoyoExchangeBytes* bytes = nullptr);

// The two halves of Transact, without its trace lines and time-outs; bytes (may be null) grows by
// what each half wrote and read.
int SendRequest(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoRequest& request,
                DWORD* errorCode, KoyoExchangeBytes* bytes = nullptr);
int ReceiveReply(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoRequest& request,
                 std::vector<BYTE>* reply, DWORD* errorCode, KoyoExchangeBytes* bytes = nullptr);

// Words that hold bits [A, A + N): ceil((A mod 16 + N) / 16).
WORD KoyoWordsHoldingBits(WORD elementAddress, WORD elementCount);
// Bytes that hold bits [A, A + N) on the register CPU types: ceil((A mod 8 + N) / 8), one more when
// A / 8 is odd (the range then starts on the even byte before), rounded up to an even count.
WORD KoyoBytesHoldingBits(WORD elementAddress, WORD elementCount);

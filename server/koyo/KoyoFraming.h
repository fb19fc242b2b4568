// Internals of the Koyo exchanges: the steps both framings share (KoyoLink) and what differs (IKoyoFraming).
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "server/koyo/KoyoProtocol.h"

// Bytes a wait may skip before it gives up; a frame is never longer, so a line that keeps sending
// something else is not the awaited answer.
constexpr std::size_t kMaxSkippedBytes = 512;
// Largest frame collected (the fixed frame buffer).
constexpr std::size_t kMaxFrameBytes = 512;

// The shared steps of one exchange on a port: purge, enquiry, waits that skip other bytes,
// collection of frames, the check byte. Every port call records whether it failed, so that the
// exchange's error code can be taken from the port afterwards. The bytes written and read are added
// to bytes when one is given.
class KoyoLink {
 public:
  explicit KoyoLink(ISerialPort& port, KoyoExchangeBytes* bytes = nullptr);

  bool PurgeInput();
  bool Send(const BYTE* bytes, std::size_t length);
  bool Send(const std::vector<BYTE>& bytes) { return Send(bytes.data(), bytes.size()); }
  // Reads bytes until byte arrives, skipping others; false on a port error, a read that returns
  // nothing (the time-out) or too many skipped bytes.
  bool WaitFor(BYTE byte);
  // Appends single bytes to frame until it holds total bytes; false on a port error or time-out.
  bool Collect(std::vector<BYTE>& frame, std::size_t total);
  // Sends letter, station + 0x20, ENQ and waits for the station's answer letter, station + 0x20,
  // ACK. An answer carrying another station's address is skipped like noise.
  bool Enquiry(BYTE letter, BYTE station);
  // Acknowledge a received frame and end it: send ACK, wait for EOT, send EOT.
  bool AcknowledgeFrame();
  // Compares the check byte; on a mismatch writes "<port> LRC error code=CC RR" when traced.
  bool CheckLrc(BYTE computed, BYTE received, bool traced);

  // The port's last error when the last port call failed, else 0.
  DWORD ErrorCode() const;
  const std::string& TraceName() const { return traceName_; }

 private:
  bool ReadByte(BYTE* byte);

  ISerialPort& port_;
  KoyoExchangeBytes* bytes_;
  std::string traceName_;
  bool lastCallFailed_ = false;
};

// What differs between DirectNET and K-sequence.
class IKoyoFraming {
 public:
  virtual ~IKoyoFraming() = default;
  virtual HRESULT BuildRead(const KoyoBlockRange& block, const KoyoDeviceParameters& device, WORD memoryCode,
                            WORD reference, std::vector<BYTE>& message) const = 0;
  virtual HRESULT BuildWrite(const KoyoBlockRange& block, const KoyoDeviceParameters& device, WORD memoryCode,
                             WORD reference, std::vector<BYTE>& message, std::size_t& dataOffset) const = 0;
  // The request's frames up to the point where the station's answer starts.
  virtual bool Send(KoyoLink& link, const KoyoDeviceParameters& device, BYTE station,
                    const KoyoRequest& request) const = 0;
  virtual bool Receive(KoyoLink& link, const KoyoRequest& request, std::vector<BYTE>& reply) const = 0;
};

const IKoyoFraming& DirectNetFraming();
const IKoyoFraming& KSequenceFraming();
// nullptr for an unknown protocol number.
const IKoyoFraming* KoyoFramingFor(WORD protocol);

// Shared helpers of the framings.
// Whether a received frame has its ETX just before the check byte. The check byte does not cover
// the ETX, so a frame whose ETX was changed on the line is refused by this test alone.
bool EndsWithEtx(const std::vector<BYTE>& frame);
void AppendHex(std::vector<BYTE>& message, unsigned value, int digits);
// Parses count upper- or lower-case hex digits; false on any other character or a short message.
bool ParseHex(const std::vector<BYTE>& message, std::size_t offset, int digits, unsigned* value);
// Reference address of an element of a memory area for the device's CPU type.
WORD KoyoReference(const KoyoDeviceParameters& device, DWORD memoryArea, WORD elementAddress);
// Sets (v = '1') or clears (v = '0') one bit of data; other values leave it; false when position
// lies outside data.
bool ApplyBit(std::vector<BYTE>& data, std::size_t position, unsigned bit, BYTE v);

// The exchange steps both Koyo framings share: purge, enquiry, byte-skipping waits, frame collection.
#include "server/koyo/KoyoFraming.h"
#include "server/serial/SerialTraceName.h"
#include "trace/TraceLibrary.h"

KoyoLink::KoyoLink(ISerialPort& port, KoyoExchangeBytes* bytes) : port_(port), bytes_(bytes) {
  std::string name;
  port_.GetName(&name);
  traceName_ = SerialTraceName(name);
}

bool KoyoLink::PurgeInput() {
  lastCallFailed_ = FAILED(port_.Purge(PURGE_RXCLEAR));
  return !lastCallFailed_;
}

bool KoyoLink::Send(const BYTE* bytes, std::size_t length) {
  DWORD written = 0;
  lastCallFailed_ = FAILED(port_.Write(bytes, static_cast<DWORD>(length), &written));
  if (bytes_ != nullptr && !lastCallFailed_) bytes_->sent += written;
  return !lastCallFailed_ && written == length;
}

bool KoyoLink::ReadByte(BYTE* byte) {
  DWORD count = 0;
  lastCallFailed_ = FAILED(port_.Read(byte, 1, &count));
  if (bytes_ != nullptr && !lastCallFailed_) bytes_->received += count;
  return !lastCallFailed_ && count == 1;
}

bool KoyoLink::WaitFor(BYTE byte) {
  for (std::size_t skipped = 0; skipped <= kMaxSkippedBytes; ++skipped) {
    BYTE received = 0;
    if (!ReadByte(&received)) return false;
    if (received == byte) return true;
  }
  return false;
}

bool KoyoLink::Collect(std::vector<BYTE>& frame, std::size_t total) {
  if (total > kMaxFrameBytes) return false;
  while (frame.size() < total) {
    BYTE received = 0;
    if (!ReadByte(&received)) return false;
    frame.push_back(received);
  }
  return true;
}

bool KoyoLink::Enquiry(BYTE letter, BYTE station) {
  const BYTE address = static_cast<BYTE>(station + 0x20);
  const BYTE enquiry[] = {letter, address, ENQ};
  if (!Send(enquiry, sizeof enquiry)) return false;
  // The answer is letter, address, ACK; some slaves leave the address out. Bytes that do not form
  // this answer (noise, an echo of the enquiry, another station's answer) are skipped. The letter is
  // also an address byte ('N' is that of station 46, 'K' of station 43), so letter, letter, ACK is
  // that station's answer, not an answer without address after a stray letter.
  int beforeLast = -1;
  int last = -1;
  for (std::size_t read = 0; read <= kMaxSkippedBytes + 3; ++read) {
    BYTE received = 0;
    if (!ReadByte(&received)) return false;
    if (received == ACK) {
      if (beforeLast == letter && last == address) return true;
      if (last == letter && beforeLast != letter) return true;
    }
    beforeLast = last;
    last = received;
  }
  return false;
}

bool KoyoLink::AcknowledgeFrame() {
  const BYTE ack = ACK;
  const BYTE eot = EOT;
  return Send(&ack, 1) && WaitFor(EOT) && Send(&eot, 1);
}

bool EndsWithEtx(const std::vector<BYTE>& frame) { return frame.size() >= 2 && frame[frame.size() - 2] == ETX; }

bool KoyoLink::CheckLrc(BYTE computed, BYTE received, bool traced) {
  if (computed == received) return true;
  if (traced) TraceMessage("%s LRC error code=%02X %02X", traceName_.c_str(), computed, received);
  return false;
}

DWORD KoyoLink::ErrorCode() const {
  if (!lastCallFailed_) return 0;
  DWORD code = 0;
  port_.GetLastErrorCode(&code);
  return code;
}

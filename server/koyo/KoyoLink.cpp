// The exchange steps both Koyo framings share: purge, enquiry, byte-skipping waits, frame collection.
#include <algorithm>

#include "server/koyo/KoyoFraming.h"
#include "server/serial/SerialTraceName.h"
#include "trace/TraceLibrary.h"

KoyoLink::KoyoLink(ISerialPort& port) : port_(port) {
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
  return !lastCallFailed_ && written == length;
}

bool KoyoLink::ReadByte(BYTE* byte) {
  if (receivedNext_ < receivedCount_) {
    *byte = received_[receivedNext_++];
    return true;
  }
  receivedCount_ = receivedNext_ = 0;
  DWORD count = 0;
  lastCallFailed_ = FAILED(port_.Read(received_, 1, &count));
  if (lastCallFailed_ || count != 1) return false;
  receivedCount_ = 1;
  // What has arrived behind the first byte is read without waiting: the read asks for no more
  // than the receive queue holds, so the port's time-outs never come into play. A port that
  // cannot tell its queue is read byte by byte.
  DWORD waiting = 0;
  if (SUCCEEDED(port_.GetInputCount(&waiting)) && waiting > 0) {
    const DWORD room = static_cast<DWORD>(sizeof received_ - receivedCount_);
    DWORD more = 0;
    lastCallFailed_ = FAILED(port_.Read(received_ + receivedCount_, std::min(waiting, room), &more));
    receivedCount_ += lastCallFailed_ ? 0 : std::min<DWORD>(more, room);
  }
  *byte = received_[receivedNext_++];
  return true;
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
  // this answer (noise, an echo of the enquiry, another station's answer) are skipped.
  enum { kWantLetter, kWantAddressOrAck, kWantAck } state = kWantLetter;
  for (std::size_t read = 0; read <= kMaxSkippedBytes + 3; ++read) {
    BYTE received = 0;
    if (!ReadByte(&received)) return false;
    if (state != kWantLetter && received == ACK) return true;
    if (received == letter) {
      state = kWantAddressOrAck;
    } else if (state == kWantAddressOrAck && received == address) {
      state = kWantAck;
    } else {
      state = kWantLetter;
    }
  }
  return false;
}

bool KoyoLink::AcknowledgeFrame() {
  const BYTE ack = ACK;
  const BYTE eot = EOT;
  return Send(&ack, 1) && WaitFor(EOT) && Send(&eot, 1);
}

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

// DirectNET slave: header SOH, station, operation, data type, address, byte count, master id, ETB, LRC.
#include "tools/plcsim/CDirectNetFraming.h"

#include <optional>

#include "tools/plcsim/ControlBytes.h"

namespace plcsim {
namespace {

constexpr size_t kHeaderLength = 17;
constexpr uint8_t kReadOperation = '0';
constexpr uint8_t kWriteOperation = '8';
constexpr uint8_t kWordDataType = '1';
constexpr uint8_t kBitDataType = '3';

std::optional<uint32_t> ParseHex(const std::vector<uint8_t>& bytes, size_t first, size_t digits) {
  uint32_t value = 0;
  for (size_t i = first; i < first + digits; ++i) {
    const uint8_t c = bytes[i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace

uint8_t CDirectNetFraming::EnquiryLetter() const { return kDirectNetLetter; }

bool CDirectNetFraming::Speaks(int) const { return true; }

void CDirectNetFraming::ServeRequest(CExchange& exchange) {
  if (!exchange.WaitFor(kSoh, kStepTimeoutMs)) return;
  std::vector<uint8_t> rest;
  if (!exchange.Collect(kHeaderLength - 1, &rest)) return;
  std::vector<uint8_t> header = {kSoh};
  header.insert(header.end(), rest.begin(), rest.end());

  const std::optional<uint32_t> station = ParseHex(header, 1, 2);
  const std::optional<uint32_t> reference = ParseHex(header, 5, 4);
  const std::optional<uint32_t> count = ParseHex(header, 9, 4);
  if (header[15] != kEtb || header[16] != Lrc(header, 1, 15) || !station || !reference || !count) {
    // Not a header at all: refuse it and let the idle loop look for an enquiry in its bytes.
    exchange.Refuse();
    exchange.GiveBack(rest);
    return;
  }
  const uint8_t operation = header[3];
  const uint8_t dataType = header[4];
  const bool knownRequest = (operation == kReadOperation || operation == kWriteOperation) &&
                            (dataType == kWordDataType || dataType == kBitDataType);
  // A station that answered an enquiry meant for another one refuses that station's header.
  if (*station != static_cast<uint32_t>(exchange.AnsweringStation()) || !knownRequest || *reference == 0 ||
      *count == 0) {
    exchange.Refuse();
    return;
  }
  // The header carries the reference, which counts from 1.
  const AddressSpace space = dataType == kBitDataType ? AddressSpace::Bits : AddressSpace::Words;
  if (operation == kReadOperation) {
    ServeRead(exchange, space, *reference - 1, *count);
  } else {
    ServeWrite(exchange, space, *reference - 1, *count);
  }
}

void CDirectNetFraming::ServeRead(CExchange& exchange, AddressSpace space, uint32_t address, uint32_t count) {
  std::vector<uint8_t> data;
  const bool present = exchange.Simulator().Read(exchange.Station(), space, address, count, &data);
  if (!exchange.DelayAnswer()) return;
  if (!present) {
    exchange.Refuse();
    return;
  }
  exchange.CountServed();
  std::vector<uint8_t> reply = {kAck, kStx};
  reply.insert(reply.end(), data.begin(), data.end());
  reply.push_back(kEtx);
  reply.push_back(exchange.ReplyCheckByte(data, 0, data.size()));
  if (exchange.SendReply(reply)) exchange.FinishReply();
}

void CDirectNetFraming::ServeWrite(CExchange& exchange, AddressSpace space, uint32_t address,
                                   uint32_t count) {
  // Checked before the data comes, as a PLC acknowledges or refuses the header on its own.
  const bool writable = exchange.Simulator().CanWrite(exchange.Station(), space, address, count);
  if (!exchange.DelayAnswer()) return;
  if (!writable) {
    exchange.Refuse();
    return;
  }
  if (!exchange.SendReply({kAck}) || !exchange.WaitFor(kStx, kStepTimeoutMs)) return;
  std::vector<uint8_t> frame;
  if (!exchange.Collect(count + 2, &frame)) return;
  std::vector<uint8_t> data(frame.begin(), frame.begin() + count);
  if (frame[count] != kEtx || frame[count + 1] != Lrc(data, 0, data.size()) ||
      !exchange.Simulator().Write(exchange.Station(), space, address, data)) {
    exchange.Refuse();
    return;
  }
  exchange.CountServed();
  // The master closes the exchange with EOT, which the idle loop passes over.
  exchange.Send({kAck});
}

}  // namespace plcsim

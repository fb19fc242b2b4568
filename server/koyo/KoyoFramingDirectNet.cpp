// DirectNET framing: ASCII-hex headers, binary data blocks, enquiry letter 'N'.
#include "server/koyo/KoyoFraming.h"
#include "server/koyo/KoyoMemoryMap.h"

namespace {

constexpr BYTE kEnquiryLetter = 'N';
constexpr std::size_t kHeaderLength = 17;  // SOH .. ETB, LRC
// A write message has no check byte between ETB and its data, so the data start one byte before
// the end of a full header. HeaderFrame adds the check byte when the header is sent.
constexpr std::size_t kDataOffset = 16;

// Writes bytes 0 to 4: SOH, two station digits, the operation at 3 and the data type at 4. Send
// and Receive branch on byte 3, '0' for a read and '8' for a write.
void StartMessage(std::vector<BYTE>& message, BYTE station, BYTE operation, BYTE dataType) {
  message.clear();
  message.push_back(SOH);
  AppendHex(message, station, 2);
  message.push_back(operation);
  message.push_back(dataType);
}

// "%04X%04X" of the two numbers, then the two closing characters and ETB.
void FinishHeader(std::vector<BYTE>& message, unsigned first, unsigned second, BYTE c1, BYTE c2) {
  // The numbers land at offsets 5 and 9 and the closing characters at 13 and 14, where the sending
  // code looks for them.
  AppendHex(message, first, 4);
  AppendHex(message, second, 4);
  message.push_back(c1);
  message.push_back(c2);
  message.push_back(ETB);
}

// Bytes 0..15 of a header followed by the check byte of bytes 1..14.
std::vector<BYTE> HeaderFrame(const std::vector<BYTE>& message) {
  // Cuts off whatever follows ETB, the stored check byte of a read or the data of a write. The
  // message must hold at least 16 bytes, which Send tests first.
  std::vector<BYTE> frame(message.begin(), message.begin() + 16);
  frame.push_back(ComputeLrc(frame.data() + 1, 14));
  return frame;
}

// The check byte covers the data alone, without STX and ETX, the same span that is checked on
// received blocks.
std::vector<BYTE> DataFrame(const BYTE* data, std::size_t length) {
  std::vector<BYTE> frame;
  frame.reserve(length + 3);
  frame.push_back(STX);
  frame.insert(frame.end(), data, data + length);
  frame.push_back(ETX);
  frame.push_back(ComputeLrc(data, length));
  return frame;
}

// The build methods store a whole request in one message; Send picks the exchange from its bytes 3
// and 13, and Receive takes the expected length from it. Send stops where the last answer starts,
// so Receive must follow it on the same link.
class DirectNet final : public IKoyoFraming {
 public:
  HRESULT BuildRead(const KoyoBlockRange& block, const KoyoDeviceParameters& device, WORD /*memoryCode*/,
                    WORD reference, std::vector<BYTE>& message) const override {
    const WORD a = block.ElementAddress;
    const WORD n = block.ElementCount;
    const bool bits = IsKoyoBitArea(block.MemoryArea);
    BYTE dataType = '1';
    unsigned byteCount = 2u * n;
    if (IsKoyoRegisterCpu(device.KoyoCpuType)) {
      if (bits) {
        dataType = '3';
        byteCount = KoyoBytesHoldingBits(a, n);
      } else if (block.MemoryArea == 3 || block.MemoryArea == 10) {
        // An odd count is rounded up to whole pairs: 5 registers ask for 6 bytes, 6 registers for
        // 6.
        byteCount = (n + 1u) & ~1u;  // 8-bit registers, read in pairs
      }
    } else if (bits) {
      byteCount = 2u * KoyoWordsHoldingBits(a, n);
    }
    StartMessage(message, device.StationAddress, '0', dataType);
    // Receive parses this byte count again to know how much to collect: 10 words give 20 bytes,
    // sent as "0014".
    FinishHeader(message, reference, byteCount, '0', '0');
    message.push_back(ComputeLrc(message.data() + 1, 14));
    return S_OK;
  }

  HRESULT BuildWrite(const KoyoBlockRange& block, const KoyoDeviceParameters& device, WORD /*memoryCode*/,
                     WORD reference, std::vector<BYTE>& message, std::size_t& dataOffset) const override {
    const WORD a = block.ElementAddress;
    const WORD n = block.ElementCount;
    const bool registerCpu = IsKoyoRegisterCpu(device.KoyoCpuType);
    std::size_t dataLength = 0;
    if (IsKoyoBitArea(block.MemoryArea)) {
      // Bit writes carry A and N; the reference is worked out when the read-modify-write runs.
      BYTE marker = '0';
      if (registerCpu) marker = (block.MemoryArea == 5 || block.MemoryArea == 7) ? '1' : '2';
      StartMessage(message, device.StationAddress, '8', registerCpu ? '3' : '1');
      // This header never goes out as it stands. The '1' at byte 13 leads Send to SendBitWrite,
      // which takes A, N and the marker from it and builds its own headers. The data hold one byte
      // per bit.
      FinishHeader(message, a, n, '1', marker);
      dataLength = n;
    } else {
      // Word areas 3, 6 and 8. The data registers of the register CPU types use the same layout as
      // their timer and counter values: 2N data bytes, the reference of the register pair holding A.
      StartMessage(message, device.StationAddress, '8', '1');
      FinishHeader(message, reference, 2u * n, '0', '0');
      dataLength = 2u * n;
    }
    dataOffset = kDataOffset;
    // The data start as zeros for the caller to fill from dataOffset. In a bit write an entry left
    // at 0 changes nothing, since ApplyBit acts only on '1' and '0'.
    message.resize(kDataOffset + dataLength, 0);
    return S_OK;
  }

  bool Send(KoyoLink& link, const KoyoDeviceParameters& device, BYTE station,
            const KoyoRequest& request) const override {
    const std::vector<BYTE>& message = request.message;
    if (message.size() < kDataOffset) return false;
    if (message[3] == '0') {
      unsigned byteCount = 0;
      // The count is parsed only to refuse an unreadable message before anything goes on the line.
      if (message.size() < kHeaderLength || !ParseHex(message, 9, 4, &byteCount)) return false;
      return link.Enquiry(kEnquiryLetter, station) && link.Send(HeaderFrame(message));
    }
    if (message[3] != '8') return false;
    if (message[13] == '0') return SendWordWrite(link, station, message);
    return SendBitWrite(link, device, station, request);
  }

  bool Receive(KoyoLink& link, const KoyoRequest& request, std::vector<BYTE>& reply) const override {
    const std::vector<BYTE>& message = request.message;
    if (message.size() < 4) return false;
    if (message[3] != '0') {
      // A write: the station acknowledges the data block, the master ends the exchange.
      const BYTE eot = EOT;
      if (!link.WaitFor(ACK) || !link.Send(&eot, 1)) return false;
      reply.assign(1, ACK);
      return true;
    }
    unsigned byteCount = 0;
    if (!ParseHex(message, 9, 4, &byteCount)) return false;
    std::vector<BYTE> frame;
    if (!ReceiveDataBlock(link, byteCount, frame)) return false;
    // The check span skips STX and relies on Collect having filled the frame to byteCount + 3. The
    // ETX needs its own test because the check byte does not cover it.
    if (!link.CheckLrc(ComputeLrc(frame.data() + 1, byteCount), frame.back(), true) || !EndsWithEtx(frame))
      return false;
    reply = std::move(frame);
    return true;
  }

 private:
  // ACK for the header, then STX, the data, ETX and the check byte; acknowledged and ended.
  static bool ReceiveDataBlock(KoyoLink& link, std::size_t byteCount, std::vector<BYTE>& frame) {
    // The 3 extra bytes are STX, ETX and the check byte, so a block carries at most 509 data
    // bytes.
    if (byteCount + 3 > kMaxFrameBytes) return false;
    // WaitFor consumes the STX, so it is put into the frame beforehand and counts towards the
    // total Collect reaches.
    frame.assign(1, STX);
    return link.WaitFor(ACK) && link.WaitFor(STX) && link.Collect(frame, byteCount + 3) &&
           link.AcknowledgeFrame();
  }

  // The data go out only after the station has acknowledged the header; the acknowledgement of the
  // data is left to Receive.
  static bool SendWordWrite(KoyoLink& link, BYTE station, const std::vector<BYTE>& message) {
    const std::vector<BYTE> data = DataFrame(message.data() + kDataOffset, message.size() - kDataOffset);
    return link.Enquiry(kEnquiryLetter, station) && link.Send(HeaderFrame(message)) && link.WaitFor(ACK) &&
           link.Send(data);
  }

  // Bits are written by reading the bytes that hold them, changing the bits and writing the bytes back.
  static bool SendBitWrite(KoyoLink& link, const KoyoDeviceParameters& device, BYTE station,
                           const KoyoRequest& request) {
    const std::vector<BYTE>& message = request.message;
    unsigned a = 0;
    unsigned n = 0;
    if (!ParseHex(message, 5, 4, &a) || !ParseHex(message, 9, 4, &n)) return false;
    if (message.size() < kDataOffset + n) return false;
    const WORD elementAddress = static_cast<WORD>(a);
    const WORD reference = KoyoReference(device, request.range.MemoryArea, elementAddress);
    const BYTE marker = message[14];
    const bool byteMarker = marker == '1' || marker == '2';
    // When A lies in an odd byte, the block starts 8 bits earlier. For A = 26, 26 / 8 is 3, so
    // blockStart is 18 and the first bit gets q = 2 + 8 = 10: byte 1, bit 2.
    const unsigned blockStart = (byteMarker && (a / 8) % 2 == 1) ? a - 8 : a;
    const unsigned byteCount = byteMarker ? KoyoBytesHoldingBits(elementAddress, static_cast<WORD>(n))
                                          : 2u * KoyoWordsHoldingBits(elementAddress, static_cast<WORD>(n));
    const BYTE dataType = message[4];

    std::vector<BYTE> readHeader;
    StartMessage(readHeader, station, '0', dataType);
    FinishHeader(readHeader, reference, byteCount, '0', '1');
    if (!link.Enquiry(kEnquiryLetter, station) || !link.Send(HeaderFrame(readHeader))) return false;
    std::vector<BYTE> frame;
    if (!ReceiveDataBlock(link, byteCount, frame)) return false;
    // Checked before any bit is changed, because these bytes are written back and a damaged read
    // would alter the neighbouring bits.
    if (!link.CheckLrc(ComputeLrc(frame.data() + 1, byteCount), frame.back(), false) || !EndsWithEtx(frame))
      return false;

    std::vector<BYTE> data(frame.begin() + 1, frame.begin() + 1 + byteCount);
    for (unsigned i = 0; i < n; ++i) {
      const BYTE v = message[kDataOffset + i];
      bool inside = false;
      if (marker == '2') {
        const unsigned q = i + a % 8 + (a - blockStart);
        inside = ApplyBit(data, q / 8, q % 8, v);
      } else {
        // Bits count from the start of the 16-bit word holding A, low byte first. For A = 14 and N
        // = 4, p runs from 14 to 17: the first bit is byte 1, bit 6, the third is byte 2, bit 0.
        const unsigned p = a % 16 + i;
        const unsigned bit = p % 16;
        inside = ApplyBit(data, 2 * (p / 16) + bit / 8, bit % 8, v);
      }
      // Gives up before the write header is sent, so the station's bits stay as they were.
      if (!inside) return false;
    }

    std::vector<BYTE> writeHeader;
    StartMessage(writeHeader, station, '8', dataType);
    FinishHeader(writeHeader, reference, byteCount, '0', '0');
    // The write is a second exchange with its own enquiry, using the reference and byte count of
    // the read so that it covers the same bytes. Receive waits for the final ACK.
    return link.Enquiry(kEnquiryLetter, station) && link.Send(HeaderFrame(writeHeader)) &&
           link.WaitFor(ACK) && link.Send(DataFrame(data.data(), data.size()));
  }
};

}  // namespace

const IKoyoFraming& DirectNetFraming() {
  // The class has no data members and its methods are const, so one instance can serve several
  // ports at once.
  static const DirectNet framing;
  return framing;
}

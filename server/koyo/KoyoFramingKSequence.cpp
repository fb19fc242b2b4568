// K-sequence framing: binary headers and data, length-prefixed replies, enquiry letter 'K'.
#include "server/koyo/KoyoFraming.h"
#include "server/koyo/KoyoMemoryMap.h"

namespace {

// Builds, sends and receives K-sequence messages. BuildRead and BuildWrite make a complete message
// with the station in it; Send addresses the station through an enquiry instead and puts just the
// part from the operation byte on into a new frame with its own check byte. Receive then takes the
// acknowledgement and the reply. A bit write takes two exchanges: Send reads the words around the
// bits, changes them and writes them back, so the bit message from BuildWrite serves as a carrier
// of address, count and values and is not sent itself.
constexpr BYTE kEnquiryLetter = 'K';
constexpr BYTE kRead = 0x40;
constexpr BYTE kWriteWords = 0x46;
constexpr BYTE kWriteBits = 0x47;
constexpr BYTE kDataReply = 0xC0;
// Counted from SOH: 1 + 2 station digits + operation + 0x01 + 2 address bytes make 7, then 2 count
// bytes for bits but 1 for words, so the data starts at 9 or 8.
constexpr std::size_t kBitDataOffset = 9;
constexpr std::size_t kWordDataOffset = 8;

// Leaves five bytes, with the operation at index 3, so the address follows at 5; Send and
// SendBitWrite pick the fields by these positions.
void StartMessage(std::vector<BYTE>& message, BYTE station, BYTE operation) {
  message.clear();
  message.push_back(SOH);
  AppendHex(message, station, 2);
  message.push_back(operation);
  message.push_back(0x01);
}

void AppendHighFirst(std::vector<BYTE>& message, unsigned value) {
  message.push_back(static_cast<BYTE>(value >> 8));
  message.push_back(static_cast<BYTE>(value));
}

// SOH, body, ETB and the check byte of the body.
std::vector<BYTE> Frame(const BYTE* body, std::size_t length) {
  std::vector<BYTE> frame;
  frame.reserve(length + 3);
  frame.push_back(SOH);
  frame.insert(frame.end(), body, body + length);
  frame.push_back(ETB);
  frame.push_back(ComputeLrc(body, length));
  return frame;
}

class KSequence final : public IKoyoFraming {
 public:
  HRESULT BuildRead(const KoyoBlockRange& block, const KoyoDeviceParameters& device, WORD /*memoryCode*/,
                    WORD reference, std::vector<BYTE>& message) const override {
    const WORD count = IsKoyoBitArea(block.MemoryArea)
                           ? KoyoWordsHoldingBits(block.ElementAddress, block.ElementCount)
                           : block.ElementCount;
    StartMessage(message, device.StationAddress, kRead);
    // The address sent is the reference minus one: reference 1025 goes out as 1024, bytes 04 00.
    AppendHighFirst(message, static_cast<WORD>(reference - 1));
    message.push_back(static_cast<BYTE>(count));
    message.push_back(ETB);
    // Covers bytes 1 to 7, from the station digits to the count; SOH and ETB stay out of the
    // check.
    message.push_back(ComputeLrc(message.data() + 1, 7));
    return S_OK;
  }

  HRESULT BuildWrite(const KoyoBlockRange& block, const KoyoDeviceParameters& device, WORD /*memoryCode*/,
                     WORD reference, std::vector<BYTE>& message, std::size_t& dataOffset) const override {
    const WORD n = block.ElementCount;
    std::size_t dataLength = 0;
    if (IsKoyoBitArea(block.MemoryArea)) {
      StartMessage(message, device.StationAddress, kWriteBits);
      // The element address, not the reference: SendBitWrite needs the exact bit and works out the
      // reference from it.
      AppendHighFirst(message, block.ElementAddress);
      message.push_back(static_cast<BYTE>(n));  // the count goes low byte first
      message.push_back(static_cast<BYTE>(n >> 8));
      dataOffset = kBitDataOffset;
      dataLength = n;
    } else {
      StartMessage(message, device.StationAddress, kWriteWords);
      AppendHighFirst(message, static_cast<WORD>(reference - 1));
      message.push_back(static_cast<BYTE>(n));
      dataOffset = kWordDataOffset;
      dataLength = 2u * n;
    }
    // The values are zeros here, one byte per bit or two per word, and dataOffset tells where they
    // go. They can be filled in later because Send computes a new check byte over the body.
    message.resize(dataOffset + dataLength, 0);
    message.push_back(ETB);
    message.push_back(ComputeLrc(message.data() + 1, message.size() - 2));
    return S_OK;
  }

  bool Send(KoyoLink& link, const KoyoDeviceParameters& device, BYTE station,
            const KoyoRequest& request) const override {
    const std::vector<BYTE>& message = request.message;
    // Three bytes are dropped in front (SOH, station) and two behind (ETB, check byte), so six is
    // the least that leaves a body. A read message of 10 bytes gives a body of 5.
    if (message.size() < 6) return false;
    const BYTE operation = message[3];
    if (operation == kRead || operation == kWriteWords) {
      // The station went with the enquiry; the frame carries bytes 3 .. length - 3 of the message.
      return link.Enquiry(kEnquiryLetter, station) &&
             link.Send(Frame(message.data() + 3, message.size() - 5));
    }
    if (operation == kWriteBits) return SendBitWrite(link, device, station, request);
    return false;
  }

  bool Receive(KoyoLink& link, const KoyoRequest& /*request*/, std::vector<BYTE>& reply) const override {
    // WaitFor consumes the STX, so it is put in by hand; the indexes below and the totals given to
    // Collect count it.
    std::vector<BYTE> frame(1, STX);
    if (!link.WaitFor(ACK) || !link.WaitFor(STX) || !link.Collect(frame, 3)) return false;
    const std::size_t length = frame[1] | (static_cast<std::size_t>(frame[2]) << 8);
    const std::size_t total = length + 5;  // STX, two length bytes, the counted bytes, ETX, LRC
    if (total > kMaxKSequenceReply) return false;
    if (!link.Collect(frame, total) || !link.AcknowledgeFrame()) return false;
    if (!link.CheckLrc(ComputeLrc(frame.data() + 1, length + 2), frame.back(), true) || !EndsWithEtx(frame))
      return false;
    // With length 7 the counted bytes are 3 to 9 and the data 6 to 9; a length of 1 to 3 leaves no
    // data. The length test keeps the ETX, which sits at index 3 when length is 0, from being
    // taken for the operation. Other replies are passed on as the whole frame.
    if (length >= 1 && frame[3] == kDataReply) {
      // Bytes 6 .. length + 2 are the data.
      if (length + 3 > 6)
        reply.assign(frame.begin() + 6, frame.begin() + static_cast<std::ptrdiff_t>(length + 3));
      else
        reply.clear();
    } else {
      reply = std::move(frame);
    }
    return true;
  }

 private:
  // Read the words that hold the bits, change the bits, write the words back.
  static bool SendBitWrite(KoyoLink& link, const KoyoDeviceParameters& device, BYTE station,
                           const KoyoRequest& request) {
    const std::vector<BYTE>& message = request.message;
    if (message.size() < kBitDataOffset) return false;
    const WORD a = static_cast<WORD>((message[5] << 8) | message[6]);
    const WORD n = static_cast<WORD>(message[7] | (message[8] << 8));
    if (message.size() < kBitDataOffset + n) return false;
    const WORD reference = KoyoReference(device, request.range.MemoryArea, a);
    const WORD words = KoyoWordsHoldingBits(a, n);
    // The count field of the read and write frames is a single byte.
    if (words > 0xFF) return false;

    std::vector<BYTE> readBody{kRead, 0x01};
    AppendHighFirst(readBody, static_cast<WORD>(reference - 1));
    readBody.push_back(static_cast<BYTE>(words));
    if (!link.Enquiry(kEnquiryLetter, station) || !link.Send(Frame(readBody.data(), readBody.size())))
      return false;

    const std::size_t dataLength = 2u * words;
    std::vector<BYTE> frame(1, STX);
    // The size is known in advance: STX, two length bytes and three more before the data, ETX and
    // check byte after it make 8.
    if (!link.WaitFor(ACK) || !link.WaitFor(STX) || !link.Collect(frame, dataLength + 8) ||
        !link.AcknowledgeFrame()) {
      return false;
    }
    if (!link.CheckLrc(ComputeLrc(frame.data() + 1, dataLength + 5), frame.back(), false) || !EndsWithEtx(frame))
      return false;

    std::vector<BYTE> data(frame.begin() + 6, frame.begin() + 6 + static_cast<std::ptrdiff_t>(dataLength));
    // p counts from bit 0 of the first word, low byte first. With a = 20, i = 0 gives p = 4, bit 4
    // of byte 0, and i = 12 gives p = 16, bit 0 of byte 2. Bits outside the range go back as they
    // were read.
    for (unsigned i = 0; i < n; ++i) {
      const unsigned p = a % 16 + i;
      const unsigned bit = p % 16;
      if (!ApplyBit(data, 2 * (p / 16) + bit / 8, bit % 8, message[kBitDataOffset + i])) return false;
    }

    std::vector<BYTE> writeBody{kWriteWords, 0x01};
    AppendHighFirst(writeBody, static_cast<WORD>(reference - 1));
    writeBody.push_back(static_cast<BYTE>(words));
    writeBody.insert(writeBody.end(), data.begin(), data.end());
    // The answer to this frame is left for Receive, as after a word write; the answer to the read
    // was used up above.
    return link.Enquiry(kEnquiryLetter, station) && link.Send(Frame(writeBody.data(), writeBody.size()));
  }
};

}  // namespace

// The one object is made on the first call and holds no state, so callers share it and must not
// delete it.
const IKoyoFraming& KSequenceFraming() {
  static const KSequence framing;
  return framing;
}

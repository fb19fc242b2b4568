// Idle loop of the line: anything that is not an enquiry of a served station is passed over.
#include "tools/plcsim/CLineServer.h"

#include <array>

#include "tools/plcsim/ControlBytes.h"

namespace plcsim {

IFraming* CLineServer::FramingOf(int letter) {
  if (letter == directNet_.EnquiryLetter()) return &directNet_;
  if (letter == kSequence_.EnquiryLetter()) return &kSequence_;
  return nullptr;
}

bool CLineServer::Run(std::string* error) {
  std::array<int, 3> window = {-1, -1, -1};
  for (;;) {
    const int byte = line_.ReadByte(-1);
    if (byte == CLine::kStopped) return true;
    if (byte < 0) {
      *error = "the line failed";
      return false;
    }
    window = {window[1], window[2], byte};
    if (byte != kEnq) continue;
    IFraming* framing = FramingOf(window[0]);
    const int station = window[1] - kStationOffset;
    window = {-1, -1, -1};
    if (framing == nullptr || station < 0) continue;
    const std::optional<int> cpuType = simulator_.CpuTypeOf(station);
    // Enquiries for other stations of the line, for a silent station, or in a framing the CPU does
    // not speak get no answer, as on a real multidrop line.
    if (!cpuType || !framing->Speaks(*cpuType) || simulator_.FaultsOf(station).silent) continue;

    CExchange exchange(line_, simulator_, station, framing->Kind(), slowMs_);
    if (exchange.AnswerEnquiry(framing->EnquiryLetter())) framing->ServeRequest(exchange);
    if (exchange.Stopped()) return true;
    if (exchange.Failed()) {
      *error = "the line failed";
      return false;
    }
  }
}

}  // namespace plcsim

// Slave side of K-sequence: binary header and data, length-prefixed reply frames, XOR check bytes.
#pragma once

#include "tools/plcsim/IFraming.h"

namespace plcsim {

class CKSequenceFraming : public IFraming {
 public:
  uint8_t EnquiryLetter() const override;
  Framing Kind() const override { return Framing::KSequence; }
  bool Speaks(int cpuType) const override;
  void ServeRequest(CExchange& exchange) override;
};

}  // namespace plcsim

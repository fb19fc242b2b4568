// Slave side of DirectNET: ASCII-hex header, binary data blocks, XOR check bytes.
#pragma once

#include "tools/plcsim/IFraming.h"

namespace plcsim {

class CDirectNetFraming : public IFraming {
 public:
  uint8_t EnquiryLetter() const override;
  Framing Kind() const override { return Framing::DirectNet; }
  bool Speaks(int cpuType) const override;
  void ServeRequest(CExchange& exchange) override;

 private:
  void ServeRead(CExchange& exchange, AddressSpace space, uint32_t address, uint32_t count);
  void ServeWrite(CExchange& exchange, AddressSpace space, uint32_t address, uint32_t count);
};

}  // namespace plcsim

// What differs between the two framings a station answers: enquiry letter and request handling.
#pragma once

#include <cstdint>

#include "tools/plcsim/CExchange.h"

namespace plcsim {

class IFraming {
 public:
  virtual ~IFraming() = default;
  virtual uint8_t EnquiryLetter() const = 0;
  virtual Framing Kind() const = 0;
  // Whether a PLC of this CPU type speaks the framing at all (it ignores enquiries otherwise).
  virtual bool Speaks(int cpuType) const = 0;
  // Serves one request after the enquiry has been acknowledged.
  virtual void ServeRequest(CExchange& exchange) = 0;
};

}  // namespace plcsim

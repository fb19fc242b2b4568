// The line-serving loop: waits for enquiries and hands each to the station's framing.
#pragma once

#include <string>

#include "tools/plcsim/CDirectNetFraming.h"
#include "tools/plcsim/CKSequenceFraming.h"
#include "tools/plcsim/CLine.h"
#include "tools/plcsim/CSimulator.h"

namespace plcsim {

class CLineServer {
 public:
  CLineServer(CLine& line, CSimulator& simulator, int slowMs)
      : line_(line), simulator_(simulator), slowMs_(slowMs) {}

  // Serves until shut-down (true) or until the line fails (false, with the reason).
  bool Run(std::string* error);

 private:
  IFraming* FramingOf(int letter);

  CLine& line_;
  CSimulator& simulator_;
  int slowMs_;
  CDirectNetFraming directNet_;
  CKSequenceFraming kSequence_;
};

}  // namespace plcsim

// The operator's commands on standard input: set, get, fault, stats, quit.
#pragma once

#include <string>

#include "tools/plcsim/CSimulator.h"

namespace plcsim {

class CCommandInterpreter {
 public:
  explicit CCommandInterpreter(CSimulator& simulator) : simulator_(simulator) {}

  struct Answer {
    std::string text;  // lines to print, without the final newline; empty for no answer
    bool quit = false;
  };

  // One command line; a failing command answers "error: <reason>" and changes nothing.
  Answer Execute(const std::string& line);

 private:
  std::string Set(const std::vector<std::string>& words);
  std::string Get(const std::vector<std::string>& words);
  std::string Fault(const std::vector<std::string>& words);
  std::string SetRandom(int station, const std::vector<std::string>& words);
  std::string Stats() const;
  std::string FaultStats() const;

  CSimulator& simulator_;
};

}  // namespace plcsim

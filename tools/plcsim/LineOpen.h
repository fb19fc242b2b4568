// Opening the simulator's line: a pseudo-terminal behind a symbolic link, or a serial device.
#pragma once

#include <string>

#include "tools/plcsim/Options.h"

namespace plcsim {

struct OpenedLine {
  int fd = -1;            // what the simulator reads and writes (non-blocking)
  int slaveFd = -1;       // pseudo-terminal only: kept open so the line survives clients that come and go
  std::string slavePath;  // pseudo-terminal: /dev/pts/N; TCP: the address listened on
};

// Creates the pseudo-terminal in raw mode and points link at it; an existing symbolic link is
// replaced, anything else at that path is left alone and refused.
bool OpenPtyLine(const std::string& link, const LineSettings& settings, OpenedLine* line, std::string* error);

bool OpenSerialDevice(const std::string& path, const LineSettings& settings, OpenedLine* line,
                      std::string* error);

// Removes link if it still points at target (another simulator may have taken the name over).
void RemoveLink(const std::string& link, const std::string& target);

void CloseLine(OpenedLine* line);

}  // namespace plcsim

// Test helpers: a running plcsim process, a client on its pseudo-terminal, and frame builders.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plcsim_test {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t SOH = 0x01, STX = 0x02, ETX = 0x03, EOT = 0x04, ENQ = 0x05, ACK = 0x06, NAK = 0x15,
                  ETB = 0x17;

// Generous, because the machine running the tests may be heavily loaded.
constexpr int kAnswerTimeoutMs = 10000;

class CPlcsimProcess {
 public:
  CPlcsimProcess() = default;
  CPlcsimProcess(const CPlcsimProcess&) = delete;
  CPlcsimProcess& operator=(const CPlcsimProcess&) = delete;
  ~CPlcsimProcess();

  // Starts TESSALY_BIN_DIR/plcsim with args; stdin is a pipe, or /dev/null when closedStdin.
  bool Start(const std::vector<std::string>& args, bool closedStdin = false);
  // Waits for the "ready" line.
  bool WaitReady();
  // Sends one command and returns its first answer line ("" when none came).
  std::string Command(const std::string& line);
  std::optional<std::string> ReadLine(int timeoutMs);
  // SIGTERM, then the exit code (-1 when it did not end or ended by a signal).
  int Terminate();
  // Exit code once the process ends by itself (-1 on time-out or signal).
  int WaitExit(int timeoutMs);
  bool Running();
  std::string ErrorOutput();

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  int exitStatus_ = -1;
  std::string outBuffer_;
};

class CPtyClient {
 public:
  ~CPtyClient();
  bool Open(const std::string& path);
  void Send(const Bytes& bytes);
  // Up to count bytes; fewer when nothing more arrives within timeoutMs.
  Bytes Receive(size_t count, int timeoutMs = kAnswerTimeoutMs);
  // Skips bytes until expected arrives, as a master does; false on time-out.
  bool WaitFor(uint8_t expected, int timeoutMs = kAnswerTimeoutMs);
  void DiscardInput();

 private:
  int fd_ = -1;
};

uint8_t Xor(const Bytes& bytes, size_t first, size_t end);
Bytes Enquiry(char letter, int station);
Bytes Ascii(const std::string& text);
// SOH, station, operation, data type, "%04X%04X" (reference, byte count), master id, ETB, LRC.
Bytes DirectNetHeader(int station, char operation, char dataType, uint16_t reference, uint16_t count,
                      const std::string& masterId = "00");
// STX, data, ETX, LRC of the data.
Bytes DataFrame(const Bytes& data);
// SOH, command, 0x01, address (high first), word count, data, ETB, LRC of the bytes between SOH and ETB.
Bytes KSequenceRequest(uint8_t command, uint16_t address, uint8_t words, const Bytes& data = {});

// Makes a unique temporary directory and removes it with everything in it.
std::string MakeTempDir();
void RemoveTree(const std::string& path);

}  // namespace plcsim_test

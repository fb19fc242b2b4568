// Test helpers for driving plcsim as a separate process over its pseudo-terminal.
#include "PlcsimProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace plcsim_test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs plcsim as a child with its standard streams on pipes, and talks to its pseudo-terminal as a
// master would. Start must come first; it fills the pid and descriptors that the other process
// methods use. Output passes through outBuffer_ in ReadLine, on which WaitReady and Command rely,
// while Running alone records the exit status that WaitExit and Terminate report. Waits that span
// several polls fix one deadline at entry, so trickling bytes cannot stretch them. The free
// functions build frames and manage a temporary directory.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void CloseFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

CPlcsimProcess::~CPlcsimProcess() {
  // Running also reaps a child that has already ended, so the kill can't reach a pid the system
  // has since given to another process.
  if (pid_ > 0 && Running()) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  CloseFd(&stdin_);
  CloseFd(&stdout_);
  CloseFd(&stderr_);
}

bool CPlcsimProcess::Start(const std::vector<std::string>& args, bool closedStdin) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps the parent's pipe ends out of plcsim; if it inherited in[1], its own input
  // would never reach end of file.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return false;
  const std::string program = std::string(TESSALY_BIN_DIR) + "/plcsim";
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Never outlive a test run that dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int input = closedStdin ? open("/dev/null", O_RDONLY) : in[0];
    // dup2 clears close-on-exec on the copy, so descriptors 0 to 2 survive execv while the
    // originals close.
    dup2(input, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the stdio buffers and exit handlers copied from
    // the test process; WaitExit then reports 127.
    _exit(127);
  }
  // The parent drops the child's ends, otherwise reads from out and err would never see end of
  // file after plcsim exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  stdin_ = in[1];
  stdout_ = out[0];
  stderr_ = err[0];
  if (closedStdin) CloseFd(&stdin_);
  return true;
}

bool CPlcsimProcess::WaitReady() { return ReadLine(kAnswerTimeoutMs) == std::optional<std::string>("ready"); }

std::optional<std::string> CPlcsimProcess::ReadLine(int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // The buffer is searched before polling, because one read may bring several lines; the
    // remainder serves later calls.
    const size_t newline = outBuffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = outBuffer_.substr(0, newline);
      outBuffer_.erase(0, newline + 1);
      return line;
    }
    pollfd fd = {stdout_, POLLIN, 0};
    if (poll(&fd, 1, RemainingMs(deadline)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t count = read(stdout_, buffer, sizeof buffer);
    if (count <= 0) return std::nullopt;
    outBuffer_.append(buffer, static_cast<size_t>(count));
  }
}

std::string CPlcsimProcess::Command(const std::string& line) {
  const std::string text = line + "\n";
  // Answers are matched to commands by order alone, so a line left unread is taken as the answer
  // to the next command.
  if (write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
  return ReadLine(kAnswerTimeoutMs).value_or("");
}

bool CPlcsimProcess::Running() {
  if (pid_ <= 0 || exitStatus_ != -1) return false;
  int status = 0;
  // A child can be reaped only once, so its raw status is kept here; later calls see it and return
  // false without another waitpid.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    exitStatus_ = status;
    return false;
  }
  return true;
}

int CPlcsimProcess::WaitExit(int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (Running()) {
    if (RemainingMs(deadline) == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The stored value is the raw wait status: 0x0200 passes WIFEXITED and gives 2, while death by a
  // signal gives -1.
  if (exitStatus_ == -1 || !WIFEXITED(exitStatus_)) return -1;
  return WEXITSTATUS(exitStatus_);
}

int CPlcsimProcess::Terminate() {
  if (Running()) kill(pid_, SIGTERM);
  return WaitExit(kAnswerTimeoutMs);
}

std::string CPlcsimProcess::ErrorOutput() {
  std::string text;
  char buffer[4096];
  pollfd fd = {stderr_, POLLIN, 0};
  // A zero timeout takes only what has already arrived, and takes it for good: a second call
  // returns just newer text.
  while (stderr_ >= 0 && poll(&fd, 1, 0) > 0) {
    const ssize_t count = read(stderr_, buffer, sizeof buffer);
    if (count <= 0) break;
    text.append(buffer, static_cast<size_t>(count));
  }
  return text;
}

CPtyClient::~CPtyClient() { CloseFd(&fd_); }

bool CPtyClient::Open(const std::string& path) {
  fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) return false;
  termios tio{};
  if (tcgetattr(fd_, &tio) != 0) return false;
  // In cooked mode the terminal would treat protocol bytes as control keys: ETX 0x03 is Ctrl-C,
  // EOT 0x04 is Ctrl-D. It would also hold input back until a newline.
  cfmakeraw(&tio);
  return tcsetattr(fd_, TCSANOW, &tio) == 0;
}

void CPtyClient::Send(const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(fd_, bytes.data() + done, bytes.size() - done);
    // Gives up silently; callers notice through the reply that fails to come.
    if (count <= 0) return;
    done += static_cast<size_t>(count);
  }
}

Bytes CPtyClient::Receive(size_t count, int timeoutMs) {
  Bytes bytes;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (bytes.size() < count) {
    pollfd fd = {fd_, POLLIN, 0};
    if (poll(&fd, 1, RemainingMs(deadline)) <= 0) break;
    uint8_t buffer[1024];
    // Never reads beyond count, so bytes of the next reply stay in the terminal for the next call.
    const size_t wanted = std::min(sizeof buffer, count - bytes.size());
    const ssize_t got = read(fd_, buffer, wanted);
    if (got <= 0) break;
    bytes.insert(bytes.end(), buffer, buffer + got);
  }
  return bytes;
}

bool CPtyClient::WaitFor(uint8_t expected, int timeoutMs) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Taking one byte at a time leaves everything after the expected byte unread.
    const Bytes byte = Receive(1, RemainingMs(deadline));
    if (byte.empty()) return false;
    if (byte[0] == expected) return true;
  }
}

void CPtyClient::DiscardInput() { tcflush(fd_, TCIFLUSH); }

// Covers first up to but not including end; an empty range gives 0.
uint8_t Xor(const Bytes& bytes, size_t first, size_t end) {
  uint8_t check = 0;
  for (size_t i = first; i < end; ++i) check ^= bytes[i];
  return check;
}

Bytes Enquiry(char letter, int station) {
  return {static_cast<uint8_t>(letter), static_cast<uint8_t>(station + 0x20), ENQ};
}

Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes DirectNetHeader(int station, char operation, char dataType, uint16_t reference, uint16_t count,
                      const std::string& masterId) {
  char text[32];
  std::snprintf(text, sizeof text, "%02X%c%c%04X%04X%s", station, operation, dataType, reference, count,
                masterId.c_str());
  Bytes header = {SOH};
  const Bytes body = Ascii(text);
  header.insert(header.end(), body.begin(), body.end());
  header.push_back(ETB);
  // Bytes 1 to 14 are the text between SOH and ETB, which holds for a two-character masterId.
  header.push_back(Xor(header, 1, 15));
  return header;
}

Bytes DataFrame(const Bytes& data) {
  Bytes frame = {STX};
  frame.insert(frame.end(), data.begin(), data.end());
  frame.push_back(ETX);
  frame.push_back(Xor(data, 0, data.size()));
  return frame;
}

Bytes KSequenceRequest(uint8_t command, uint16_t address, uint8_t words, const Bytes& data) {
  Bytes request = {
      SOH, command, 0x01, static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address & 0xFF), words};
  request.insert(request.end(), data.begin(), data.end());
  request.push_back(ETB);
  // ETB is already in place, so size() - 1 is its index and leaves it out: 40 01 04 00 0A gives
  // 4F.
  request.push_back(Xor(request, 1, request.size() - 1));
  return request;
}

std::string MakeTempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/plcsim-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "";
}

void RemoveTree(const std::string& path) {
  if (DIR* dir = opendir(path.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = path + "/" + name;
      struct stat info {};
      // lstat doesn't follow links, so a link to a directory is unlinked and its target's contents
      // stay untouched.
      if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        RemoveTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(path.c_str());
}

}  // namespace plcsim_test

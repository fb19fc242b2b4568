// plcsim: Koyo PLC simulator serving DirectNET and K-sequence on a pseudo-terminal or serial line.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "tools/plcsim/CCommandInterpreter.h"
#include "tools/plcsim/CLine.h"
#include "tools/plcsim/CLineServer.h"
#include "tools/plcsim/CSimulator.h"
#include "tools/plcsim/LineOpen.h"
#include "tools/plcsim/LineOpenTcp.h"
#include "tools/plcsim/Options.h"

namespace {

// Sets up the simulator from the options, opens the line and runs until a signal, a quit command
// or a line failure. One thread serves the line and another executes commands from standard input,
// both on the same simulator, while the main thread waits. All three watch one stop event, and
// whoever wants to end the program raises it. The main thread then joins the other two before it
// prints the counters and closes the line.
constexpr int kExitUsage = 2;
constexpr int kExitFailure = 1;
constexpr size_t kMaxCommandLine = 65536;

// Written once to end the program; every thread polls it.
class CStopEvent {
 public:
  CStopEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CStopEvent() {
    if (fd_ >= 0) close(fd_);
  }
  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // The counter is polled but never read back, so it stays readable and wakes every thread, even
  // one that polls later. Raising it again only adds to the counter.
  void Raise() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
  }

 private:
  int fd_;
};

void Answer(const std::string& text) {
  if (text.empty()) return;
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  // Output to a pipe is buffered, so without the flush a program waiting for "ready" or an answer
  // would not see it.
  std::fflush(stdout);
}

// Reads commands until end of input or shut-down; a quit command ends the program.
void ReadCommands(plcsim::CSimulator& simulator, CStopEvent& stop) {
  plcsim::CCommandInterpreter interpreter(simulator);
  std::string pending;
  bool overlong = false;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The stop event is looked at before the input, so that commands still queued cannot delay the
    // end.
    if (fds[1].revents != 0) return;
    char buffer[4096];
    const ssize_t count = read(STDIN_FILENO, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // End of input ends only this thread; the stop event is not raised and the line stays served.
    // An unfinished last line is not executed.
    if (count <= 0) return;
    pending.append(buffer, static_cast<size_t>(count));
    size_t newline;
    // One read may bring several commands or a piece of one, so complete lines are taken off the
    // front and the rest waits for the next read.
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      // This newline ends the line already refused as too long, so what precedes it is the tail of
      // that line and no command.
      if (overlong) {
        overlong = false;
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const plcsim::CCommandInterpreter::Answer answer = interpreter.Execute(line);
      Answer(answer.text);
      if (answer.quit) {
        stop.Raise();
        return;
      }
    }
    // Complete lines are gone by now, so this limits only the unfinished one and keeps input
    // without newlines from filling the memory. The flag makes the loop drop the remainder up to
    // its newline.
    if (pending.size() > kMaxCommandLine) {
      Answer("error: command line too long");
      pending.clear();
      overlong = true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a closed pipe or connection then fails with an error instead of ending the whole
  // process.
  signal(SIGPIPE, SIG_IGN);
  plcsim::Options options;
  std::string error;
  if (!plcsim::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "plcsim: %s\nTry 'plcsim --help'.\n", error.c_str());
    return kExitUsage;
  }
  if (options.help) {
    std::fputs(plcsim::UsageText().c_str(), stdout);
    return 0;
  }
  plcsim::CSimulator simulator;
  if (options.stations.empty()) options.stations.push_back({1, 2});
  for (const plcsim::StationOption& station : options.stations) {
    if (!simulator.AddStation(station.number, station.cpuType, &error)) {
      std::fprintf(stderr, "plcsim: %s\n", error.c_str());
      return kExitUsage;
    }
  }

  // A seed drawn here is shown, so that a run with random faults can be repeated.
  const uint64_t seed = options.seed ? *options.seed : std::random_device{}();
  simulator.SeedRandom(seed);
  if (options.randomFaults.percent > 0) {
    for (const plcsim::StationOption& station : options.stations) {
      simulator.SetRandomFaults(station.number, options.randomFaults, &error);
    }
  }

  // Signals are taken by the main thread only, through a descriptor it polls.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Has to come before the threads are started, since they inherit the mask. In a thread without
  // it SIGTERM would take its default action and end the process before the clean-up below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int signalFd = signalfd(-1, &signals, SFD_CLOEXEC);
  CStopEvent stop;
  if (signalFd < 0 || !stop.Valid()) {
    std::fprintf(stderr, "plcsim: cannot set up signal handling\n");
    return kExitFailure;
  }

  plcsim::OpenedLine opened;
  const bool isPty = !options.ptyLink.empty();
  const bool isTcp = !options.tcp.empty();
  const bool lineOpen = isTcp   ? plcsim::OpenTcpLine(options.tcp, &opened, &error)
                        : isPty ? plcsim::OpenPtyLine(options.ptyLink, options.line, &opened, &error)
                                : plcsim::OpenSerialDevice(options.device, options.line, &opened, &error);
  if (!lineOpen) {
    std::fprintf(stderr, "plcsim: %s\n", error.c_str());
    return kExitFailure;
  }
  if (isTcp) {
    std::fprintf(stderr, "plcsim: serving tcp %s\n", opened.slavePath.c_str());
  } else if (isPty) {
    std::fprintf(stderr, "plcsim: serving %s -> %s\n", options.ptyLink.c_str(), opened.slavePath.c_str());
  } else {
    std::fprintf(stderr, "plcsim: serving %s at %d baud\n", options.device.c_str(), options.line.baud);
  }
  if (options.randomFaults.percent > 0) {
    std::fprintf(stderr, "plcsim: random faults on %g %% of the exchanges, seed %llu\n",
                 options.randomFaults.percent, static_cast<unsigned long long>(seed));
  }

  std::atomic<int> exitCode{0};
  std::string lineError;
  plcsim::CLine line(opened.fd, stop.Fd());
  // The thread uses main's variables by reference, which holds because it is joined before main
  // returns. lineError needs no lock, as main reads it only after the join.
  std::thread lineThread([&] {
    plcsim::CLineServer server(line, simulator, options.slowMs);
    // For TCP the opened descriptor is the listening socket, so ServeTcpLine works on it and
    // server.Run is not called.
    if (isTcp ? !plcsim::ServeTcpLine(opened.fd, simulator, options.slowMs, stop.Fd(), &lineError)
              : !server.Run(&lineError)) {
      exitCode = kExitFailure;
      // Without this a failed line would leave the main thread and the command thread waiting.
      stop.Raise();
    }
  });
  // Printed when the line is open and before the command thread exists, so no command's answer can
  // come ahead of it.
  Answer("ready");
  std::thread commandThread([&] { ReadCommands(simulator, stop); });

  for (;;) {
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {stop.Fd(), POLLIN, 0}};
    // Either descriptor ends the wait. The signal is not read, because SIGINT and SIGTERM have the
    // same effect.
    if (poll(fds, 2, -1) > 0) break;
    if (errno != EINTR) break;
  }
  // After a signal nobody has raised the event yet, and the joins below would wait forever. After
  // a quit or a line failure it is raised a second time, which does no harm.
  stop.Raise();
  lineThread.join();
  commandThread.join();
  if (!lineError.empty()) std::fprintf(stderr, "plcsim: %s\n", lineError.c_str());
  // Both threads have ended, so the counters no longer change while they are printed.
  if (simulator.RandomFaultsUsed()) {
    std::fprintf(stderr, "plcsim: random faults seeded with %llu\n", static_cast<unsigned long long>(seed));
    for (int station : simulator.StationNumbers()) {
      const std::string line = plcsim::FormatRandomFaultStats(station, simulator.RandomStatsOf(station));
      std::fprintf(stderr, "plcsim: %s\n", line.c_str());
    }
  }
  if (isPty) plcsim::RemoveLink(options.ptyLink, opened.slavePath);
  // Comes after the joins because the line thread works on this descriptor until it ends.
  plcsim::CloseLine(&opened);
  close(signalFd);
  return exitCode;
}

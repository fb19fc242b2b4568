// Test support: a private D-Bus session bus with its own activation directory, registry store and
// trace directory, and a way to run programs with a time limit.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

// Makes a temporary directory and points XDG_DATA_HOME, TESSALY_REGISTRY and TESSALY_TRACE_DIR at
// it; Start() launches dbus-daemon on a configuration whose service directory is
// $XDG_DATA_HOME/dbus-1/services and sets DBUS_SESSION_BUS_ADDRESS. The destructor stops the daemon,
// kills the server processes it was told about and removes the directory.
class CPrivateBus {
 public:
  CPrivateBus();
  ~CPrivateBus();
  CPrivateBus(const CPrivateBus&) = delete;
  CPrivateBus& operator=(const CPrivateBus&) = delete;

  // False (with a message) when dbus-daemon cannot be started.
  bool Start(std::string& error);
  const std::string& Directory() const { return directory_; }
  std::string RegistryPath() const { return directory_ + "/registry.db"; }
  std::string ServiceFile() const;
  std::string TraceFile() const { return directory_ + "/WCETessaly35.tbl"; }
  // The dbus-daemon process, -1 before Start (a test may stop and continue it to hold messages).
  pid_t DaemonPid() const { return daemon_; }
  // A process to kill at teardown if it still runs.
  void Track(pid_t pid) { tracked_.push_back(pid); }

 private:
  std::string directory_;
  pid_t daemon_ = -1;
  std::vector<pid_t> tracked_;
};

std::string TessalyRunPath();

// Runs a program to its end (killed after limit, times TESSALY_TIMEOUT_SCALE); the exit status, or -1
// when it did not end.
// output, when given, receives what it wrote to standard output and standard error.
int RunProgram(const std::vector<std::string>& arguments,
               std::chrono::seconds limit = std::chrono::seconds(60), std::string* output = nullptr);
// Starts a program without waiting; its pid.
pid_t StartProgram(const std::vector<std::string>& arguments);
// True once the process has ended (or is a zombie), within limit (times TESSALY_TIMEOUT_SCALE).
bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds limit);
bool ProcessAlive(pid_t pid);

// Private bus, temporary directories and child processes for the host tests.
#include "tests/host/PrivateBus.h"

#include "tests/TimeoutScale.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// The pointers borrow the strings' storage, so arguments must outlive the result and stay
// unchanged; the closing null is how exec finds the end of the list.
std::vector<char*> Argv(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::string TessalyRunPath() { return std::string(TESSALY_BIN_DIR) + "/TessalyRun"; }

CPrivateBus::CPrivateBus() {
  char pattern[] = "/tmp/tessaly-host-XXXXXX";
  char* made = ::mkdtemp(pattern);
  // On failure /tmp itself serves, and the destructor's prefix test then keeps it from being
  // deleted.
  directory_ = made != nullptr ? made : "/tmp";
  std::filesystem::create_directories(directory_ + "/data/dbus-1/services");
  ::setenv("XDG_DATA_HOME", (directory_ + "/data").c_str(), 1);
  ::setenv("TESSALY_REGISTRY", RegistryPath().c_str(), 1);
  ::setenv("TESSALY_TRACE_DIR", directory_.c_str(), 1);
  ::unsetenv("DBUS_STARTER_BUS_TYPE");
  ::unsetenv("DBUS_STARTER_ADDRESS");
  // Until Start, nothing may reach a bus outside the test.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + directory_ + "/no-bus").c_str(), 1);
}

CPrivateBus::~CPrivateBus() {
  for (pid_t pid : tracked_) {
    if (ProcessAlive(pid)) ::kill(pid, SIGKILL);
  }
  // A test may have left the daemon stopped by SIGSTOP. A stopped process does not act on SIGTERM
  // until it is continued, and waitpid would block for good.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGCONT);
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
  std::error_code ignored;
  if (directory_.rfind("/tmp/tessaly-host-", 0) == 0) std::filesystem::remove_all(directory_, ignored);
}

std::string CPrivateBus::ServiceFile() const {
  return directory_ + "/data/dbus-1/services/com.dalmoret.Tessaly35.service";
}

bool CPrivateBus::Start(std::string& error) {
  std::string config = directory_ + "/bus.conf";
  {
    std::ofstream out(config);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
           "  <listen>unix:dir="
        << directory_
        << "</listen>\n"
           "  <servicedir>"
        << directory_
        << "/data/dbus-1/services</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n"
           "</busconfig>\n";
  }
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) {
    error = "pipe failed";
    return false;
  }
  // With --nofork the forked pid stays the daemon's own, which DaemonPid and the destructor rely
  // on; the address goes to descriptor 1, the pipe.
  std::vector<std::string> arguments{"dbus-daemon", "--config-file=" + config, "--print-address=1",
                                     "--nofork"};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    auto argv = Argv(arguments);
    ::execvp("dbus-daemon", argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    error = "fork failed";
    return false;
  }
  // Stored before the address is read, so the destructor also ends a daemon that never printed
  // one.
  daemon_ = pid;
  std::string address;
  char c = 0;
  while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(pipeFds[0]);
  // A failed exec ends up here: the child exits with 127, the last write end closes, and the read
  // loop stops with nothing collected.
  if (address.empty()) {
    error = "dbus-daemon printed no address";
    return false;
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return true;
}

// execv does not search PATH, so the first argument must be a path; a failed exec shows only as a
// child that ends with 127.
pid_t StartProgram(const std::vector<std::string>& arguments) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    auto argv = Argv(arguments);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Output is appended to what the string already holds. A result of -1 stands for a time-out, a
// death by signal or a failed pipe; 127 can mean that the program was not executed.
int RunProgram(const std::vector<std::string>& arguments, std::chrono::seconds limit, std::string* output) {
  int pipeFds[2] = {-1, -1};
  if (output != nullptr && ::pipe(pipeFds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    if (output != nullptr) {
      ::dup2(pipeFds[1], 1);
      ::dup2(pipeFds[1], 2);
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
    }
    auto argv = Argv(arguments);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (output != nullptr) {
    ::close(pipeFds[1]);
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  int status = 0;
  for (;;) {
    // Emptied on every turn, since a program that fills the pipe would block in write and never
    // end; the reads do not block, so the time limit is still checked.
    if (output != nullptr) {
      char buffer[512];
      ssize_t got;
      while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, got);
    }
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      if (output != nullptr) ::close(pipeFds[0]);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Picks up what was written between the last read and the exit.
  if (output != nullptr) {
    char buffer[512];
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) output->append(buffer, got);
    ::close(pipeFds[0]);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Our own children must be reaped; others (started by the bus) show as zombies until their parent
  // reaps them, and a zombie has ended.
  int status = 0;
  // This uses up the exit status, so it cannot be collected afterwards.
  if (::waitpid(pid, &status, WNOHANG) == pid) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The state letter follows the name in parentheses, which may itself contain blanks or
  // parentheses, hence the search from the end: in "812 (a) b) Z 1" it stands two places after the
  // last one.
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

bool WaitForProcessEnd(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + Scaled(limit);
  // Polled, because a server started by the bus is no child of this process and waitpid cannot
  // wait for it. Even a limit of 0 gets one look.
  while (ProcessAlive(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

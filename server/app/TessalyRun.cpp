// TessalyRun: the OPC server process. Writes the trace start line, then registers, unregisters or
// serves the DA, AE and management classes on D-Bus; the exit code is the HRESULT.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/com/HResult.h"
#include "server/app/CommandLine.h"
#include "server/app/Registration.h"
#include "server/host/ServerRun.h"
#include "trace/TraceLibrary.h"

namespace {

void TraceStart() {
  set_trace_file_name_new("WCETessaly35.tbl");
  char buffer[80];
  std::memset(buffer, 0, sizeof buffer);
  std::snprintf(buffer, sizeof buffer, "OPC Start");
  save_trace_msg(buffer, static_cast<int>(std::strlen(buffer)));
}

std::string ExecutablePath() {
  char path[4096];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return {};
  return std::string(path, static_cast<std::size_t>(length));
}

// A process exit status keeps 8 bits: a failure whose low byte is 0 must still not read as success.
int ExitCode(HRESULT hr) {
  int code = static_cast<int>(static_cast<std::uint32_t>(hr) & 0xFF);
  return FAILED(hr) && code == 0 ? 1 : code;
}

HRESULT Register(const CommandLineOptions& options) {
  std::string executable = ExecutablePath();
  if (executable.empty()) return E_FAIL;
  RegistrationTarget target = DefaultRegistrationTarget(executable, options.systemBus);
  HRESULT hr = options.action == ServerAction::RegServer ? RegisterServer(target) : UnregisterServer(target);
  if (FAILED(hr)) {
    std::fprintf(stderr, "TessalyRun: %s failed with %s\n",
                 options.action == ServerAction::RegServer ? "RegServer" : "UnregServer",
                 FormatHResult(hr).c_str());
  }
  return hr;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLineOptions options = ParseCommandLine(argc, argv);
  if (options.action == ServerAction::Help) {
    std::fputs(ServerUsage(), stdout);
    return 0;
  }
  if (options.action == ServerAction::Invalid) {
    std::fprintf(stderr, "TessalyRun: %s. Type \"TessalyRun --help\" for usage.\n", options.error.c_str());
    return ExitCode(E_INVALIDARG);
  }
  TraceStart();
  HRESULT hr = options.action == ServerAction::Run ? RunServer(options.systemBus) : Register(options);
  return ExitCode(hr);
}

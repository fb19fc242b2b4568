// koyo-probe: one block read or write against a Koyo PLC through the driver's own framing.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/koyo/KoyoBlockIo.h"
#include "server/koyo/KoyoMemoryMap.h"
#include "server/serial/CSerialPort.h"
#include "server/serial/SerialDeviceNames.h"
#include "server/serial/OpenSerialPort.h"
#include "tools/koyo-probe/ProbeOptions.h"
#include "trace/TraceLibrary.h"

namespace {

// Performs a single PLC exchange and turns its outcome into text and an exit status. main parses
// the options and creates the ProbeTrace before calling Run, so that trace messages of the
// exchange land in a file that can be echoed. Run checks the request, opens and configures the
// port, does the transfer and explains a failure. Data goes to standard output, errors and trace
// lines to standard error, so the output can be piped.
constexpr int kExitDone = 0;
constexpr int kExitExchangeFailed = 1;
constexpr int kExitBadArguments = 2;
constexpr int kExitOpenFailed = 3;

// A trace file of this run only, in a fresh temporary directory, removed at the end.
class ProbeTrace {
 public:
  // Without a temporary directory file_ stays empty: Echo then does nothing, and the exchange
  // still runs without trace output.
  ProbeTrace() {
    char pattern[] = "/tmp/koyo-probe-XXXXXX";
    if (const char* directory = ::mkdtemp(pattern)) {
      directory_ = directory;
      file_ = directory_ + "/koyo-probe.tbl";
      set_trace_file_name_new(file_.c_str());
    }
  }
  ~ProbeTrace() {
    if (!directory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(directory_, ignored);
    }
  }
  // A copy would remove the directory while the other object still uses it.
  ProbeTrace(const ProbeTrace&) = delete;
  ProbeTrace& operator=(const ProbeTrace&) = delete;

  // True once a reply with a wrong check byte was traced.
  bool SawCheckByteError() const { return sawCheckByteError_; }

  // Echoes the lines written since the last call to standard error.
  void Echo() {
    if (file_.empty()) return;
    std::ifstream in(file_);
    std::string line;
    std::size_t index = 0;
    while (std::getline(in, line)) {
      // The file is read from the start at each call, and lines already shown are skipped: with
      // echoed_ at 2, printing resumes at the third line.
      if (index++ < echoed_) continue;
      std::fprintf(stderr, "trace: %s\n", line.c_str());
      // The wrong check byte is recognised by the wording of the trace line, so this text must
      // match the message the driver writes.
      if (line.find(" LRC error code=") != std::string::npos) sawCheckByteError_ = true;
    }
    echoed_ = index;
  }

 private:
  std::string directory_;
  std::string file_;
  std::size_t echoed_ = 0;
  bool sawCheckByteError_ = false;
};

// error is an errno value; 0 means there is none, and the system's text is left out.
std::string DescribeError(DWORD code, int error) {
  std::string text = "error code " + std::to_string(code);
  if (error != 0) text += std::string(" (") + std::strerror(error) + ")";
  return text;
}

int Run(const ProbeOptions& options, ProbeTrace& trace) {
  // Refuse what the memory map does not know before opening the line.
  KoyoRequest check;
  // The request built here is thrown away; only whether it can be built matters.
  const HRESULT built = options.write ? BuildWriteRequest(options.block, options.device, &check)
                                      : BuildReadRequest(options.block, options.device, &check);
  if (FAILED(built)) {
    std::fprintf(stderr,
                 "koyo-probe: area %u element %o (octal) count %u is not in the memory map of CPU type %u\n",
                 unsigned(options.block.MemoryArea), unsigned(options.block.ElementAddress),
                 unsigned(options.block.ElementCount), unsigned(options.device.KoyoCpuType));
    return kExitBadArguments;
  }

  ComPtr<CSerialPort> port =
      options.devicePath.empty() ? CreateSerialPort(options.portName) : MakeCom<CSerialPort>();
  std::string what = options.devicePath;
  if (what.empty()) {
    std::string device;
    if (options.portName.rfind("tcp://", 0) == 0) {
      what = options.portName;
    } else {
      // This lookup serves the error message alone; Open below is given the port name, not the
      // device found here.
      what = ResolveSerialDeviceName(options.portName, &device) == ERROR_SUCCESS
                 ? options.portName + " (device " + device + ")"
                 : options.portName + " (no value of that name under HKLM\\" + kSerialCommKey +
                       ", and not of the form COMn:)";
    }
  }
  HRESULT hr =
      options.devicePath.empty() ? port->Open(options.portName) : port->OpenDevice(options.devicePath);
  // Settings are applied only to an open port. A failure of either step ends in the same message
  // and exit status.
  if (SUCCEEDED(hr)) hr = ConfigureSerialPort(*port, options.line);
  if (FAILED(hr)) {
    DWORD code = 0;
    port->GetLastErrorCode(&code);
    std::fprintf(stderr, "koyo-probe: cannot open %s: %s\n", what.c_str(),
                 DescribeError(code, port->GetLastErrno()).c_str());
    return kExitOpenFailed;
  }

  DWORD errorCode = 0;
  std::vector<DWORD> values;
  hr = options.write ? KoyoWriteBlock(*port, options.device, options.block, options.values, &errorCode)
                     : KoyoReadBlock(*port, options.device, options.block, &values, &errorCode);
  // Must come before the reason is chosen, because Echo is what sets the check byte flag.
  trace.Echo();
  if (FAILED(hr)) {
    // A port error takes precedence, then a wrong check byte; what remains is reported as no valid
    // answer.
    const std::string why =
        errorCode != 0 ? ": port " + DescribeError(errorCode, port->GetLastErrno())
        : trace.SawCheckByteError()
            ? ": the reply's check byte (LRC) does not match its data (noise on the line, or a wrong "
              "speed or parity)"
            : " (no valid answer within the time-out)";
    std::fprintf(stderr, "koyo-probe: the exchange with station %u failed%s\n",
                 unsigned(options.device.StationAddress), why.c_str());
    return kExitExchangeFailed;
  }
  if (options.write) {
    std::printf("OK\n");
    return kExitDone;
  }
  const bool bits = IsKoyoBitArea(options.block.MemoryArea);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) std::printf(" ");
    if (bits) {
      std::printf("%u", unsigned(values[i]));
    } else {
      // Words are padded to four digits, so 1A appears as 001A.
      std::printf("%04X", unsigned(values[i]));
    }
  }
  std::printf("\n");
  return kExitDone;
}

}  // namespace

int main(int argc, char** argv) {
  ProbeOptions options;
  std::string error;
  if (!ParseProbeOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "koyo-probe: %s\nTry 'koyo-probe --help'.\n", error.c_str());
    return kExitBadArguments;
  }
  // Help also comes back as a successful parse, so it must be handled before Run sees the unfilled
  // options.
  if (options.help) {
    std::fputs(kProbeUsage, stdout);
    return kExitDone;
  }
  ProbeTrace trace;
  const int status = Run(options, trace);
  // Shows lines not echoed yet, such as those from a failed open, where Run returns before its own
  // Echo.
  trace.Echo();
  // Returning, rather than calling exit, lets the destructor of trace remove the temporary
  // directory.
  return status;
}

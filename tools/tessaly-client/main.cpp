// tessaly-client: the reference OPC client of Tessaly on the command line.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tools/tessaly-client/lib/CTessalyClient.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitCreationFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitUnreachable = 3;

constexpr const char* kStatusProgIds[] = {"Dalmoret.Tessaly30DA.3", "Dalmoret.Tessaly30AE.1",
                                          "Dalmoret.Tessaly30.Manager.1"};

void PrintHelp() {
  std::printf(
      "Usage: tessaly-client [--system] COMMAND\n"
      "\n"
      "Talks to the Tessaly OPC server (TessalyRun) over D-Bus. D-Bus starts the server when none runs.\n"
      "\n"
      "Commands:\n"
      "  status     create the DA server, the AE server and the management object by ProgID, print\n"
      "             the ProgID, CLSID, HRESULT and object path of each, then release them\n"
      "\n"
      "Options:\n"
      "  --system   use the system bus (the server registered with TessalyRun -RegServer --system)\n"
      "  --help     show this text\n"
      "\n"
      "Exit status: 0 all went well; 1 the server refused a creation; 2 bad command line;\n"
      "3 the server is not registered or the bus cannot be reached.\n");
}

int Status(CTessalyClient& client) {
  int exitCode = kExitOk;
  std::vector<CLSID> classes;
  for (const char* progId : kStatusProgIds) {
    CLSID clsid{};
    if (FAILED(CTessalyClient::ClsidFromProgId(progId, clsid))) {
      std::fprintf(stderr,
                   "tessaly-client: %s is not registered in the registry store (run TessalyRun -RegServer)\n",
                   progId);
      return kExitUnreachable;
    }
    classes.push_back(clsid);
  }
  std::vector<CRemoteObject> objects;
  std::printf("%-30s %-40s %-12s %s\n", "ProgID", "CLSID", "HRESULT", "Object");
  for (std::size_t i = 0; i < classes.size(); ++i) {
    const char* progId = kStatusProgIds[i];
    const CLSID& clsid = classes[i];
    CRemoteObject object;
    HRESULT hr = client.CreateInstance(clsid, "IUnknown", object);
    std::printf("%-30s %-40s %-12s %s\n", progId, FormatGuid(clsid).c_str(), FormatHResult(hr).c_str(),
                object.IsValid() ? object.Path().c_str() : "/");
    std::fflush(stdout);
    if (hr == REGDB_E_CLASSNOTREG || hr == kHrServerExecFailure || hr == kHrServerUnavailable ||
        hr == kHrDisconnected || hr == kHrCallTimeout) {
      std::fprintf(stderr, "tessaly-client: %s\n", client.LastError().c_str());
      return kExitUnreachable;
    }
    if (FAILED(hr)) exitCode = kExitCreationFailed;
    objects.push_back(std::move(object));
  }
  for (auto& object : objects) {
    HRESULT hr = S_OK;
    if (object.IsValid()) object.Release(&hr);
    if (FAILED(hr)) std::fprintf(stderr, "tessaly-client: release failed: %s\n", client.LastError().c_str());
  }
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  BusKind bus = BusKind::Session;
  std::string command;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintHelp();
      return kExitOk;
    }
    if (std::strcmp(argv[i], "--system") == 0) {
      bus = BusKind::System;
    } else if (argv[i][0] == '-' || !command.empty()) {
      std::fprintf(stderr, "tessaly-client: unexpected argument \"%s\" (see --help)\n", argv[i]);
      return kExitUsage;
    } else {
      command = argv[i];
    }
  }
  if (command.empty()) {
    std::fprintf(stderr, "tessaly-client: no command given (see --help)\n");
    return kExitUsage;
  }
  if (command != "status") {
    std::fprintf(stderr, "tessaly-client: unknown command \"%s\" (see --help)\n", command.c_str());
    return kExitUsage;
  }
  CTessalyClient client;
  if (FAILED(client.Connect(bus))) {
    std::fprintf(stderr, "tessaly-client: %s\n", client.LastError().c_str());
    return kExitUnreachable;
  }
  return Status(client);
}

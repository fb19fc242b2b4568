// tessaly-client: the reference OPC client of Tessaly on the command line.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ole/Variant.h"
#include "platform/time/Time.h"
#include "tools/tessaly-client/AckCommand.h"
#include "tools/tessaly-client/CommandFailure.h"
#include "tools/tessaly-client/EventsCommand.h"
#include "tools/tessaly-client/ManagerCommand.h"
#include "tools/tessaly-client/ValueCommands.h"
#include "tools/tessaly-client/WatchCommand.h"
#include "tools/tessaly-client/lib/CDaServer.h"
#include "tools/tessaly-client/lib/CTessalyClient.h"

namespace {

using clientcommand::IsTransportFailure;
using clientcommand::kExitOk;
using clientcommand::kExitRefused;
using clientcommand::kExitUnreachable;
using clientcommand::kExitUsage;
using clientcommand::TimeText;

// Status relies on the order: it adopts the first object it creates as the DA server, so
// CDaServer::kProgId must stay first. The index here also pairs a ProgID with its CLSID in the
// table Status prints.
constexpr const char* kStatusProgIds[] = {CDaServer::kProgId, "Dalmoret.Tessaly30AE.1",
                                          "Dalmoret.Tessaly30.Manager.1"};

void PrintHelp() {
  std::printf(
      "Usage: tessaly-client [--system] COMMAND [ARGUMENTS]\n"
      "\n"
      "Talks to the Tessaly OPC server (TessalyRun) over D-Bus. D-Bus starts the server when none runs.\n"
      "\n"
      "Commands:\n"
      "  status\n"
      "      create the DA server, the AE server and the management object by ProgID and print the\n"
      "      ProgID, CLSID, HRESULT and object path of each, then the DA server's status: state, start\n"
      "      time, current time, last update, groups, version and vendor\n"
      "  browse [BRANCH] [--flat] [--filter TEXT]\n"
      "      print the address space below BRANCH (an item ID path such as Plant.Tank1; default: the\n"
      "      root) as a tree, each leaf with its item ID, canonical type and access rights; --flat\n"
      "      lists item IDs only; --filter keeps the leaves whose names (with --flat: item IDs)\n"
      "      match TEXT (wildcards * ? [...])\n"
      "  items ITEMID... [--rate MS] [--active] [--name NAME] [--read] [--device]\n"
      "      add a group (inactive unless --active, update rate MS, default 1000; NAME default: the\n"
      "      server chooses one), add the items to it and print each item's result and error;\n"
      "      --read reads them once from the cache (--device: from the device); the group is removed\n"
      "  read ITEMID... [--device]\n"
      "      read the items once through a temporary group, from the cache (an active group) or with\n"
      "      --device from the device, and print per item its value, quality (\"0xC0 good\") and time\n"
      "      stamp (UTC), or the server's error text\n"
      "  write ITEMID=VALUE...\n"
      "      convert each value to its item's canonical type and write it through a temporary group;\n"
      "      print per item S_OK or the server's error text; a value that does not convert is not sent\n");
  std::printf("%s", WatchCommandHelp());
  std::printf("%s", ManagerCommandHelp());
  std::printf("%s%s", EventsCommandHelp(), AckCommandHelp());
  std::printf(
      "\n"
      "Options:\n"
      "  --system   use the system bus (the server registered with TessalyRun -RegServer --system)\n"
      "  --help     show this text\n"
      "\n"
      "Exit status: 0 all went well; 1 the server refused a call or an item (its HRESULT is printed);\n"
      "2 bad command line; 3 the server is not registered or the bus cannot be reached.\n");
}

// The exit status and message of a failed call.
int Failed(CTessalyClient& client, const char* what, HRESULT hr) {
  // Binds the DA server's ProgID, which gives the function the shape that RunWatchCommand,
  // RunReadCommand and RunWriteCommand take as their callback for failed calls.
  return clientcommand::Failed(client, CDaServer::kProgId, what, hr);
}

// A state outside the five named ones comes back as its decimal number, so a server's own state
// still shows up in the status output.
std::string StateText(OPCSERVERSTATE state) {
  switch (state) {
    case OPC_STATUS_RUNNING:
      return "running";
    case OPC_STATUS_FAILED:
      return "failed";
    case OPC_STATUS_NOCONFIG:
      return "no configuration";
    case OPC_STATUS_SUSPENDED:
      return "suspended";
    case OPC_STATUS_TEST:
      return "test";
  }
  return std::to_string(static_cast<unsigned>(state));
}

// Both bits are tested together first; otherwise a readable and writeable item would stop at
// "read". Bits other than these two do not affect the text.
std::string RightsText(DWORD rights) {
  if ((rights & (OPC_READABLE | OPC_WRITEABLE)) == (OPC_READABLE | OPC_WRITEABLE)) return "read/write";
  if (rights & OPC_READABLE) return "read";
  if (rights & OPC_WRITEABLE) return "write";
  return "none";
}

// Only the masked top bits choose the word, while the full value is printed, so a substatus stays
// visible: 0xD8 masked with 0xC0 gives 0xC0 and the text "good (0xD8)"; 0x44 gives "uncertain
// (0x44)".
std::string QualityText(WORD quality) {
  const char* main = (quality & OPC_QUALITY_MASK) == OPC_QUALITY_GOOD        ? "good"
                     : (quality & OPC_QUALITY_MASK) == OPC_QUALITY_UNCERTAIN ? "uncertain"
                                                                             : "bad";
  char text[32];
  std::snprintf(text, sizeof text, "%s (0x%02X)", main, quality);
  return text;
}

// Works on a DA server the caller has already created or adopted. The interface is asked for
// before GetStatus, so a refusal there is reported as a step of its own and no half-filled status
// is printed.
int PrintDaStatus(CTessalyClient& client, CDaServer& da) {
  if (HRESULT hr = da.Object().QueryInterface("IOPCServer"); FAILED(hr)) {
    return Failed(client, "asking the DA server for IOPCServer", hr);
  }
  OPCSERVERSTATUS status;
  HRESULT hr = da.GetStatus(status);
  if (FAILED(hr)) return Failed(client, "GetStatus", hr);
  std::printf("\nDA server status\n");
  std::printf("  %-13s %s\n", "state", StateText(status.dwServerState).c_str());
  std::printf("  %-13s %s\n", "start time", TimeText(status.ftStartTime).c_str());
  std::printf("  %-13s %s\n", "current time", TimeText(status.ftCurrentTime).c_str());
  std::printf("  %-13s %s\n", "last update", TimeText(status.ftLastUpdateTime).c_str());
  std::printf("  %-13s %u\n", "groups", status.dwGroupCount);
  std::printf("  %-13s %u.%u.%u\n", "version", status.wMajorVersion, status.wMinorVersion,
              status.wBuildNumber);
  std::printf("  %-13s %s\n", "vendor", status.szVendorInfo.c_str());
  return kExitOk;
}

// Runs in three steps: resolve the ProgIDs, create one object per class while printing the table,
// then print the DA status and release. A refused class only sets the exit code and the loop goes
// on; a transport failure ends the command, since later calls would meet the same bus.
int Status(CTessalyClient& client) {
  int exitCode = kExitOk;
  std::vector<CLSID> classes;
  for (const char* progId : kStatusProgIds) {
    CLSID clsid{};
    // The CLSIDs are resolved in a loop of their own, so an unregistered ProgID ends the command
    // before the table is begun or a server is started.
    if (FAILED(CTessalyClient::ClsidFromProgId(progId, clsid))) return clientcommand::NotRegistered(progId);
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
    // Standard output may be buffered when it goes to a pipe; flushing puts the row ahead of the
    // message that may follow on standard error.
    std::fflush(stdout);
    // Objects created in earlier rounds are released by their destructors when the vector goes out
    // of scope here.
    if (IsTransportFailure(hr)) {
      std::fprintf(stderr, "tessaly-client: %s\n", client.LastError().c_str());
      return kExitUnreachable;
    }
    if (FAILED(hr)) exitCode = kExitRefused;
    // A refused object is stored as well, so positions keep matching kStatusProgIds and front() is
    // the DA server's entry even when its creation failed.
    objects.push_back(std::move(object));
  }
  // front() is valid to call because the ProgID array is not empty and each round of the loop
  // above either stores an object or returns.
  if (objects.front().IsValid()) {
    CDaServer da(client);
    // The DA object now belongs to da, which ends with this block, before the release loop. Its
    // moved-from entry stays in the vector, and that loop tests IsValid before it releases.
    da.Adopt(std::move(objects.front()));
    int statusCode = PrintDaStatus(client, da);
    // A refusal noted in the table survives a good status, but a failing status replaces it with
    // its own exit code.
    if (statusCode != kExitOk) exitCode = statusCode;
  }
  for (auto& object : objects) {
    // Starts as S_OK so that a skipped entry prints no message. A failed release is reported but
    // leaves the exit code as it was.
    HRESULT hr = S_OK;
    if (object.IsValid()) object.Release(&hr);
    if (FAILED(hr)) std::fprintf(stderr, "tessaly-client: release failed: %s\n", client.LastError().c_str());
  }
  return exitCode;
}

// Canonical type and rights of item IDs, from adding them to a temporary inactive group.
struct ItemInfo {
  // These defaults are what an entry keeps when its item got no answer, so the HRESULT of
  // DescribeItems has to be checked before an entry is believed.
  HRESULT error = S_OK;
  VARTYPE type = VT_EMPTY;
  DWORD rights = 0;
};

// infos is sized before anything can fail, and infos[i] describes itemIds[i]. The returned HRESULT
// is that of AddGroup or AddItems; a refused single item shows only in its own error field.
HRESULT DescribeItems(CDaServer& da, const std::vector<std::string>& itemIds, std::vector<ItemInfo>& infos) {
  infos.assign(itemIds.size(), ItemInfo{});
  // Without items there is nothing to ask, so no group is made, as when a browsed branch has no
  // leaves.
  if (itemIds.empty()) return S_OK;
  CRemoteObject group;
  OPCHANDLE serverGroup = 0;
  DWORD revised = 0;
  // An empty name lets the server choose one. The group can stay inactive because only the answer
  // of AddItems is used and no value is read.
  HRESULT hr = da.AddGroup("", false, 0, group, serverGroup, revised);
  if (FAILED(hr)) return hr;
  std::vector<OPCITEMDEF> defs(itemIds.size());
  for (std::size_t i = 0; i < itemIds.size(); ++i) {
    defs[i].szItemID = itemIds[i];
    // Client handles count from 1, so none is 0. The answers below are matched by position, not by
    // handle.
    defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
  }
  std::vector<OPCITEMRESULT> results;
  std::vector<HRESULT> errors;
  hr = da.AddItems(group, defs, results, errors);
  // A failed call copies nothing, and the three size tests keep the loop inside the shortest array
  // the server sent. A call that succeeds with some items refused still comes through here, with
  // the refusals in errors.
  for (std::size_t i = 0; SUCCEEDED(hr) && i < infos.size() && i < results.size() && i < errors.size(); ++i) {
    infos[i] = ItemInfo{errors[i], results[i].vtCanonicalDataType, results[i].dwAccessRights};
  }
  // Reached after a failed AddItems too, so the temporary group does not stay behind. The result
  // is dropped in order to return the one from AddItems.
  da.RemoveGroup(serverGroup);
  return hr;
}

// A refused item shows its HRESULT in place of type and rights, so the last column of the listing
// is filled either way.
std::string DescriptionOf(const ItemInfo& info) {
  if (FAILED(info.error)) return FormatHResult(info.error);
  char text[64];
  std::snprintf(text, sizeof text, "%-16s %s", VarTypeName(info.type).c_str(),
                RightsText(info.rights).c_str());
  return text;
}

// An empty branch means the root: Browse then leaves the browse position where a new server object
// starts.
struct BrowseOptions {
  std::string branch;
  bool flat = false;
  std::string filter;
};

// Collects nodes first, flat or as a tree, then asks for the types of the leaves in one call and
// prints at the end, when the column widths are known. Failing to get types and rights does not
// lose the listing; it blanks that column and changes the exit code.
int Browse(CTessalyClient& client, const BrowseOptions& options) {
  CDaServer da(client);
  if (HRESULT hr = da.Create(); FAILED(hr)) return Failed(client, "creating the DA server", hr);
  if (!options.branch.empty()) {
    // The position is kept by the server object and is where the browse calls below start, so it
    // has to be set before them.
    if (HRESULT hr = da.ChangeBrowsePosition(OPC_BROWSE_TO, options.branch); FAILED(hr)) {
      std::fprintf(stderr, "tessaly-client: no branch \"%s\" in the address space (%s)\n",
                   options.branch.c_str(), FormatHResult(hr).c_str());
      // The text names the branch instead of going through Failed, so the choice between the two
      // exit codes is made here.
      return IsTransportFailure(hr) ? kExitUnreachable : kExitRefused;
    }
  }
  std::vector<BrowsedNode> nodes;
  if (options.flat) {
    std::vector<std::string> itemIds;
    if (HRESULT hr = da.BrowseOPCItemIDs(OPC_FLAT, options.filter, itemIds); FAILED(hr)) {
      return Failed(client, "BrowseOPCItemIDs", hr);
    }
    // Flat results become leaves of depth 0 whose name is the item ID, which lets the code below
    // treat both listings alike.
    for (auto& itemId : itemIds) nodes.push_back(BrowsedNode{0, false, itemId, itemId});
  } else if (HRESULT hr = da.Walk(options.filter, nodes); FAILED(hr)) {
    return Failed(client, "browsing", hr);
  }

  std::vector<std::string> itemIds;
  for (const auto& node : nodes) {
    // Branches are left out, so infos holds one entry per leaf in node order and its index differs
    // from the node index.
    if (!node.branch) itemIds.push_back(node.itemId);
  }
  std::vector<ItemInfo> infos;
  HRESULT described = DescribeItems(da, itemIds, infos);
  if (FAILED(described)) {
    std::fprintf(stderr, "tessaly-client: types and rights unavailable: %s\n",
                 FormatHResult(described).c_str());
  }

  std::size_t nameWidth = 0, idWidth = 0;
  for (const auto& node : nodes) {
    // Must count the same characters as the label built below. A branch "Tank1" at depth 1 needs 2
    // + 5 + 1 = 8, the length of its indented name with the slash.
    nameWidth = std::max(nameWidth, node.depth * 2 + node.name.size() + (node.branch ? 1 : 0));
    idWidth = std::max(idWidth, node.itemId.size());
  }
  // leaf is both the index into infos and the total printed at the end, so it has to advance once
  // for each leaf, also when the descriptions failed.
  std::size_t leaf = 0, branches = 0;
  for (const auto& node : nodes) {
    std::string label = std::string(node.depth * 2, ' ') + node.name + (node.branch ? "/" : "");
    if (node.branch) {
      std::printf("%s\n", label.c_str());
      ++branches;
    } else if (options.flat) {
      // infos is read only when DescribeItems succeeded. The temporary string behind c_str() lives
      // until printf has returned.
      std::printf("%-*s   %s\n", static_cast<int>(idWidth), node.itemId.c_str(),
                  FAILED(described) ? "" : DescriptionOf(infos[leaf]).c_str());
      ++leaf;
    } else {
      std::printf("%-*s   %-*s   %s\n", static_cast<int>(nameWidth), label.c_str(), static_cast<int>(idWidth),
                  node.itemId.c_str(), FAILED(described) ? "" : DescriptionOf(infos[leaf]).c_str());
      ++leaf;
    }
  }
  std::printf("%zu branches, %zu leaves\n", branches, leaf);
  return FAILED(described) ? kExitRefused : kExitOk;
}

// main sets read together with device, so device alone does not occur. An empty name leaves the
// choice to the server.
struct ItemsOptions {
  std::vector<std::string> itemIds;
  DWORD rate = 1000;
  bool active = false;
  std::string name;
  bool read = false;
  bool device = false;
};

// Once the group exists there is no early return: failures only set the exit code, so control
// reaches RemoveGroup at the end. Results are printed before they are tested, so the output shows
// the HRESULT of a failed call as well.
int Items(CTessalyClient& client, const ItemsOptions& options) {
  CDaServer da(client);
  if (HRESULT hr = da.Create(); FAILED(hr)) return Failed(client, "creating the DA server", hr);
  CRemoteObject group;
  OPCHANDLE serverGroup = 0;
  DWORD revised = 0;
  HRESULT hr = da.AddGroup(options.name, options.active, options.rate, group, serverGroup, revised);
  // Also printed for a failed call; the handle and revised rate start at 0, so there is a defined
  // value to show.
  std::printf("AddGroup \"%s\": %s, server handle %u, update rate %u ms (requested %u), %s\n",
              options.name.c_str(), FormatHResult(hr).c_str(), serverGroup, revised, options.rate,
              options.active ? "active" : "inactive");
  // The one return before RemoveGroup, possible because no group was made.
  if (FAILED(hr)) return Failed(client, "AddGroup", hr);

  std::vector<OPCITEMDEF> defs(options.itemIds.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    defs[i].szItemID = options.itemIds[i];
    // The items are active themselves, which leaves it to the group's active flag whether the
    // server keeps their cache values up to date.
    defs[i].bActive = TRUE;
    defs[i].hClient = static_cast<OPCHANDLE>(i + 1);
  }
  std::vector<OPCITEMRESULT> results;
  std::vector<HRESULT> errors;
  int exitCode = kExitOk;
  hr = da.AddItems(group, defs, results, errors);
  std::printf("AddItems: %s\n", FormatHResult(hr).c_str());
  if (FAILED(hr)) {
    exitCode = Failed(client, "AddItems", hr);
  } else {
    // Handles of the accepted items only, as Read takes them. acceptedIndex leads back to the item
    // ID: if the second of three items is refused it holds 0 and 2, so states[1] belongs to
    // defs[2].
    std::vector<OPCHANDLE> accepted;
    std::vector<std::size_t> acceptedIndex;
    // 7 is the length of the heading "Item ID", the least the column needs.
    int idWidth = 7;
    for (const auto& def : defs) idWidth = std::max(idWidth, static_cast<int>(def.szItemID.size()));
    std::printf("%-*s %-12s %-8s %-16s %s\n", idWidth, "Item ID", "HRESULT", "Handle", "Type", "Rights");
    for (std::size_t i = 0; i < defs.size() && i < results.size() && i < errors.size(); ++i) {
      std::string text;
      if (FAILED(errors[i])) {
        // The outcome is not tested because the row carries the HRESULT itself, whatever text
        // comes back.
        da.GetErrorString(errors[i], text);
        exitCode = kExitRefused;
        std::printf("%-*s %-12s %s\n", idWidth, defs[i].szItemID.c_str(), FormatHResult(errors[i]).c_str(),
                    text.c_str());
        continue;
      }
      std::printf("%-*s %-12s %-8u %-16s %s\n", idWidth, defs[i].szItemID.c_str(),
                  FormatHResult(errors[i]).c_str(), results[i].hServer,
                  VarTypeName(results[i].vtCanonicalDataType).c_str(),
                  RightsText(results[i].dwAccessRights).c_str());
      accepted.push_back(results[i].hServer);
      acceptedIndex.push_back(i);
    }
    // Read is skipped when no item was accepted, since there would be no handle to pass.
    if (options.read && !accepted.empty()) {
      std::vector<OPCITEMSTATE> states;
      std::vector<HRESULT> readErrors;
      hr = da.Read(group, options.device ? OPC_DS_DEVICE : OPC_DS_CACHE, accepted, states, readErrors);
      std::printf("Read (%s): %s\n", options.device ? "device" : "cache", FormatHResult(hr).c_str());
      if (FAILED(hr)) {
        exitCode = Failed(client, "Read", hr);
      } else {
        std::printf("%-*s %-12s %-17s %-27s %s\n", idWidth, "Item ID", "HRESULT", "Quality", "Time", "Value");
        for (std::size_t k = 0; k < accepted.size() && k < states.size() && k < readErrors.size(); ++k) {
          // A failed item sets the exit code but keeps its row, and the items after it are still
          // printed.
          if (FAILED(readErrors[k])) exitCode = kExitRefused;
          std::printf("%-*s %-12s %-17s %-27s %s\n", idWidth, defs[acceptedIndex[k]].szItemID.c_str(),
                      FormatHResult(readErrors[k]).c_str(), QualityText(states[k].wQuality).c_str(),
                      TimeText(states[k].ftTimeStamp).c_str(),
                      VariantToDisplayText(states[k].vDataValue).c_str());
        }
      }
    }
  }
  // hr is reused just for the line below; the exit code stays that of the earlier steps.
  hr = da.RemoveGroup(serverGroup);
  std::printf("RemoveGroup: %s\n", FormatHResult(hr).c_str());
  return exitCode;
}

// Returns the usage exit code so that callers can leave with it in one statement. A null argument
// drops the quoted part of the message.
int Usage(const char* message, const char* argument = nullptr) {
  if (argument != nullptr) {
    std::fprintf(stderr, "tessaly-client: %s \"%s\" (see --help)\n", message, argument);
  } else {
    std::fprintf(stderr, "tessaly-client: %s (see --help)\n", message);
  }
  return kExitUsage;
}

// Takes a whole decimal number up to 4294967295 and leaves rate untouched on failure. "10ms" fails
// because parsing stops at the "m", and "0x10" because base 10 stops at the "x".
bool ParseRate(const char* text, DWORD& rate) {
  // strtoul sets errno on overflow but does not clear it on success, so an old error would
  // otherwise look like one.
  errno = 0;
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  // strtoul accepts a minus sign and wraps the value around, so a leading one is refused here. The
  // upper limit is needed where unsigned long is wider than the 32 bits of a DWORD.
  if (text[0] == '\0' || text[0] == '-' || *end != '\0' || errno != 0 || value > 0xFFFFFFFFul) return false;
  rate = static_cast<DWORD>(value);
  return true;
}

}  // namespace

// Reads the command line in two passes: the first separates the command from the general options,
// the second interprets the arguments for that command. Both end before the connection is made, so
// a usage error found here does not touch the bus or start a server.
int main(int argc, char** argv) {
  BusKind bus = BusKind::Session;
  std::string command;
  std::vector<const char*> arguments;
  for (int i = 1; i < argc; ++i) {
    // Recognized in any position the loop reaches, even where an option's value would stand:
    // "browse --filter --help" prints the help.
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      PrintHelp();
      return kExitOk;
    }
    // Taken out here before or after the command, so the commands do not see it among their
    // arguments.
    if (std::strcmp(argv[i], "--system") == 0) {
      bus = BusKind::System;
    } else if (command.empty() && argv[i][0] != '-') {
      command = argv[i];
    } else if (command.empty()) {
      return Usage("unexpected argument", argv[i]);
    } else {
      // The pointers refer to argv, which lasts as long as the program.
      arguments.push_back(argv[i]);
    }
  }
  if (command.empty()) return Usage("no command given");
  // These four commands get the bus and the raw arguments and return the exit status themselves;
  // the parsing and the connection below serve the other five.
  if (command == "manager") return RunManagerCommand(bus, arguments);
  if (command == "watch") return RunWatchCommand(bus, arguments, Failed);
  if (command == "events") return RunEventsCommand(bus, arguments);
  if (command == "ack") return RunAckCommand(bus, arguments);

  BrowseOptions browse;
  ItemsOptions items;
  std::vector<std::string> readIds;
  bool readDevice = false;
  std::vector<ItemAssignment> assignments;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    if (command == "status") {
      return Usage("status takes no arguments, got", arguments[i]);
    } else if (command == "browse" && argument == "--flat") {
      browse.flat = true;
    } else if (command == "browse" && argument == "--filter") {
      if (!hasValue) return Usage("--filter needs a text");
      // The next argument is taken as it is, even with a leading "-", and skipped by the loop.
      browse.filter = arguments[++i];
    } else if (command == "browse" && argument[0] != '-' && browse.branch.empty()) {
      // An empty argument also comes here, because index 0 of an empty string is the NUL
      // character. It leaves the branch empty, so a later argument can still set it.
      browse.branch = argument;
    } else if (command == "items" && argument == "--rate") {
      // hasValue is tested first, which keeps the index inside the vector. The loop skips the
      // value only after it has parsed.
      if (!hasValue || !ParseRate(arguments[i + 1], items.rate)) return Usage("--rate needs milliseconds");
      ++i;
    } else if (command == "items" && argument == "--name") {
      if (!hasValue) return Usage("--name needs a group name");
      items.name = arguments[++i];
    } else if (command == "items" && argument == "--active") {
      items.active = true;
    } else if (command == "items" && argument == "--read") {
      items.read = true;
    } else if (command == "items" && argument == "--device") {
      // --device implies --read, so it works alone and in either order with it.
      items.device = items.read = true;
    } else if (command == "items" && argument[0] != '-') {
      items.itemIds.push_back(argument);
    } else if (command == "read" && argument == "--device") {
      readDevice = true;
    } else if (command == "read" && argument[0] != '-') {
      readIds.push_back(argument);
    } else if (command == "write" && argument[0] != '-') {
      ItemAssignment assignment;
      if (!ParseAssignment(argument, assignment)) return Usage("write needs ITEMID=VALUE, got", arguments[i]);
      assignments.push_back(std::move(assignment));
    } else if (command == "status" || command == "browse" || command == "items" || command == "read" ||
               command == "write") {
      // Reached by a known command whose branches above did not take the argument, such as an
      // unknown option or a second branch for browse.
      return Usage("unexpected argument", arguments[i]);
    }
  }
  // Tested after the loop, which passes over the arguments of an unknown command, so the message
  // names the command and not one of its arguments.
  if (command != "status" && command != "browse" && command != "items" && command != "read" &&
      command != "write") {
    return Usage("unknown command", command.c_str());
  }
  if (command == "items" && items.itemIds.empty()) return Usage("items needs at least one item ID");
  if (command == "read" && readIds.empty()) return Usage("read needs at least one item ID");
  if (command == "write" && assignments.empty()) return Usage("write needs at least one ITEMID=VALUE");

  // Objects hold a plain pointer to the client, so it must outlive them; here da and the locals of
  // the commands end before it does.
  CTessalyClient client;
  if (FAILED(client.Connect(bus))) {
    std::fprintf(stderr, "tessaly-client: %s\n", client.LastError().c_str());
    return kExitUnreachable;
  }
  if (command == "browse") return Browse(client, browse);
  if (command == "items") return Items(client, items);
  if (command == "read" || command == "write") {
    CDaServer da(client);
    if (HRESULT hr = da.Create(); FAILED(hr)) return Failed(client, "creating the DA server", hr);
    return command == "read" ? RunReadCommand(client, da, readIds, readDevice, Failed)
                             : RunWriteCommand(client, da, assignments, Failed);
  }
  // The checks above leave status as the one command still possible here.
  return Status(client);
}

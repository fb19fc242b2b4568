// Ports mapped to malformed or unresolvable tcp:// values, found before anything is read.
#include "tools/tessaly-check/CheckNetworkLines.h"

#include "server/config/COPCTextRecordset.h"
#include "server/config/ConfigTableRows.h"
#include "server/config/ConfigTableRules.h"
#include "server/serial/NetworkLineAddress.h"
#include "server/serial/NetworkLineSocket.h"
#include "server/serial/SerialDeviceNames.h"

std::vector<std::string> NetworkLineWarnings(const std::string& path) {
  std::vector<std::string> warnings;
  auto recordset = MakeCom<COPCTextRecordset>();
  if (FAILED(recordset->Open(ConfigTableName(ConfigTable::Ports), COPCTextRecordset::MakeTextFilePath(path))))
    return warnings;  // the load reports a missing table itself
  PortsRow row;
  while (ReadConfigRow(*recordset, ConfigTable::Ports, row) == S_OK) {
    const std::string portName = SerialDeviceNameFromText(row.SerialDeviceName);
    std::string mapped;
    // Ports that resolve to no name, or to an ordinary device, are none of this check's business.
    if (ResolveSerialDeviceName(portName, &mapped) != ERROR_SUCCESS || !IsNetworkLineName(mapped)) continue;
    NetworkLineAddress address;
    std::string reason;
    if (ParseNetworkLineAddress(mapped, &address, &reason)) {
      // Resolving is tried only on a value that parsed; if it fails, its reason goes into the
      // warning without the prefix used below.
      if (ResolveNetworkLineHost(address, &reason)) continue;
    } else {
      reason = "not a network line: " + reason;
    }
    warnings.push_back("port " + row.Name + " (" + portName + ") is mapped to " + mapped + ", " + reason +
                       "; the port does not open and its items read bad");
  }
  return warnings;
}

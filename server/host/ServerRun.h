// The server run of TessalyRun: connect to the bus, register the class objects, serve until idle.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/com/HResult.h"
#include "server/host/CBusHost.h"

// The DA server, the AE server and the management object.
std::vector<HostedClass> TessalyClasses();

// The system bus when asked for (--system) or when D-Bus started us for it, else the session bus
// (the bus that started us, if one did). Null with a message in error when it cannot be reached.
std::unique_ptr<sdbus::IConnection> OpenServerBus(bool systemBus, std::string& error);

// The whole run: -1 when the bus cannot be reached (nothing is registered), E_FAIL when the class
// objects cannot be registered or the monitor cannot start, else the loop's result (S_OK on a normal
// stop). Ends ShutdownPause after the loop.
HRESULT RunServer(bool systemBus);

// Registration of the OPC DA interfaces that the server exports on the bus.
#pragma once

class CInterfaceRegistry;

// Adds IOPCServer, IOPCBrowseServerAddressSpace, IOPCItemMgt, IOPCGroupStateMgt, IOPCSyncIO and the
// enumerators with their adaptors, the connection point adaptors with the proxy of IOPCDataCallback
// sinks, and the names of the OPC interfaces the server knows but does not export, so that asking
// for them by name answers E_NOINTERFACE.
void RegisterDaInterfaces(CInterfaceRegistry& registry);

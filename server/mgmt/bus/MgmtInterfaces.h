// Registration of the management interfaces that the server exports on the bus.
#pragma once

class CInterfaceRegistry;

// Adds IOPCTKManager and IOPCTKComponentManager with their adaptors, and the two component tokens
// (known by name and answered by QueryInterface; they have no members to export).
void RegisterMgmtInterfaces(CInterfaceRegistry& registry);

// Registration of the OPC AE interfaces that the server exports on the bus.
#pragma once

class CInterfaceRegistry;

// Adds IOPCEventServer and IOPCEventSubscriptionMgt with their adaptors, IOPCEventSink (exported by
// clients) with the proxy that connection points hold for it, and the names of the AE interfaces
// the server knows but does not offer, so that asking for them answers E_NOINTERFACE. Event
// subscriptions take sinks through the connection point adaptors of RegisterDaInterfaces.
void RegisterAeInterfaces(CInterfaceRegistry& registry);

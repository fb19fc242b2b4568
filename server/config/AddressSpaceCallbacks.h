// Hooks through which address-space browsing counts its calls and hands over its messages.
#pragma once
#include <functional>
#include <string>

#include "platform/com/Types.h"

// Receives the call counter id of each browse method as its first step (the application's CountCall).
using AddressSpaceCallCounter = std::function<void(DWORD counterId)>;
// Receives the diagnostic texts that browsing formats for the trace.
using AddressSpaceMessageSink = std::function<void(const std::string& message)>;

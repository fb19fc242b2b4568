// OPCErrorText: the texts of the OPC Data Access and common result codes that GetErrorString gives.
#pragma once
#include <string_view>

#include "platform/com/HResult.h"

// The text of a code; empty for a code this server does not know.
std::string_view OPCErrorText(HRESULT error);

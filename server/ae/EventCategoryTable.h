// The event categories and condition definitions of this server, as the alarms-and-events
// component registers them when it starts.
#pragma once
#include <vector>

#include "platform/com/HResult.h"
#include "server/ae/ConditionDefinition.h"
#include "server/ae/EventCategory.h"

// The nine categories in registration order, each with its attributes in order ("ACK COMMENT" last)
// and its condition names. A failure to add an attribute or a name is returned.
HRESULT BuildEventCategories(std::vector<EventCategory>& categories);
// "ALARM_ACTIVE", "DIGITAL_EXCEPTION" (single-state) and "LIMIT_EXCEEDED" (LO_LO, LO, HI, HI_HI).
std::vector<ConditionDefinition> BuildConditionDefinitions();

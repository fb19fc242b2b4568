// EventCategory: one category of events the server raises, with its attributes and condition names.
#pragma once
#include <algorithm>
#include <string>
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/ole/Variant.h"

struct EventAttribute {
  DWORD id = 0;
  std::string name;
  VARTYPE type = 0;
};

// Built once when the alarms-and-events component starts and read-only afterwards, so it is handed
// around by value.
struct EventCategory {
  DWORD id = 0;
  DWORD eventType = 0;  // OPC_SIMPLE_EVENT, OPC_TRACKING_EVENT or OPC_CONDITION_EVENT
  std::string description;
  std::vector<EventAttribute> attributes;   // in the order they were added
  std::vector<std::string> conditionNames;  // in the order they were added

  // E_FAIL when the id is already there.
  HRESULT AddAttribute(EventAttribute attribute) {
    if (HasAttribute(attribute.id)) return E_FAIL;
    attributes.push_back(std::move(attribute));
    return S_OK;
  }
  // E_FAIL when the name is already there.
  HRESULT AddConditionName(std::string name) {
    if (std::find(conditionNames.begin(), conditionNames.end(), name) != conditionNames.end()) return E_FAIL;
    conditionNames.push_back(std::move(name));
    return S_OK;
  }
  bool HasAttribute(DWORD attributeId) const {
    return std::any_of(attributes.begin(), attributes.end(),
                       [attributeId](const EventAttribute& a) { return a.id == attributeId; });
  }
};

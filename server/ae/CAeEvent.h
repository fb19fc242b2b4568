// CAeEvent: one event of the alarms-and-events side (a condition, simple or tracking event) on its
// way from where it arises to the event subscriptions.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "interfaces/OpcAe.h"

class CAeEvent {
 public:
  // Every field of the record except eventAttributes, which FillRecord builds per subscription.
  ONEVENTSTRUCT fields;
  // The event's attribute values by attribute id.
  std::map<DWORD, VARIANT> attributes;

  DWORD Category() const { return fields.dwEventCategory; }
  const std::string& Source() const { return fields.szSource; }

  // The record for a subscription that selected attributeIds for this event's category: the fields,
  // and for each id in the given order the event's value, or VT_EMPTY where the event has none.
  // E_OUTOFMEMORY (counted) when the record cannot be built; record is then left as it was.
  HRESULT FillRecord(const std::vector<DWORD>& attributeIds, ONEVENTSTRUCT& record) const;
};

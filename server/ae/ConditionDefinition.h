// ConditionDefinition: a condition the server can raise, by name, with its sub-conditions.
#pragma once
#include <string>
#include <vector>

// Built once when the alarms-and-events component starts and read-only afterwards.
struct ConditionDefinition {
  std::string name;
  // A single-state condition has the one sub-condition "Default" and lists none here.
  bool multiState = false;
  std::vector<std::string> subConditions;  // in the order they were added
};

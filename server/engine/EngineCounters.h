// Process-wide named event counters of the engine ("TagCacheUpdates", "RequestedTag(Total)", ...).
#pragma once

// Adds delta to the counter of that name, creating it at 0 first. Thread-safe; never fails.
void AddToCounter(const char* name, long delta);
// The counter's value; 0 for a name never counted.
long CounterValue(const char* name);

// ServerSettings: the server's tuning values from the registry, with their defaults.
#pragma once
#include <string>

#include "platform/com/Types.h"

// One per application object; read once per initialisation. "NamesCaseSensitive" and
// "DebugWatchEnable" are process-wide (ProcessSettings.h); "MinimumRTUFrameTimeout" belongs to the
// derived application, "FileName" is read each time the configuration is loaded.
struct ServerSettings {
  bool alwaysForceUpdate = false;
  bool alwaysUpdateTimestamp = true;
  bool showPropertyNodes = false;
  std::string defaultAlarmMessageFormat = "%s %s";
  DWORD dormantTime = 600000;           // ms
  DWORD dormantCollectionRate = 10000;  // ms
  DWORD scannerStopDelay = 15000;       // ms
  DWORD maxTags = 2147483647;
  DWORD scanRate = 50;            // ms
  DWORD backgroundMinIdle = 200;  // ms
  bool backgroundPoll = false;
  DWORD backgroundPollRate = 500;    // ms
  DWORD backgroundPollDelay = 1000;  // ms
  DWORD conversionStrictness = 5;
  DWORD componentNumThreads = 2;
  DWORD daComponentNumThreads = 2;
  DWORD aeComponentNumThreads = 2;
  DWORD channelMaxTags = 1000;
  DWORD subscriptionUpdateMethod = 0;
  bool writeAutoUpdateCache = true;
  DWORD trackingWrites = 0;  // 0 off, 1 tracking event, 2 simple event, 3 both
  bool createCounters = false;
  bool showCounters = false;
  DWORD initialUpdateDelay = 0;  // ms
};

// Test support: the process that owns a name on the bus, so that a test can stop what it activated.
#pragma once
#include <sdbus-c++/sdbus-c++.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

inline pid_t BusNameOwnerPid(sdbus::IConnection& connection, const std::string& name) {
  auto proxy = sdbus::createProxy(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus");
  std::string owner;
  proxy->callMethod("GetNameOwner").onInterface("org.freedesktop.DBus").withArguments(name).storeResultsTo(owner);
  uint32_t pid = 0;
  proxy->callMethod("GetConnectionUnixProcessID")
      .onInterface("org.freedesktop.DBus")
      .withArguments(owner)
      .storeResultsTo(pid);
  return static_cast<pid_t>(pid);
}

// Objects handed out by DA calls.
#include "server/da/bus/BusCall.h"

namespace dabus {

sdbus::ObjectPath HandOut(CBusHost& host, ComPtr<IUnknown> object, const std::string& client) {
  if (!object) return NoObject();
  return host.Objects().HandOut(object.Get(), client);
}

}  // namespace dabus

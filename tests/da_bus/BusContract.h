// Test support: method calls made with nothing but the bus contract (interface, method, arguments
// and outputs in their D-Bus types), as an outside client makes them.
#pragma once
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <tuple>
#include <utility>

#include "server/app/Registration.h"

// Calls interface.method on path of the server's bus name and returns the typed outputs; a D-Bus
// error is thrown as sdbus::Error.
template <class... Outs, class... Ins>
std::tuple<Outs...> Call(sdbus::IConnection& connection, const std::string& path, const char* interface,
                         const char* method, const Ins&... ins) {
  auto proxy = sdbus::createProxy(connection, kTessalyBusName, path);
  auto call = proxy->createMethodCall(interface, method);
  if constexpr (sizeof...(Ins) > 0) (call << ... << ins);
  auto reply = proxy->callMethod(call);
  std::tuple<Outs...> outs;
  std::apply([&reply](auto&... out) { (reply >> ... >> out); }, outs);
  return outs;
}

// The in and out signatures of interface.method as the object at path introspects them; empty when
// the object has no such method.
inline std::pair<std::string, std::string> IntrospectedSignature(sdbus::IConnection& connection,
                                                                 const std::string& path,
                                                                 const char* interface, const char* method) {
  auto [xml] = Call<std::string>(connection, path, "org.freedesktop.DBus.Introspectable", "Introspect");
  auto interfaceStart = xml.find(std::string("<interface name=\"") + interface + "\"");
  if (interfaceStart == std::string::npos) return {};
  auto methodStart = xml.find(std::string("<method name=\"") + method + "\"", interfaceStart);
  if (methodStart == std::string::npos) return {};
  std::string text = xml.substr(methodStart, xml.find("</method>", methodStart) - methodStart);
  std::pair<std::string, std::string> signature;
  const std::regex arg("<arg type=\"([^\"]+)\"[^>]*direction=\"(in|out)\"");
  for (std::sregex_iterator it(text.begin(), text.end(), arg), end; it != end; ++it) {
    ((*it)[2] == "in" ? signature.first : signature.second) += (*it)[1];
  }
  return signature;
}

// A method as outside clients are written from it: its in and out signatures on the object at *path.
struct ExportedMethod {
  const std::string* path;
  const char* interface;
  const char* method;
  const char* in;
  const char* out;
};

// Serves the calls that reach connection (a client's own sink objects) on this thread until done()
// holds, or false once limit has passed.
inline bool ServeUntil(sdbus::IConnection& connection, const std::function<bool()>& done,
                       std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    while (connection.processPendingRequest()) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    auto data = connection.getEventLoopPollData();
    pollfd entry{data.fd, data.events, 0};
    ::poll(&entry, 1, 100);
  }
}

constexpr const char* kClassFactory = "com.dalmoret.COM.IClassFactory";
constexpr const char* kUnknown = "com.dalmoret.COM.IUnknown";
constexpr const char* kServer = "com.dalmoret.OPC.IOPCServer";
constexpr const char* kBrowse = "com.dalmoret.OPC.IOPCBrowseServerAddressSpace";
constexpr const char* kItemMgt = "com.dalmoret.OPC.IOPCItemMgt";
constexpr const char* kStateMgt = "com.dalmoret.OPC.IOPCGroupStateMgt";
constexpr const char* kSyncIO = "com.dalmoret.OPC.IOPCSyncIO";
constexpr const char* kEnumString = "com.dalmoret.OPC.IEnumString";
constexpr const char* kEnumUnknown = "com.dalmoret.OPC.IEnumUnknown";

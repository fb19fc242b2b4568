// CTessalyClient: a client of the Tessaly server over D-Bus: connect, resolve a ProgID through the
// registry, create objects on the server's class objects; CRemoteObject is one object it got.
#pragma once
#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Types.h"

// Transport failures, as a COM client would see them.
constexpr HRESULT kHrServerExecFailure = MakeHResult(0x80080005);  // CO_E_SERVER_EXEC_FAILURE
constexpr HRESULT kHrDisconnected = MakeHResult(0x80010108);       // RPC_E_DISCONNECTED
constexpr HRESULT kHrCallTimeout = MakeHResult(0x8001011F);        // RPC_E_TIMEOUT
constexpr HRESULT kHrServerUnavailable = MakeHResult(0x800706BA);  // RPC_S_SERVER_UNAVAILABLE

enum class BusKind { Session, System };

// A transport failure's HRESULT for a D-Bus error: REGDB_E_CLASSNOTREG when the bus knows no server
// of that name, kHrServerExecFailure when it could not start it, kHrCallTimeout, else
// kHrDisconnected.
HRESULT HResultFromBusError(const sdbus::Error& error);

class CTessalyClient;

// A generated proxy (interfaces/<name>_proxy.h) on one object, registered for the proxy's lifetime.
template <class... Interfaces>
class CObjectProxy : public sdbus::ProxyInterfaces<Interfaces...> {
 public:
  CObjectProxy(sdbus::IConnection& connection, std::string destination, std::string path)
      : sdbus::ProxyInterfaces<Interfaces...>(connection, std::move(destination), std::move(path)) {
    this->registerProxy();
  }
  ~CObjectProxy() { this->unregisterProxy(); }
};

// One object of the server held by this client: the server process that made it and its path. The
// destructor releases a reference still held.
class CRemoteObject {
 public:
  CRemoteObject() = default;
  ~CRemoteObject();
  CRemoteObject(const CRemoteObject&) = delete;
  CRemoteObject& operator=(const CRemoteObject&) = delete;
  CRemoteObject(CRemoteObject&& other) noexcept;
  CRemoteObject& operator=(CRemoteObject&& other) noexcept;

  bool IsValid() const { return client_ != nullptr && !path_.empty(); }
  const std::string& Server() const { return server_; }  // the server's unique bus name
  const std::string& Path() const { return path_; }

  // The server's answer, or a transport failure (see HResultFromBusError).
  HRESULT QueryInterface(std::string_view iid);
  // Counts of this client on the object after the call; hr (if given) has any transport failure.
  ULONG AddRef(HRESULT* hr = nullptr);
  // Gives up one reference; the last one makes the object invalid here.
  ULONG Release(HRESULT* hr = nullptr);

  // Runs call(proxy) with a generated proxy of the object (CObjectProxy<Proxy>) and returns its
  // HRESULT; a D-Bus failure comes back as a transport HRESULT (see HResultFromBusError).
  template <class Proxy, class Call>
  HRESULT Invoke(Call&& call);

 private:
  friend class CTessalyClient;
  CRemoteObject(CTessalyClient* client, std::string server, std::string path, ULONG references)
      : client_(client), server_(std::move(server)), path_(std::move(path)), references_(references) {}
  void Reset();

  CTessalyClient* client_ = nullptr;
  std::string server_;
  std::string path_;
  ULONG references_ = 0;
};

class CTessalyClient {
 public:
  static constexpr const char* kBusName = "com.dalmoret.Tessaly35";

  CTessalyClient() = default;
  ~CTessalyClient();
  CTessalyClient(const CTessalyClient&) = delete;
  CTessalyClient& operator=(const CTessalyClient&) = delete;

  // kHrServerUnavailable with LastError() set when the bus cannot be reached.
  HRESULT Connect(BusKind bus);
  // Closes the connection without releasing anything: the server drops what this client held.
  void Disconnect();
  bool IsConnected() const { return connection_ != nullptr; }
  sdbus::IConnection* Connection() const { return connection_.get(); }
  // Text of the last failure of this client, for people.
  const std::string& LastError() const { return lastError_; }

  // Like CLSIDFromProgID: HKCR\<progId>\CLSID's default value. CO_E_CLASSSTRING when the ProgID is not
  // registered or its CLSID is not a GUID.
  static HRESULT ClsidFromProgId(std::string_view progId, CLSID& clsid);

  // CreateInstance on the class object; the server is started by D-Bus when none runs. The result
  // is the server's HRESULT or a transport failure; object holds one reference on success.
  HRESULT CreateInstance(const CLSID& clsid, std::string_view iid, CRemoteObject& object);
  // An object a call on server's object handed out: path carries one reference of this client.
  // Invalid for "/".
  CRemoteObject HandedOut(const CRemoteObject& from, const std::string& path);

  // For the calls of CRemoteObject (and later commands): a D-Bus call with transport failures
  // turned into HRESULTs and recorded in LastError().
  HRESULT CallFailed(const sdbus::Error& error);

 private:
  std::unique_ptr<sdbus::IConnection> connection_;
  std::string lastError_;
};

template <class Proxy, class Call>
HRESULT CRemoteObject::Invoke(Call&& call) {
  if (!IsValid() || client_->Connection() == nullptr) return E_UNEXPECTED;
  try {
    CObjectProxy<Proxy> proxy(*client_->Connection(), server_, path_);
    return call(proxy);
  } catch (const sdbus::Error& e) {
    return client_->CallFailed(e);
  }
}

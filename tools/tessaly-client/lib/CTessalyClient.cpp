// Connection, ProgID resolution, object creation and the IUnknown calls of the client library.
#include "tools/tessaly-client/lib/CTessalyClient.h"

#include <utility>

#include "interfaces/com.dalmoret.COM.IUnknown_proxy.h"
#include "platform/registry/Registry.h"

namespace {

using CUnknownProxy = CObjectProxy<com::dalmoret::COM::IUnknown_proxy>;

// Elements of a D-Bus object path may contain only letters, digits and underscores, so the usual
// braces and hyphens of a GUID cannot appear here.
std::string ClassObjectPath(const CLSID& clsid) {
  return "/com/dalmoret/Tessaly35/class/" + FormatGuidCompact(clsid);
}

}  // namespace

// Sorts bus errors into four outcomes: no such server, failed start, no answer in time, and
// disconnected for all the rest. CallFailed picks its message by these codes, so a new one needs a
// branch there too.
HRESULT HResultFromBusError(const sdbus::Error& error) {
  const std::string& name = error.getName();
  if (name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return REGDB_E_CLASSNOTREG;
  }
  // Matches by prefix, so the various start failures, such as Spawn.ExecFailed and
  // Spawn.ChildExited, share one code.
  if (name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) return kHrServerExecFailure;
  if (name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Timeout" ||
      name == "org.freedesktop.DBus.Error.TimedOut") {
    return kHrCallTimeout;
  }
  return kHrDisconnected;
}

CRemoteObject::~CRemoteObject() { Reset(); }

// Emptying the source's client and count is what transfers ownership; otherwise both destructors
// would release the same references.
CRemoteObject::CRemoteObject(CRemoteObject&& other) noexcept
    : client_(std::exchange(other.client_, nullptr)),
      server_(std::move(other.server_)),
      path_(std::move(other.path_)),
      references_(std::exchange(other.references_, 0)) {}

CRemoteObject& CRemoteObject::operator=(CRemoteObject&& other) noexcept {
  if (this != &other) {
    // The references held so far are given back before the fields that identify their object are
    // overwritten.
    Reset();
    client_ = std::exchange(other.client_, nullptr);
    server_ = std::move(other.server_);
    path_ = std::move(other.path_);
    references_ = std::exchange(other.references_, 0);
  }
  return *this;
}

void CRemoteObject::Reset() {
  // Release stores the count the server returns, so with 2 references the loop runs twice and the
  // second call empties the object. A failed Release leaves the count unchanged, and without the
  // break a dead server would keep the loop going forever.
  while (IsValid() && references_ > 0) {
    HRESULT hr = S_OK;
    Release(&hr);
    if (FAILED(hr)) break;
  }
  client_ = nullptr;
  server_.clear();
  path_.clear();
  references_ = 0;
}

HRESULT CRemoteObject::QueryInterface(std::string_view iid) {
  if (!IsValid() || client_->Connection() == nullptr) return E_UNEXPECTED;
  try {
    // Addressed to the process recorded in server_, not to the well-known name. A bus error comes
    // back as a code, with its text kept in the client's lastError_.
    CUnknownProxy proxy(*client_->Connection(), server_, path_);
    return proxy.QueryInterface(std::string(iid));
  } catch (const sdbus::Error& e) {
    return client_->CallFailed(e);
  }
}

ULONG CRemoteObject::AddRef(HRESULT* hr) {
  if (hr != nullptr) *hr = S_OK;
  if (!IsValid() || client_->Connection() == nullptr) {
    if (hr != nullptr) *hr = E_UNEXPECTED;
    return 0;
  }
  try {
    CUnknownProxy proxy(*client_->Connection(), server_, path_);
    // Takes the server's count instead of adding one locally, so both sides agree on how many
    // releases are due.
    references_ = proxy.AddRef();
    return references_;
  } catch (const sdbus::Error& e) {
    HRESULT failure = client_->CallFailed(e);
    if (hr != nullptr) *hr = failure;
    return 0;
  }
}

// Returns 0 both when the last reference is gone and when the call failed; hr tells the two apart.
// After a failure the object keeps its path and count.
ULONG CRemoteObject::Release(HRESULT* hr) {
  if (hr != nullptr) *hr = S_OK;
  if (!IsValid() || client_->Connection() == nullptr) {
    if (hr != nullptr) *hr = E_UNEXPECTED;
    return 0;
  }
  ULONG remaining = 0;
  try {
    CUnknownProxy proxy(*client_->Connection(), server_, path_);
    remaining = proxy.Release();
  } catch (const sdbus::Error& e) {
    HRESULT failure = client_->CallFailed(e);
    if (hr != nullptr) *hr = failure;
    return 0;
  }
  references_ = remaining;
  // After the last release the path may no longer lead to an object, so the handle is emptied and
  // later calls end in E_UNEXPECTED without touching the bus.
  if (remaining == 0) {
    client_ = nullptr;
    server_.clear();
    path_.clear();
  }
  return remaining;
}

// Each CRemoteObject keeps a plain pointer to its client and uses it when destroyed, so the client
// must outlive the objects it gave out.
CTessalyClient::~CTessalyClient() { Disconnect(); }

HRESULT CTessalyClient::Connect(BusKind bus) {
  try {
    // A failed attempt throws before the assignment, so an existing connection survives it.
    connection_ =
        bus == BusKind::System ? sdbus::createSystemBusConnection() : sdbus::createSessionBusConnection();
  } catch (const sdbus::Error& e) {
    lastError_ = std::string("cannot connect to the ") + (bus == BusKind::System ? "system" : "session") +
                 " bus: " + e.getMessage();
    return kHrServerUnavailable;
  }
  return S_OK;
}

// Objects still held afterwards can no longer be released on the server; their Release reports
// E_UNEXPECTED and Reset just forgets them.
void CTessalyClient::Disconnect() { connection_.reset(); }

HRESULT CTessalyClient::ClsidFromProgId(std::string_view progId, CLSID& clsid) {
  if (progId.empty()) return CO_E_CLASSSTRING;
  CRegKey key;
  if (key.Open(HKEY_CLASSES_ROOT, std::string(progId) + "\\CLSID", KEY_READ) != ERROR_SUCCESS) {
    return CO_E_CLASSSTRING;
  }
  std::string text;
  if (RegQueryString(key.Get(), "", text) != ERROR_SUCCESS) return CO_E_CLASSSTRING;
  auto parsed = ParseGuid(text);
  if (!parsed) return CO_E_CLASSSTRING;
  // Written only once the text has parsed, so clsid is unchanged on every failure.
  clsid = *parsed;
  return S_OK;
}

HRESULT CTessalyClient::CreateInstance(const CLSID& clsid, std::string_view iid, CRemoteObject& object) {
  // Releases what the caller held before, so on failure object is empty rather than still pointing
  // to an older instance.
  object = CRemoteObject();
  if (!connection_) {
    lastError_ = "not connected to a bus";
    return E_UNEXPECTED;
  }
  try {
    auto proxy = sdbus::createProxy(*connection_, kBusName, ClassObjectPath(clsid));
    auto call = proxy->createMethodCall("com.dalmoret.COM.IClassFactory", "CreateInstance");
    call << std::string(iid);
    auto reply = proxy->callMethod(call);
    std::int32_t hr = E_UNEXPECTED;
    sdbus::ObjectPath path;
    // Extraction must follow the order of the reply: the result first, then the path.
    reply >> hr >> path;
    // Objects live in the process that made them; later calls go to it, not to whoever owns the
    // well-known name by then.
    if (SUCCEEDED(hr)) object = CRemoteObject(this, reply.getSender(), path, 1);
    return hr;
  } catch (const sdbus::Error& e) {
    return CallFailed(e);
  }
}

CRemoteObject CTessalyClient::HandedOut(const CRemoteObject& from, const std::string& path) {
  // D-Bus cannot send an empty object path, so the root path "/" serves as "no object". The new
  // object inherits the server address of from, because the path has meaning only in that process.
  if (path.empty() || path == "/" || from.Server().empty()) return CRemoteObject();
  return CRemoteObject(this, from.Server(), path, 1);
}

// The calls here and in CRemoteObject pass their bus errors through this method, so lastError_
// describes the latest failure that was reported.
HRESULT CTessalyClient::CallFailed(const sdbus::Error& error) {
  HRESULT hr = HResultFromBusError(error);
  if (hr == REGDB_E_CLASSNOTREG) {
    lastError_ = "the server is not registered with D-Bus (run TessalyRun -RegServer): " + error.getMessage();
  } else if (hr == kHrServerExecFailure) {
    lastError_ = "D-Bus could not start the server: " + error.getMessage();
  } else if (hr == kHrCallTimeout) {
    lastError_ = "the server did not answer in time: " + error.getMessage();
  } else {
    lastError_ = error.getName() + ": " + error.getMessage();
  }
  return hr;
}

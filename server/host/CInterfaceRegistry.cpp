// Interface names, IIDs and adaptor factories of the host.
#include "server/host/CInterfaceRegistry.h"

#include <cctype>

#include "server/host/RefusedCall.h"

namespace {

// Turns the text a client sends into an IID and tests whether an object answers it. Resolve parses
// text that opens with a brace, and looks up an identifier among the entries Add stored.
// ProbeInterface then asks the object itself.
bool IsInterfaceName(std::string_view text) {
  if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) return false;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

}  // namespace

void CInterfaceRegistry::Add(std::string name, const IID& iid, AdaptorFactory factory) {
  // A match on either the IID or the name overwrites that entry in place, so its position in the
  // list is kept.
  for (auto& entry : entries_) {
    if (entry.iid == iid || entry.name == name) {
      entry = Entry{std::move(name), iid, std::move(factory)};
      return;
    }
  }
  entries_.push_back(Entry{std::move(name), iid, std::move(factory)});
}

HRESULT CInterfaceRegistry::Resolve(std::string_view text, IID& iid) const {
  if (!text.empty() && text.front() == '{') {
    // A well-formed IID succeeds without a look at the entries, even if none has it.
    auto parsed = ParseGuid(text);
    if (!parsed) return Refuse(E_INVALIDARG);
    iid = *parsed;
    return S_OK;
  }
  if (!IsInterfaceName(text)) return Refuse(E_INVALIDARG);
  for (const auto& entry : entries_) {
    if (entry.name == text) {
      iid = entry.iid;
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}

HRESULT ProbeInterface(IUnknown* object, REFIID iid) {
  if (object == nullptr) return E_POINTER;
  void* pointer = nullptr;
  HRESULT hr = object->QueryInterface(iid, &pointer);
  // Success with a null pointer releases nothing.
  if (SUCCEEDED(hr) && pointer != nullptr) object->Release();
  return hr;
}

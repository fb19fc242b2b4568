// The COM interfaces the host knows by name, and for each the D-Bus adaptor that exports it.
//
// Exporting a new COM interface is adding one adaptor class (derived from CInterfaceAdaptor and the
// adaptor generated from interfaces/com.dalmoret.OPC.<Name>.xml) and one Add call in
// RegisterHostInterfaces. Every object handed to a client gets the adaptors of all interfaces it
// answers in QueryInterface.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/Guid.h"
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"

class CAdaptorContext;

// Base of the adaptors an exported object holds; they live on the bus thread with the object.
class CInterfaceAdaptor {
 public:
  virtual ~CInterfaceAdaptor() = default;
};

using AdaptorFactory = std::function<std::unique_ptr<CInterfaceAdaptor>(CAdaptorContext&)>;

class CInterfaceRegistry {
 public:
  struct Entry {
    std::string name;  // the COM interface name, "IOPCServer"
    IID iid;
    AdaptorFactory factory;  // empty: known by name, not (yet) exported on the bus
  };

  // Filled at start-up, before the bus thread runs; read-only afterwards.
  void Add(std::string name, const IID& iid, AdaptorFactory factory = {});
  // A COM interface name or an IID in braces. E_INVALIDARG for text that is neither a name nor a
  // well-formed IID (a caller's refused argument, counted in "CallsRefused"); E_NOINTERFACE for a
  // name this server does not know (so no object has it).
  HRESULT Resolve(std::string_view text, IID& iid) const;
  const std::vector<Entry>& Entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// Whether object answers iid: S_OK or the QueryInterface failure. The interface pointer is released
// through the object itself, since a pointer of an unknown interface type cannot be released.
HRESULT ProbeInterface(IUnknown* object, REFIID iid);

// The interfaces this server exports; later interfaces add their adaptors here.
void RegisterHostInterfaces(CInterfaceRegistry& registry);

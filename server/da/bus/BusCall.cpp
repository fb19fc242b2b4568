// Objects handed out by DA calls and the interface types of the pointers COM calls return.
#include "server/da/bus/BusCall.h"

#include "interfaces/OpcDa.h"

namespace dabus {

namespace {

template <class T>
ComPtr<IUnknown> Adopt(void* pointer) {
  return AdoptUnknown(static_cast<T*>(pointer));
}

struct KnownPointer {
  const IID* iid;
  ComPtr<IUnknown> (*adopt)(void*);
};

const KnownPointer kKnownPointers[] = {
    {&IID_IUnknown, &Adopt<IUnknown>},
    {&IID_IOPCServer, &Adopt<IOPCServer>},
    {&IID_IOPCBrowseServerAddressSpace, &Adopt<IOPCBrowseServerAddressSpace>},
    {&IID_IOPCItemMgt, &Adopt<IOPCItemMgt>},
    {&IID_IOPCGroupStateMgt, &Adopt<IOPCGroupStateMgt>},
    {&IID_IOPCSyncIO, &Adopt<IOPCSyncIO>},
    {&IID_IOPCAsyncIO2, &Adopt<IOPCAsyncIO2>},
    {&IID_IEnumString, &Adopt<IEnumString>},
    {&IID_IEnumUnknown, &Adopt<IEnumUnknown>},
    {&IID_IEnumOPCItemAttributes, &Adopt<IEnumOPCItemAttributes>},
};

const KnownPointer* Find(REFIID iid) {
  for (const auto& known : kKnownPointers) {
    if (*known.iid == iid) return &known;
  }
  return nullptr;
}

}  // namespace

sdbus::ObjectPath HandOut(CBusHost& host, ComPtr<IUnknown> object, const std::string& client) {
  if (!object) return NoObject();
  return host.Objects().HandOut(object.Get(), client);
}

ComPtr<IUnknown> AdoptAs(REFIID iid, void* pointer) {
  const KnownPointer* known = Find(iid);
  if (pointer == nullptr || known == nullptr) return nullptr;
  return known->adopt(pointer);
}

bool KnowsPointerOf(REFIID iid) { return Find(iid) != nullptr; }

}  // namespace dabus

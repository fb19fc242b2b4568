// CLineHealthLeaf: reads one figure of a line's or device's traffic record for its item.
#include "server/config/CLineHealthLeaf.h"

#include "interfaces/OpcDa.h"
#include "platform/time/Time.h"

// The record must belong to the given node: it is kept as a plain reference, and only the counted
// pointer to the node keeps it alive.
CLineHealthLeaf::CLineHealthLeaf(const LineHealthCounterItem& item, CDBExchangeBranch* node,
                                 LineHealthCounters& record)
    : COPCMemoryLeaf(item.name), counter_(item.counter), node_(node), record_(record) {
  SetCanonicalType(counter_ == LineHealthCounter::BytesPerSecond ? VT_R8 : VT_UI4);
  SetAccessRights(OPC_READABLE);
}

CLineHealthLeaf::~CLineHealthLeaf() = default;

void* CLineHealthLeaf::GetInterface(REFIID iid) {
  if (iid == IID_CLineHealthLeaf) return static_cast<CLineHealthLeaf*>(this);
  if (iid == IID_IOPCItemValueSource) return static_cast<IOPCItemValueSource*>(this);
  if (iid == IID_IOPCValueProvider) return static_cast<IOPCValueProvider*>(this);
  return COPCMemoryLeaf::GetInterface(iid);
}

HRESULT CLineHealthLeaf::GetStaticValue(VARIANT* /*value*/) { return S_FALSE; }

// Hands out this same object as the provider, so whoever holds the provider also keeps the leaf,
// its node and the record alive.
HRESULT CLineHealthLeaf::GetValueProvider(ComPtr<IOPCValueProvider>& provider) {
  provider = static_cast<IOPCValueProvider*>(this);
  return S_OK;
}

HRESULT CLineHealthLeaf::GetScaling(ComPtr<IOPCConversion>& /*scaling*/) { return S_FALSE; }

// The property is checked before the pointers, so an unknown property gets its own code even with
// null outputs. On either error nothing has been written. The time stamp is the moment of reading,
// not of the last change to the figure.
HRESULT CLineHealthLeaf::Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) {
  if (propertyId != 0) return kProviderUnknownProperty;
  if (timeStamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  *value = counter_ == LineHealthCounter::BytesPerSecond ? MakeVariantR8(record_.BytesPerSecond())
                                                         : MakeVariantUI4(record_.Value(counter_));
  *quality = 0xC0;
  *timeStamp = FileTimeNow();
  return S_OK;
}

// Property 0 exists but cannot be written; other properties are answered as unknown, as in Read.
HRESULT CLineHealthLeaf::Write(DWORD propertyId, const VARIANT* /*value*/) {
  return propertyId == 0 ? OPC_E_BADRIGHTS : kProviderUnknownProperty;
}

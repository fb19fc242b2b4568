// COPCCounterLeaf: reads and clears the application's counters for the counter items.
#include "server/config/COPCCounterLeaf.h"

#include "platform/time/Time.h"
#include "server/app/COPCApplication.h"
#include "server/mgmt/CounterTable.h"

namespace {

// Presents one application counter as a tree item whose value is fetched afresh on each read. The
// leaf offers no static value and names itself as value provider, so data access arrives at its
// Read and Write. These go from the store to its current application and on to the counter source,
// and answer E_FAIL while that chain is incomplete.
ComPtr<IOPCCounterSource> CounterSource(COPCConfigStore* store) {
  ComPtr<COPCApplication> application;
  ComPtr<IOPCCounterSource> source;
  if (store != nullptr && SUCCEEDED(store->GetApplication(application)) && application) {
    // Casting through CUnknown first names a single path to IUnknown, since the application may
    // inherit it along several.
    QueryInterfaceAs(static_cast<IUnknown*>(static_cast<CUnknown*>(application.Get())), IID_IOPCCounterSource,
                     source);
  }
  return source;
}

}  // namespace

COPCCounterLeaf::COPCCounterLeaf(DWORD counterId, COPCConfigStore* source)
    : COPCMemoryLeaf(counters::CounterName(counterId)), counterId_(counterId), source_(source) {
  SetCanonicalType(counterId == counters::kCountersClearedDateTime ? VT_DATE : VT_UI4);
  // The ID also fixes the direction: the clearing item is marked write-only and the other counters
  // read-only.
  SetAccessRights(counterId == counters::kClearCounters ? OPC_WRITEABLE : OPC_READABLE);
}

COPCCounterLeaf::~COPCCounterLeaf() = default;

void* COPCCounterLeaf::GetInterface(REFIID iid) {
  if (iid == IID_IOPCItemValueSource) return static_cast<IOPCItemValueSource*>(this);
  if (iid == IID_IOPCValueProvider) return static_cast<IOPCValueProvider*>(this);
  return COPCMemoryLeaf::GetInterface(iid);
}

HRESULT COPCCounterLeaf::GetStaticValue(VARIANT* /*value*/) { return S_FALSE; }

HRESULT COPCCounterLeaf::GetValueProvider(ComPtr<IOPCValueProvider>& provider) {
  provider = static_cast<IOPCValueProvider*>(this);
  return S_OK;
}

HRESULT COPCCounterLeaf::GetScaling(ComPtr<IOPCConversion>& /*scaling*/) { return S_FALSE; }

// Serves property 0 alone, and tests that before the pointers. Only the cleared time is fetched as
// a date; other IDs are read as unsigned counts, matching the canonical type set in the
// constructor.
HRESULT COPCCounterLeaf::Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) {
  if (propertyId != 0) return kProviderUnknownProperty;
  if (timeStamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  ComPtr<IOPCCounterSource> source = CounterSource(source_.Get());
  if (!source) return E_FAIL;
  HRESULT hr = S_OK;
  if (counterId_ == counters::kCountersClearedDateTime) {
    DATE cleared = 0;
    hr = source->GetCountersClearedDateTime(&cleared);
    if (SUCCEEDED(hr)) *value = MakeVariantDate(cleared);
  } else {
    DWORD count = 0;
    hr = source->ReadCounter(counterId_, &count);
    if (SUCCEEDED(hr)) *value = MakeVariantUI4(count);
  }
  // Leaving here on failure keeps quality and time stamp untouched, so they are written only along
  // with a value.
  if (FAILED(hr)) return hr;
  *quality = 0xC0;
  *timeStamp = FileTimeNow();
  return S_OK;
}

HRESULT COPCCounterLeaf::Write(DWORD propertyId, const VARIANT* /*value*/) {
  if (propertyId != 0) return kProviderUnknownProperty;
  ComPtr<IOPCCounterSource> source = CounterSource(source_.Get());
  if (!source) return E_FAIL;
  // The written value is ignored, as the write itself is the command. No counter ID is passed, so
  // the request is not limited to this item's counter.
  source->ClearCounters();
  return S_OK;
}

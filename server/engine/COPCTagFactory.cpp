// COPCTagFactory: creates the tag of a data item, of the class its definition asks for.
#include "server/engine/COPCTagFactory.h"

#include <vector>

#include "platform/com/TaskAllocator.h"
#include "server/config/COPCAddressSpace.h"
#include "server/config/COPCConversion.h"
#include "server/config/COPCSimulationSignal.h"
#include "server/engine/COPCDeviceTag.h"
#include "server/engine/COPCProviderTag.h"
#include "server/engine/COPCStaticTag.h"
#include "server/engine/IOPCItemValueSource.h"

namespace {

// Null stands both for a missing leaf and for a leaf without the interface; callers treat the two
// alike.
ComPtr<IOPCItemValueSource> ValueSourceOf(COPCMemoryLeaf* leaf) {
  ComPtr<IOPCItemValueSource> source;
  if (leaf != nullptr) QueryInterfaceAs(leaf, IID_IOPCItemValueSource, source);
  return source;
}

// Releases the branch handles that ResolveLeafPath hands out with the leaf.
void ReleaseBranchHandles(COPCAddressSpace* space, DWORD count, BranchHandle* handles) {
  // The handles must be released before the array that holds them is freed.
  for (DWORD i = 0; i < count; ++i) space->ReleaseBranchHandle(handles[i]);
  CoTaskMemFree(handles);
}

}  // namespace

COPCTagFactory::COPCTagFactory(COPCAddressSpace* space, DWORD conversionStrictness)
    : space_(space), conversionStrictness_(conversionStrictness) {}

void* COPCTagFactory::GetInterface(REFIID iid) {
  if (iid == IID_IOPCTagFactory) return static_cast<IOPCTagFactory*>(this);
  return CUnknown::GetInterface(iid);
}

// S_FALSE with tag untouched means that the leaf supplies no value itself, and the caller goes on
// to other classes. A static value takes precedence over a provider.
HRESULT COPCTagFactory::CreateValueTag(COPCMemoryLeaf* leaf, ComPtr<COPCTag>& tag) {
  ComPtr<IOPCItemValueSource> source = ValueSourceOf(leaf);
  if (!source) return S_FALSE;
  VARIANT staticValue;
  HRESULT hr = source->GetStaticValue(&staticValue);
  if (FAILED(hr)) return hr;
  // The test is for S_OK exactly, because S_FALSE is also a success code and here means that there
  // is no static value.
  if (hr == S_OK) {
    tag = MakeCom<COPCStaticTag>(staticValue);
    return S_OK;
  }
  ComPtr<IOPCValueProvider> provider;
  hr = source->GetValueProvider(provider);
  if (FAILED(hr)) return hr;
  if (hr == S_OK) {
    tag = MakeCom<COPCProviderTag>(provider.Get());
    return S_OK;
  }
  return S_FALSE;
}

HRESULT COPCTagFactory::SetUpTag(COPCTag* tag, COPCMemoryLeaf* leaf, IOPCTagScanner* scanner,
                                 const std::string& key, const std::string& itemId,
                                 DWORD conversionStrictness) {
  if (tag == nullptr || leaf == nullptr) return E_INVALIDARG;
  tag->SetScanner(scanner);
  // A tag made by the address space may arrive initialised, and its definition is then kept.
  if (!tag->IsInitialized()) {
    std::vector<DWORD> propertyIds;
    // A failed property query is not fatal: the tag is set up with an empty list.
    if (FAILED(leaf->QueryAvailableProperties(propertyIds))) propertyIds.clear();
    HRESULT hr = tag->Initialize(leaf, static_cast<DWORD>(propertyIds.size()), propertyIds.data(), 0);
    if (FAILED(hr)) return hr;
  }
  tag->SetName(itemId);
  tag->SetSecondName(key);
  tag->SetConversionStrictness(conversionStrictness);
  if (ComPtr<IOPCItemValueSource> source = ValueSourceOf(leaf)) {
    ComPtr<IOPCConversion> scaling;
    HRESULT hr = source->GetScaling(scaling);
    if (FAILED(hr)) return hr;
    // Any success code other than S_OK clears both the conversion and the flag, which
    // DeviceToClient tests together.
    tag->SetScaling(hr == S_OK ? scaling.Get() : nullptr);
    tag->SetHasScaling(hr == S_OK && scaling);
  }
  // This runs last so that the concrete class finds scanner, names, strictness and scaling already
  // set.
  return tag->InitializeFromConfiguration();
}

HRESULT COPCTagFactory::CreateTag(COPCScanner* scanner, const std::string& key, const std::string& itemId,
                                  IUnknown* /*argument*/, ComPtr<COPCTag>& tag) {
  return CreateTagFor(scanner, key, itemId, tag);
}

HRESULT COPCTagFactory::CreateTagFor(IOPCTagScanner* scanner, const std::string& key,
                                     const std::string& itemId, ComPtr<COPCTag>& tag) {
  if (!space_) return E_UNEXPECTED;
  DWORD count = 0;
  BranchHandle* branches = nullptr;
  LeafHandle leafHandle = 0;
  HRESULT hr = space_->ResolveLeafPath(itemId, &count, &branches, &leafHandle);
  if (FAILED(hr)) return hr;
  ReleaseBranchHandles(space_.Get(), count, branches);

  ComPtr<COPCLeafPos> position;
  hr = space_->LeafPosition(leafHandle, position);
  // On failure leaf stays null and hr keeps the error, which skips both creation steps but still
  // reaches the release of the leaf handle.
  ComPtr<COPCMemoryLeaf> leaf = SUCCEEDED(hr) ? ComPtr<COPCMemoryLeaf>(position->Node()) : nullptr;
  ComPtr<COPCTag> created;
  if (leaf) hr = CreateValueTag(leaf.Get(), created);
  if (SUCCEEDED(hr) && !created) {
    void* raw = nullptr;
    hr = space_->CreateTag(leafHandle, IID_COPCTag, &raw);
    if (SUCCEEDED(hr) && raw != nullptr) {
      // Adopt takes over the reference returned through raw without adding another. The cast
      // relies on IID_COPCTag yielding a COPCTag pointer.
      created = ComPtr<COPCTag>::Adopt(static_cast<COPCTag*>(raw));
    } else if (hr == E_NOTIMPL || (SUCCEEDED(hr) && raw == nullptr)) {
      // E_NOTIMPL or a null result selects the device tag; hr is reset, or the E_NOTIMPL would be
      // returned below.
      created = MakeCom<COPCDeviceTag>();
      hr = S_OK;
    }
  }
  // Released before hr is checked, so that failed creations give the handle back too.
  space_->ReleaseLeafHandle(leafHandle);
  if (FAILED(hr)) return hr;

  hr = SetUpTag(created.Get(), leaf.Get(), scanner, key, itemId, conversionStrictness_);
  if (FAILED(hr)) return hr;
  // The caller's pointer is set only after setup has succeeded, so it never receives a
  // half-configured tag.
  tag = std::move(created);
  return S_OK;
}

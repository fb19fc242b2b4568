// COPCItem: the client's view of one item and its registration with the item's tag.
#include "server/da/COPCItem.h"

#include <new>
#include <utility>

#include "platform/com/TaskAllocator.h"
#include "platform/ole/VariantTypes.h"
#include "platform/time/Time.h"
#include "server/config/COPCMemoryLeaf.h"
#include "server/da/COPCSubscriptionGroup.h"

// Stands between one tag and one client: it turns the tag's cache updates into the last state that
// client should see, in the client's type. Create makes the item, Register joins it to the tag,
// and Unregister ends both the registration and the hold on the tag. In between, the tag pushes
// values into OnCacheUpdate, which stores accepted changes and sets changed_, and TakeEntry
// collects them and clears the flag. State shared by these threads is guarded by lock_, which is
// released before the item calls AddClient, RemoveClient or SetClientRate.
COPCItem::COPCItem(IOPCItemOwner* owner, OPCHANDLE serverHandle, const OPCITEMDEF& definition, COPCTag* tag)
    : owner_(owner),
      serverHandle_(serverHandle),
      itemId_(definition.szItemID),
      accessPath_(definition.szAccessPath),
      clientHandle_(definition.hClient),
      active_(definition.bActive != FALSE),
      requestedType_(definition.vtRequestedDataType),
      tag_(tag) {}

// Nothing is given back to the tag or the scanner here, so Unregister has to run before the last
// reference goes.
COPCItem::~COPCItem() = default;

HRESULT COPCItem::Create(IOPCItemOwner* owner, const OPCITEMDEF& definition, COPCTag* tag, COPCScanner* scanner,
                         ComPtr<COPCItem>& item) {
  try {
    item = MakeCom<COPCItem>(owner, COPCSubscriptionGroup::NewItemHandle(), definition, tag);
  } catch (const std::bad_alloc&) {
    // No item exists to call Unregister later, so the tag request is returned here. After success
    // it belongs to the item, and the caller must not release it as well.
    if (scanner != nullptr) scanner->ReleaseTag(tag);
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

// The pointer leaves as void*, so each interface is cast to its own base first; with several bases
// their addresses within the object differ.
void* COPCItem::GetInterface(REFIID iid) {
  if (iid == IID_COPCTagClient) return static_cast<COPCTagClient*>(this);
  if (iid == IID_IOPCTagSink) return static_cast<IOPCTagSink*>(this);
  if (iid == IID_IOPCOperationItem) return static_cast<IOPCOperationItem*>(this);
  return CUnknown::GetInterface(iid);
}

// VT_EMPTY passes even without a tag, because it asks for no conversion. For other types the tag
// must answer exactly S_OK; another success code such as S_FALSE also ends as OPC_E_BADTYPE.
HRESULT COPCItem::CheckRequestedType(COPCTag* tag, VARTYPE requested) {
  if (requested == VT_EMPTY) return S_OK;  // the canonical type
  if (requested == VT_NULL || !ole::IsValidType(requested)) return OPC_E_BADTYPE;
  if (tag == nullptr) return E_UNEXPECTED;
  return tag->ValidateRequestedType(kTagPropertyValue, requested) == S_OK ? S_OK : OPC_E_BADTYPE;
}

HRESULT COPCItem::Register() {
  if (!tag_) return E_UNEXPECTED;
  VARTYPE canonical = VT_EMPTY;
  HRESULT hr = tag_->GetCanonicalType(kTagPropertyValue, &canonical);
  if (FAILED(hr)) return hr;
  DWORD rights = 0;
  hr = tag_->GetAccessRights(kTagPropertyValue, &rights);
  if (FAILED(hr)) return hr;
  OPCEUTYPE euType = OPC_NOENUM;
  VARIANT euInfo;
  if (ComPtr<COPCMemoryLeaf> node = tag_->GetDefinitionNode()) {
    VARIANT type;
    // Engineering units are optional: a property that is missing, does not convert to a number or
    // lies outside the OPCEUTYPE range leaves OPC_NOENUM, and registration goes on.
    if (SUCCEEDED(node->ReadProperty(OPC_PROPERTY_EU_TYPE, &type)) &&
        SUCCEEDED(VariantChangeType(&type, &type, 0, VT_I4)) && type.lVal >= 0 &&
        type.lVal <= static_cast<LONG>(OPC_ENUMERATED)) {
      euType = static_cast<OPCEUTYPE>(type.lVal);
    }
    if (euType != OPC_NOENUM && FAILED(node->ReadProperty(OPC_PROPERTY_EU_INFO, &euInfo))) VariantClear(&euInfo);
  }
  {
    // These fields are stored before AddClient, because once the item is a client the tag can call
    // OnCacheUpdate, which reads euType_ and euSpan_. The lock is dropped before AddClient: the
    // tag calls into the item with its own client lock held, and the reverse order could deadlock.
    CCriticalSectionLock guard(lock_);
    canonicalType_ = canonical;
    accessRights_ = rights;
    euType_ = euType;
    euInfo_ = std::move(euInfo);
    // The span stays 0.0 unless the range has the expected form. Bounds of -50.0 and 150.0, for
    // example, give 150.0 - (-50.0) = 200.0.
    euSpan_ = 0.0;
    // The span of an analog range: an array of two doubles with bounds 0 and 1.
    if (euType_ == OPC_ANALOG && euInfo_.vt == (VT_ARRAY | VT_R8) && euInfo_.parray &&
        euInfo_.parray->lLbound == 0 && euInfo_.parray->data.size() == 2) {
      euSpan_ = euInfo_.parray->data[1].dblVal - euInfo_.parray->data[0].dblVal;
    }
  }
  hr = tag_->AddClient(this, kTagPropertyValue, this);
  // The tag keeps a registration even when its channel call failed; it is undone in Unregister.
  CCriticalSectionLock guard(lock_);
  registered_ = true;
  return hr;
}

// The state is taken out under the lock and the calls are made after it. A second call finds the
// tag empty and returns, so the tag is released once.
void COPCItem::Unregister(COPCScanner* scanner) {
  ComPtr<COPCTag> tag;
  bool registered = false;
  {
    CCriticalSectionLock guard(lock_);
    registered = std::exchange(registered_, false);
    tag = std::move(tag_);
    tag_ = nullptr;
    owner_ = nullptr;  // the group may be gone by the time the tag asks again
  }
  if (!tag) return;
  if (registered) tag->RemoveClient(this, kTagPropertyValue, this);
  if (scanner != nullptr) scanner->ReleaseTag(tag.Get());
}

OPCHANDLE COPCItem::ClientHandle() {
  CCriticalSectionLock guard(lock_);
  return clientHandle_;
}

void COPCItem::SetClientHandle(OPCHANDLE clientHandle) {
  CCriticalSectionLock guard(lock_);
  clientHandle_ = clientHandle;
}

bool COPCItem::IsActive() {
  CCriticalSectionLock guard(lock_);
  return active_;
}

HRESULT COPCItem::SetActive(bool active) {
  {
    CCriticalSectionLock guard(lock_);
    if (active_ == active) return S_OK;
    active_ = active;
    // Only activation sets the flag. Deactivation leaves it as it is, and TakeEntry gives nothing
    // while the item is inactive.
    changed_ = changed_ || active;  // reported at the next update
  }
  return RateChanged();
}

VARTYPE COPCItem::RequestedType() {
  CCriticalSectionLock guard(lock_);
  return requestedType_;
}

HRESULT COPCItem::SetRequestedType(VARTYPE requested) {
  ComPtr<COPCTag> tag;
  GetTag(tag);
  // The tag is asked without the item's lock, and a refused type leaves the old one in force.
  // After Unregister there is no tag, so a valid type other than VT_EMPTY gives E_UNEXPECTED.
  HRESULT hr = CheckRequestedType(tag.Get(), requested);
  if (FAILED(hr)) return hr;
  CCriticalSectionLock guard(lock_);
  requestedType_ = requested;
  return S_OK;
}

VARTYPE COPCItem::CanonicalType() {
  CCriticalSectionLock guard(lock_);
  return canonicalType_;
}

DWORD COPCItem::AccessRights() {
  CCriticalSectionLock guard(lock_);
  return accessRights_;
}

HRESULT COPCItem::RateChanged() {
  ComPtr<COPCTag> tag;
  {
    CCriticalSectionLock guard(lock_);
    // Before Register the tag does not know this client, and after Unregister it no longer does,
    // so there is no rate to set. AddClient passes the item itself, from which the tag can ask the
    // rate with GetRate.
    if (!registered_) return S_OK;
    tag = tag_;
  }
  DWORD rate = kTagNoRate;
  GetRate(&rate);
  return tag->SetClientRate(this, rate);
}

HRESULT COPCItem::GetAttributes(OPCITEMATTRIBUTES& attributes) {
  CCriticalSectionLock guard(lock_);
  OPCITEMATTRIBUTES filled;
  // This address space has no access paths: the client's own is handed back.
  filled.szAccessPath = accessPath_;
  filled.szItemID = itemId_;
  filled.bActive = active_ ? TRUE : FALSE;
  filled.hClient = clientHandle_;
  filled.hServer = serverHandle_;
  filled.dwAccessRights = accessRights_;
  filled.vtRequestedDataType = requestedType_;
  filled.vtCanonicalDataType = canonicalType_;
  filled.dwEUType = euType_;
  HRESULT hr = VariantCopy(&filled.vEUInfo, &euInfo_);
  if (FAILED(hr)) return CountIfOutOfMemory(hr);
  // The result is assigned only after euInfo_ was copied, so a failure leaves the caller's
  // attributes untouched.
  attributes = std::move(filled);
  return S_OK;
}

HRESULT COPCItem::ReadCache(OPCITEMSTATE& state, HRESULT& error) {
  ComPtr<COPCTag> tag;
  VARTYPE requested = VT_EMPTY;
  {
    CCriticalSectionLock guard(lock_);
    state.hClient = clientHandle_;
    tag = tag_;
    requested = requestedType_;
  }
  VariantClear(&state.vDataValue);
  if (!tag) return E_FAIL;
  FILETIME updateTime = 0;
  HRESULT hr = tag->ReadCache(kTagPropertyValue, &updateTime, &state.ftTimeStamp, &state.wQuality,
                              &state.vDataValue, &error);
  if (FAILED(hr)) return hr;
  // The return value tells whether the cache could be read, error tells about the item. A failed
  // conversion therefore still returns S_OK, with an empty value, bad quality and the conversion's
  // code in error.
  if (SUCCEEDED(error) && state.vDataValue.vt != VT_EMPTY) {
    HRESULT converted = tag->CoerceForClient(&state.vDataValue, requested);
    if (FAILED(converted)) {
      VariantClear(&state.vDataValue);
      state.wQuality = OPC_QUALITY_BAD;
      error = converted;
    }
  }
  return S_OK;
}

// An active item in an active group with a rate of 500 reports 500; if either is inactive, or the
// item is unregistered, it reports kTagNoRate. The owner is called under lock_, so Unregister
// cannot clear owner_ between the test and the call.
HRESULT COPCItem::GetRate(DWORD* ms) {
  if (ms == nullptr) return E_POINTER;
  CCriticalSectionLock guard(lock_);
  *ms = owner_ != nullptr && active_ && owner_->IsActive() ? owner_->UpdateRate() : kTagNoRate;
  return S_OK;
}

HRESULT COPCItem::IsForeground(BOOL* foreground) {
  if (foreground == nullptr) return E_POINTER;
  *foreground = TRUE;  // a client's item, as opposed to background polling
  return S_OK;
}

HRESULT COPCItem::IsBackground(BOOL* background) {
  if (background == nullptr) return E_POINTER;
  *background = FALSE;
  return S_OK;
}

HRESULT COPCItem::OnCacheUpdate(DWORD /*propertyId*/, HRESULT* error, FILETIME updateTime, FILETIME valueTime,
                                WORD* quality, const VARIANT* value) {
  if (error == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  CCriticalSectionLock guard(lock_);
  if (owner_ == nullptr) return S_OK;
  ChangeRule rule;
  rule.forceUpdate = owner_->AlwaysForceUpdate();
  rule.analog = euType_ == OPC_ANALOG;
  rule.span = euSpan_;
  rule.percentDeadband = owner_->PercentDeadband();
  // With this setting the times move even when the value is then judged unchanged, so a later
  // forced TakeEntry reports the newer time with the old value.
  if (owner_->AlwaysUpdateTimestamp()) {
    valueTime_ = valueTime;
    updateTime_ = updateTime;
  }
  // The conversion to the client's type stays the item's own: the shared cache keeps the tag's
  // state for the other clients.
  HRESULT itemError = *error;
  WORD itemQuality = *quality;
  const VARIANT* itemValue = value;
  VARIANT converted;
  if (requestedType_ != VT_EMPTY && value->vt != requestedType_ && value->vt != VT_EMPTY && tag_) {
    converted = *value;
    HRESULT hr = tag_->CoerceForClient(&converted, requestedType_);
    if (FAILED(hr)) {
      VariantClear(&converted);
      itemQuality = OPC_QUALITY_BAD;
    }
    // An error that came with the update outranks the result of the conversion; only a successful
    // update takes over hr.
    if (SUCCEEDED(itemError)) itemError = hr;
    itemValue = &converted;
  }
  // The comparison is with the last accepted state, not the last update, so rejected small steps
  // do not shift the base. Accepted states are not queued: if 10, 11 and 12 are all accepted
  // before the next TakeEntry, one entry with 12 is given.
  if (!IsChange(rule, last_, itemError, itemQuality, *itemValue)) return S_OK;
  valueTime_ = valueTime;
  if (SUCCEEDED(itemError)) {
    last_.quality = itemQuality;
    last_.value = *itemValue;
  } else {
    last_.quality = OPC_QUALITY_BAD;
    VariantClear(&last_.value);
  }
  last_.error = itemError;
  updateTime_ = updateTime;
  changed_ = true;
  return S_OK;
}

void COPCItem::TakeFirstState() {
  ComPtr<COPCTag> tag;
  VARTYPE requested = VT_EMPTY;
  {
    CCriticalSectionLock guard(lock_);
    tag = tag_;
    requested = requestedType_;
  }
  if (!tag) return;
  FILETIME updateTime = 0;
  FILETIME valueTime = 0;
  WORD quality = OPC_QUALITY_BAD;
  VARIANT value;
  HRESULT error = S_OK;
  if (FAILED(tag->ReadCache(kTagPropertyValue, &updateTime, &valueTime, &quality, &value, &error))) return;
  // A cache not written yet: the item is reported after the first update, which then differs.
  if (updateTime == 0 && error != OPC_E_BADRIGHTS) return;
  if ((quality & OPC_QUALITY_MASK) != OPC_QUALITY_BAD && SUCCEEDED(error) && value.vt != VT_EMPTY) {
    HRESULT converted = tag->CoerceForClient(&value, requested);
    if (FAILED(converted)) {
      VariantClear(&value);
      quality = OPC_QUALITY_BAD;
      error = converted;
    }
  }
  // The first state is stored without IsChange, as there is no earlier state to compare it with. A
  // missing read right is stored too, so the client learns of the error.
  CCriticalSectionLock guard(lock_);
  valueTime_ = valueTime;
  last_.value = std::move(value);
  last_.quality = quality;
  last_.error = error;
  updateTime_ = updateTime;
  changed_ = true;
}

void COPCItem::MarkChanged() {
  CCriticalSectionLock guard(lock_);
  changed_ = true;
}

void COPCItem::SetConfigurationError() {
  CCriticalSectionLock guard(lock_);
  configurationError_ = true;
}

bool COPCItem::TakeEntry(bool force, ItemEntry& entry) {
  CCriticalSectionLock guard(lock_);
  // Even force gives no entry for an inactive item. Returning before changed_ is cleared keeps a
  // waiting change for the time after activation.
  if (!active_ || (!force && !changed_)) return false;
  changed_ = false;
  entry.clientHandle = clientHandle_;
  if (configurationError_) {
    // The error is reported once and takes the place of a waiting change, since changed_ is
    // already cleared. The stored state in last_ follows with the next accepted change or forced
    // call.
    configurationError_ = false;
    VariantClear(&entry.value);
    entry.quality = OPC_QUALITY_CONFIG_ERROR;
    entry.error = S_OK;
    entry.timeStamp = FileTimeNow();
    return true;
  }
  entry.value = last_.value;
  entry.quality = last_.quality;
  entry.timeStamp = valueTime_;
  entry.error = last_.error;
  return true;
}

HRESULT COPCItem::GetTag(ComPtr<COPCTag>& tag) {
  CCriticalSectionLock guard(lock_);
  tag = tag_;
  return tag ? S_OK : E_FAIL;
}

HRESULT COPCItem::GetPropertyId(DWORD* propertyId) {
  if (propertyId == nullptr) return E_POINTER;
  *propertyId = kTagPropertyValue;
  return S_OK;
}

HRESULT COPCItem::GetRequestedType(VARTYPE* vartype) {
  if (vartype == nullptr) return E_POINTER;
  *vartype = RequestedType();
  return S_OK;
}

// COPCMemoryLeaf: flags, rights, types and the standard item properties of a leaf.
#include "server/config/COPCMemoryLeaf.h"

#include <algorithm>
#include <new>

#include "platform/com/TaskAllocator.h"
#include "server/config/AddressSpaceLock.h"
#include "server/config/AddressSpaceNames.h"
#include "server/config/COPCProperty.h"
#include "server/engine/Locks.h"

namespace {

// Writes a value into an out VARIANT field by field, dropping what it held.
void Assign(VARIANT* out, VARTYPE vt) {
  // All payload is dropped before the type is set, so a reused VARIANT keeps no string, array or
  // number from its former type. Callers fill in the new value afterwards; for VT_EMPTY this call
  // alone is enough.
  out->bstrVal.clear();
  out->parray.reset();
  out->llVal = 0;
  out->vt = vt;
}

// This list decides which ids SetPropertyText accepts, and so which keys the stored text map can
// ever hold. Lookup is a linear search, so the order is free.
constexpr DWORD kTextProperties[] = {
    OPC_PROPERTY_EU_UNITS, OPC_PROPERTY_DESCRIPTION, OPC_PROPERTY_CLOSE_LABEL, OPC_PROPERTY_OPEN_LABEL,
    OPC_PROPERTY_BMP_FILE, OPC_PROPERTY_SND_FILE,    OPC_PROPERTY_HTML_FILE,   OPC_PROPERTY_AVI_FILE};

}  // namespace

COPCMemoryLeaf::COPCMemoryLeaf(std::string name) : COPCMemoryNode(std::move(name)) {}

COPCMemoryLeaf::~COPCMemoryLeaf() {
  // Property nodes are counted and may outlive the leaf in a caller's hands, while their parent
  // link is not counted. The link is cleared here so that it does not dangle; a node whose parent
  // has been changed since it was added keeps its other parent.
  CWriteLock lock(AddressSpaceTreeLock());
  for (auto& property : propertyNodes_) {
    if (property->ParentLocked() == this) property->SetParent(nullptr);
  }
}

void* COPCMemoryLeaf::GetInterface(REFIID iid) {
  if (iid == IID_COPCMemoryLeaf) return static_cast<COPCMemoryLeaf*>(this);
  return COPCMemoryNode::GetInterface(iid);
}

DWORD COPCMemoryLeaf::GetFlags() {
  CReadLock lock(AddressSpaceTreeLock());
  // Hidden wins over everything else: a retired leaf reports neither the leaf flag nor its marks,
  // although marks_ itself is kept.
  if (HiddenLocked()) return kNodeFlagValid | kNodeFlagHidden | kNodeFlagNotUsable;
  return kNodeFlagValid | kNodeFlagLeaf | marks_;
}

void COPCMemoryLeaf::SetItemMarks(DWORD marks) {
  CWriteLock lock(AddressSpaceTreeLock());
  // The new marks replace the old ones instead of being added to them, so passing 0 clears both.
  // The generation is raised because the marks are part of the flag word from GetFlags.
  marks_ = marks & kNodeFlagAggregated;
  BumpAddressSpaceGeneration();
}

HRESULT COPCMemoryLeaf::GetAccessRights(DWORD& rights) {
  CReadLock lock(AddressSpaceTreeLock());
  rights = accessRights_;
  return S_OK;
}

void COPCMemoryLeaf::SetAccessRights(DWORD rights) {
  CWriteLock lock(AddressSpaceTreeLock());
  // Bits other than read and write are dropped: 7 is stored as 3. Passing 0 leaves an item with no
  // rights at all.
  accessRights_ = rights & (OPC_READABLE | OPC_WRITEABLE);
}

HRESULT COPCMemoryLeaf::GetDataType(DWORD which, VARTYPE& type) {
  CReadLock lock(AddressSpaceTreeLock());
  switch (which) {
    case 0:
      type = canonicalType_;
      return S_OK;
    case 1:
      // A separate flag is needed because VT_EMPTY can also be set on purpose. With canonical
      // VT_R8 and no device type the answer is VT_R8; after SetDeviceType(VT_I2) it is VT_I2, and
      // later changes of the canonical type no longer affect it.
      type = deviceTypeSet_ ? deviceType_ : canonicalType_;
      return S_OK;
    default:
      return E_INVALIDARG;
  }
}

void COPCMemoryLeaf::SetCanonicalType(VARTYPE type) {
  CWriteLock lock(AddressSpaceTreeLock());
  canonicalType_ = type;
}

void COPCMemoryLeaf::SetDeviceType(VARTYPE type) {
  CWriteLock lock(AddressSpaceTreeLock());
  deviceType_ = type;
  deviceTypeSet_ = true;
}

void COPCMemoryLeaf::SetScanRate(float ms) {
  CWriteLock lock(AddressSpaceTreeLock());
  scanRate_ = ms;
}

// The type decides more than its own property: only with OPC_ANALOG do the range array and the
// four limit properties exist for callers. The limits are stored as given, with no check that low
// is below high.
void COPCMemoryLeaf::SetEngineeringUnits(OPCEUTYPE type, double lowEU, double highEU) {
  CWriteLock lock(AddressSpaceTreeLock());
  euType_ = type;
  lowEU_ = lowEU;
  highEU_ = highEU;
}

// These limits are kept whatever the unit type is, but they can be read as properties only while
// the type is OPC_ANALOG. The two setters may therefore be called in either order.
void COPCMemoryLeaf::SetInstrumentRange(double lowIR, double highIR) {
  CWriteLock lock(AddressSpaceTreeLock());
  lowIR_ = lowIR;
  highIR_ = highIR;
}

bool COPCMemoryLeaf::IsTextProperty(DWORD propertyId) {
  return std::find(std::begin(kTextProperties), std::end(kTextProperties), propertyId) !=
         std::end(kTextProperties);
}

const std::map<DWORD, std::string>& COPCMemoryLeaf::TextsLocked() const {
  // One shared empty map stands in for a leaf without texts, so readers need no null test and
  // nothing is allocated. The returned reference may be used only while the tree lock is held,
  // since SetPropertyText can create or change the map.
  static const std::map<DWORD, std::string> kNone;
  return texts_ ? *texts_ : kNone;
}

HRESULT COPCMemoryLeaf::GetPropertyText(DWORD propertyId, std::string& text) {
  if (!IsTextProperty(propertyId)) return E_INVALIDARG;
  CReadLock lock(AddressSpaceTreeLock());
  auto it = TextsLocked().find(propertyId);
  // S_FALSE means a valid text id with nothing stored, and the output is left as it was. Both
  // TextsLocked calls yield the same map because the lock is held across them, which makes the
  // iterator comparison valid.
  if (it == TextsLocked().end()) return S_FALSE;
  text = it->second;
  return S_OK;
}

HRESULT COPCMemoryLeaf::SetPropertyText(DWORD propertyId, const std::string& text) {
  if (!IsTextProperty(propertyId)) return E_INVALIDARG;
  CWriteLock lock(AddressSpaceTreeLock());
  try {
    // The map is created by the first text and stays for the life of the leaf. An empty text is
    // stored like any other, so the property is then listed and readable as an empty string.
    if (!texts_) texts_ = std::make_unique<std::map<DWORD, std::string>>();
    (*texts_)[propertyId] = text;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCMemoryLeaf::QueryAvailableProperties(std::vector<DWORD>& propertyIds) {
  CReadLock lock(AddressSpaceTreeLock());
  try {
    propertyIds.assign({OPC_PROPERTY_DATATYPE, OPC_PROPERTY_VALUE, OPC_PROPERTY_QUALITY,
                        OPC_PROPERTY_TIMESTAMP, OPC_PROPERTY_ACCESS_RIGHTS, OPC_PROPERTY_SCAN_RATE,
                        OPC_PROPERTY_EU_TYPE, OPC_PROPERTY_EU_INFO});
    // Only texts that have been stored are listed, matching GetPropertyType and ReadProperty,
    // which reject a text id without an entry.
    for (const auto& [id, text] : TextsLocked()) propertyIds.push_back(id);
    if (euType_ == OPC_ANALOG) {
      propertyIds.insert(propertyIds.end(), {OPC_PROPERTY_HIGH_EU, OPC_PROPERTY_LOW_EU, OPC_PROPERTY_HIGH_IR,
                                             OPC_PROPERTY_LOW_IR});
    }
    // The groups were appended out of order, so they are sorted at the end. An analog item with
    // only a description first yields 1..8, 101, 102, 103, 104, 105; with a close label, 106 would
    // stand before 102 until the sort. No id can occur twice, because the three groups do not
    // overlap and map keys are unique.
    std::sort(propertyIds.begin(), propertyIds.end());
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

HRESULT COPCMemoryLeaf::GetPropertyType(DWORD propertyId, VARTYPE& type) {
  CReadLock lock(AddressSpaceTreeLock());
  switch (propertyId) {
    case OPC_PROPERTY_DATATYPE:
      type = VT_I2;
      return S_OK;
    case OPC_PROPERTY_VALUE:
      type = canonicalType_;
      return S_OK;
    case OPC_PROPERTY_QUALITY:
      type = VT_I2;
      return S_OK;
    case OPC_PROPERTY_TIMESTAMP:
      type = VT_DATE;
      return S_OK;
    case OPC_PROPERTY_ACCESS_RIGHTS:
    case OPC_PROPERTY_EU_TYPE:
      type = VT_I4;
      return S_OK;
    case OPC_PROPERTY_SCAN_RATE:
      type = VT_R4;
      return S_OK;
    case OPC_PROPERTY_EU_INFO:
      // The range is an array of two doubles for analog items only. Any other unit type still has
      // this property but answers VT_EMPTY, in step with ReadProperty.
      type = euType_ == OPC_ANALOG ? static_cast<VARTYPE>(VT_ARRAY | VT_R8) : static_cast<VARTYPE>(VT_EMPTY);
      return S_OK;
    case OPC_PROPERTY_HIGH_EU:
    case OPC_PROPERTY_LOW_EU:
    case OPC_PROPERTY_HIGH_IR:
    case OPC_PROPERTY_LOW_IR:
      if (euType_ != OPC_ANALOG) return OPC_E_INVALID_PID;
      type = VT_R8;
      return S_OK;
    default:
      // Any id not handled above exists only if a text is stored under it, so this one test covers
      // both unknown ids and text properties that were never set.
      if (TextsLocked().count(propertyId) == 0) return OPC_E_INVALID_PID;
      type = VT_BSTR;
      return S_OK;
  }
}

HRESULT COPCMemoryLeaf::GetPropertyRights(DWORD propertyId, DWORD& rights) {
  // GetPropertyType serves purely as the existence test here, and it takes the tree lock itself.
  // Every property found is reported as readable only; the item's own access rights play no part.
  VARTYPE type = VT_EMPTY;
  HRESULT hr = GetPropertyType(propertyId, type);
  if (FAILED(hr)) return hr;
  rights = OPC_READABLE;
  return S_OK;
}

HRESULT COPCMemoryLeaf::ReadProperty(DWORD propertyId, VARIANT* value) {
  if (value == nullptr) return E_INVALIDARG;
  CReadLock lock(AddressSpaceTreeLock());
  try {
    switch (propertyId) {
      case OPC_PROPERTY_DATATYPE:
        Assign(value, VT_I2);
        value->iVal = static_cast<SHORT>(canonicalType_);
        return S_OK;
      case OPC_PROPERTY_VALUE:
      case OPC_PROPERTY_QUALITY:
      case OPC_PROPERTY_TIMESTAMP:
        return OPC_E_INVALID_PID;  // the tag's cache answers these
      case OPC_PROPERTY_ACCESS_RIGHTS:
        Assign(value, VT_I4);
        value->lVal = static_cast<LONG>(accessRights_);
        return S_OK;
      case OPC_PROPERTY_SCAN_RATE:
        Assign(value, VT_R4);
        value->fltVal = scanRate_;
        return S_OK;
      case OPC_PROPERTY_EU_TYPE:
        Assign(value, VT_I4);
        value->lVal = static_cast<LONG>(euType_);
        return S_OK;
      case OPC_PROPERTY_EU_INFO: {
        if (euType_ != OPC_ANALOG) {
          Assign(value, VT_EMPTY);
          return S_OK;
        }
        // The array is built completely before the output is touched, so running out of memory
        // here leaves the caller's VARIANT as it was. Element 0 is the low limit and element 1 the
        // high one.
        auto range = std::make_unique<SAFEARRAY>();
        range->vt = VT_R8;
        range->data = std::vector<VARIANT>(2);
        range->data[0].vt = VT_R8;
        range->data[0].dblVal = lowEU_;
        range->data[1].vt = VT_R8;
        range->data[1].dblVal = highEU_;
        Assign(value, VT_ARRAY | VT_R8);
        value->parray = std::move(range);
        return S_OK;
      }
      case OPC_PROPERTY_HIGH_EU:
      case OPC_PROPERTY_LOW_EU:
      case OPC_PROPERTY_HIGH_IR:
      case OPC_PROPERTY_LOW_IR: {
        if (euType_ != OPC_ANALOG) return OPC_E_INVALID_PID;
        // The array follows the order of the property ids, which run from 102 to 105. Id 103 gives
        // index 1 and so lowEU_; changing the order here would return the wrong limit without any
        // error.
        const double limits[] = {highEU_, lowEU_, highIR_, lowIR_};
        Assign(value, VT_R8);
        value->dblVal = limits[propertyId - OPC_PROPERTY_HIGH_EU];
        return S_OK;
      }
      default: {
        auto it = TextsLocked().find(propertyId);
        if (it == TextsLocked().end()) return OPC_E_INVALID_PID;
        Assign(value, VT_BSTR);
        value->bstrVal = it->second;
        return S_OK;
      }
    }
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

HRESULT COPCMemoryLeaf::AddPropertyNode(COPCProperty* property) {
  if (property == nullptr) return E_INVALIDARG;
  CWriteLock lock(AddressSpaceTreeLock());
  // A node can have one parent only, so a node already held by a leaf is refused, including a
  // second add to this same leaf.
  if (property->ParentLocked() != nullptr) return E_INVALIDARG;
  try {
    // The node is stored before its links are set. If the vector cannot grow, the property still
    // has no parent and can be added again later.
    propertyNodes_.emplace_back(property);
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  property->SetParent(this);
  // An owner the property already has is kept. The leaf's owner is handed over only at this
  // moment, so a later SetOwner on the leaf does not reach its property nodes. SetParent and
  // SetOwner enter the write lock again, so the lock has to allow nested entry by its holder.
  if (property->OwnerLocked() == nullptr) property->SetOwner(OwnerLocked());
  return S_OK;
}

HRESULT COPCMemoryLeaf::GetPropertyNodes(std::vector<ComPtr<COPCProperty>>& properties) {
  CReadLock lock(AddressSpaceTreeLock());
  try {
    // The caller gets its own counted references and can use the nodes after the lock is released,
    // even if the leaf goes away.
    properties = propertyNodes_;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
  return S_OK;
}

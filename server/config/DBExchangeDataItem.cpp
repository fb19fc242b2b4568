// CDBExchangeDataItem: a data item row applied to its leaf.
#include "server/config/DBExchangeDataItem.h"

#include <new>
#include <vector>

#include "platform/com/TaskAllocator.h"
#include "server/config/AddressSpaceLock.h"
#include "server/config/AddressSpaceNames.h"
#include "server/config/ConfigTableRules.h"
#include "server/engine/Locks.h"

namespace {

// Turns a data item row into the settings of a leaf, then answers where the item's value comes
// from and how it is scaled. ApplyRow works out the types, the engineering range and the static
// value before it stores anything, then replaces row, links and static value together under the
// tree lock that the getters also take. ParseStaticValue makes the typed value with the help of
// the two text functions at the top. The row store works with the node's name beside the row,
// which is why a rename has to reach it too.
std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Converts into a local variant first, so value keeps its old content when the text does not
// convert.
HRESULT ParseScalar(std::string_view text, VARTYPE type, VARIANT& value) {
  VARIANT source = MakeVariantBstr(text);
  VARIANT converted;
  HRESULT hr = VariantChangeType(&converted, &source, 0, type);
  if (FAILED(hr)) return hr;
  value = std::move(converted);
  return S_OK;
}

}  // namespace

CDBExchangeDataItem::CDBExchangeDataItem(std::string name, ConfigTable table)
    : COPCMemoryLeaf(std::move(name)), table_(table) {}

void* CDBExchangeDataItem::GetInterface(REFIID iid) {
  if (iid == IID_CDBExchangeDataItem) return static_cast<CDBExchangeDataItem*>(this);
  if (iid == IID_IOPCItemValueSource) return static_cast<IOPCItemValueSource*>(this);
  return COPCMemoryLeaf::GetInterface(iid);
}

LONG CDBExchangeDataItem::Key() {
  CReadLock lock(AddressSpaceTreeLock());
  return key_;
}

void CDBExchangeDataItem::SetKey(LONG key) {
  CWriteLock lock(AddressSpaceTreeLock());
  key_ = key;
}

HRESULT CDBExchangeDataItem::ParseStaticValue(std::string_view text, VARTYPE type, VARIANT& value) {
  if ((type & VT_ARRAY) == 0) return ParseScalar(text, type, value);
  const VARTYPE elementType = type & VT_TYPEMASK;
  std::vector<std::string_view> elements;
  // "[1, 2,3]" gives the elements "1", "2" and "3", and "[ ]" gives none. "[1,]" gives "1" and an
  // empty text, which must then convert like any other element.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    std::string_view list = text.substr(1, text.size() - 2);
    if (!TrimBlanks(list).empty()) {
      for (;;) {
        std::size_t comma = list.find(',');
        elements.push_back(TrimBlanks(list.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    }
  } else {
    // The text is not trimmed before the bracket test, so " [1,2]" with a leading blank counts as
    // one element rather than a list.
    elements.push_back(text);
  }
  VARIANT array = MakeVariantArray(elementType, elements.size());
  if (array.vt == VT_EMPTY) return DISP_E_BADVARTYPE;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    HRESULT hr = ParseScalar(elements[i], elementType, array.parray->data[i]);
    if (FAILED(hr)) return hr;
  }
  // Assigned only after every element has converted; a failure part way leaves value untouched.
  value = std::move(array);
  return S_OK;
}

HRESULT CDBExchangeDataItem::ApplyRow(const DataItemsRow& row, const Links& links,
                                      std::string* staticValueProblem) {
  try {
    VARTYPE deviceType = VT_EMPTY;
    HRESULT hr = DataFormatDeviceType(row.DataFormat, deviceType);
    if (FAILED(hr)) return hr;
    // A row that asks for conversion but has no linked one is treated as a row without conversion.
    const bool withConversion = row.UseConversion && links.conversion;
    VARTYPE canonicalType = VT_EMPTY;
    hr = DataItemCanonicalType(row, withConversion, canonicalType);
    if (FAILED(hr)) return hr;
    // The flag is added to the element type: VT_I2 (2) becomes 0x2002.
    if (row.IsArray) deviceType |= VT_ARRAY;

    double lowEU = 0.0, highEU = 0.0;
    bool analog = false;
    // The item counts as analog only if its conversion offers ranges and also returns one;
    // otherwise it is set to OPC_NOENUM.
    if (withConversion) {
      ComPtr<IOPCConversionRanges> ranges;
      analog = SUCCEEDED(QueryInterfaceAs(links.conversion.Get(), IID_IOPCConversionRanges, ranges)) &&
               SUCCEEDED(ranges->GetEngineeringRange(&lowEU, &highEU));
    }

    std::unique_ptr<VARIANT> staticValue;
    if (row.UseStaticValue) {
      VARIANT parsedValue;
      HRESULT parsed = ParseStaticValue(row.StaticValue, canonicalType, parsedValue);
      // When the text does not convert, the pointer stays null and the row is still applied, so a
      // static value from an earlier row is dropped below.
      if (SUCCEEDED(parsed)) staticValue = std::make_unique<VARIANT>(std::move(parsedValue));
      if (FAILED(parsed) && staticValueProblem != nullptr) {
        *staticValueProblem = "the static value \"" + row.StaticValue + "\" does not convert to " +
                              VarTypeName(canonicalType) + " (" + FormatHResult(parsed) + ")";
      }
    }

    // The checks that refuse a row for its format or type stand above this point, because the item
    // starts to change here.
    SetAccessRights(DataItemAccessRights(row));
    SetCanonicalType(canonicalType);
    SetDeviceType(deviceType);
    SetItemMarks(row.AlarmBrowseFlag ? kNodeFlagAlarmBrowse : 0);
    SetEngineeringUnits(analog ? OPC_ANALOG : OPC_NOENUM, lowEU, highEU);
    CWriteLock lock(AddressSpaceTreeLock());
    row_.Store(row, NameLocked());
    links_ = links;
    staticValue_ = std::move(staticValue);
    return S_OK;
  } catch (const std::bad_alloc&) {
    return CountIfOutOfMemory(E_OUTOFMEMORY);
  }
}

DataItemsRow CDBExchangeDataItem::Row() {
  CReadLock lock(AddressSpaceTreeLock());
  return row_.Load(NameLocked());
}

// Takes no lock itself and relies on the caller holding the tree lock. Store, Load and ItemText
// are all given the node's name, so the row store must hear of a rename before the name changes.
void CDBExchangeDataItem::BeforeRenameLocked() { row_.Rename(NameLocked()); }

CDBExchangeDataItem::Links CDBExchangeDataItem::GetLinks() {
  CReadLock lock(AddressSpaceTreeLock());
  return links_;
}

bool CDBExchangeDataItem::IsArray() {
  CReadLock lock(AddressSpaceTreeLock());
  return row_.Values().IsArray;
}

LONG CDBExchangeDataItem::ArrayLength() {
  CReadLock lock(AddressSpaceTreeLock());
  return row_.Values().ArrayLength;
}

HRESULT CDBExchangeDataItem::GetStaticValue(VARIANT& value) {
  CReadLock lock(AddressSpaceTreeLock());
  if (!staticValue_) {
    VariantClear(&value);
    return S_FALSE;
  }
  // The caller gets its own copy, which a later ApplyRow does not alter.
  return VariantCopy(&value, staticValue_.get());
}

std::string CDBExchangeDataItem::SourceText() {
  CReadLock lock(AddressSpaceTreeLock());
  return row_.ItemText(NameLocked());
}

HRESULT CDBExchangeDataItem::GetStaticValue(VARIANT* value) {
  if (value == nullptr) return E_POINTER;
  return GetStaticValue(*value);
}

HRESULT CDBExchangeDataItem::GetValueProvider(ComPtr<IOPCValueProvider>& provider) {
  provider = nullptr;
  ComPtr<IOPCSimulationSignal> signal;
  {
    // The lock covers only the copying of the link; the local reference keeps the signal alive
    // after the lock is released, even if ApplyRow replaces the links.
    CReadLock lock(AddressSpaceTreeLock());
    signal = links_.simulationSignal;
  }
  if (!signal) return S_FALSE;
  provider = ComPtr<IOPCValueProvider>(signal.Get());
  return S_OK;
}

HRESULT CDBExchangeDataItem::GetScaling(ComPtr<IOPCConversion>& scaling) {
  scaling = nullptr;
  CReadLock lock(AddressSpaceTreeLock());
  // A row whose static text did not convert has no staticValue_, so it is scaled like a device
  // item if it has a conversion.
  if (!row_.Values().UseConversion || !links_.conversion || staticValue_) return S_FALSE;
  scaling = links_.conversion;
  return S_OK;
}

HRESULT CDBExchangeDataItem::GetPropertyText(DWORD, std::string&) { return E_NOTIMPL; }

// The port setting items, their values and the provider that reads them from the port node.
#include "server/serial/SerialPortItems.h"

#include "interfaces/OpcDa.h"
#include "platform/time/Time.h"
#include "server/config/COPCMemoryBranch.h"
#include "server/config/DBExchangeBranches.h"

namespace {

// Publishes a port node's serial settings as read-only items, all driven by one table.
// AddSerialPortSettingItems hangs a leaf per table entry under a port; when asked for a provider,
// the leaf climbs to its port node and binds a new provider to it. Each read then takes the value
// from the node's row at that moment, so nothing is cached in the leaf or the provider.
constexpr WORD kQualityGood = 192;

// Each type here must match the variant that SerialPortSettingValue makes for the same setting,
// since the leaf announces it as its canonical type.
const std::array<SerialPortSettingItem, 8> kItems{{
    {SerialPortSetting::FileName, "FileName", VT_BSTR},
    {SerialPortSetting::BaudRate, "BaudRate", VT_I4},
    {SerialPortSetting::ByteSize, "ByteSize", VT_I2},
    {SerialPortSetting::OutxCtsFlow, "OutxCtsFlow", VT_BOOL},
    {SerialPortSetting::ParityChecking, "ParityChecking", VT_BOOL},
    {SerialPortSetting::ParityScheme, "ParityScheme", VT_I2},
    {SerialPortSetting::RtsControl, "RtsControl", VT_I2},
    {SerialPortSetting::StopBits, "StopBits", VT_I2},
}};

// The nearest port node above node.
ComPtr<CDBExchangePort> PortAbove(COPCMemoryNode* node) {
  // Starts at the parent, so node itself is never the answer. A null parent ends the climb, which
  // is how a node outside any port yields null.
  ComPtr<COPCMemoryNode> current;
  node->GetParent(current);
  while (current) {
    ComPtr<CDBExchangePort> port;
    if (SUCCEEDED(QueryInterfaceAs(current.Get(), IID_CDBExchangePort, port))) return port;
    ComPtr<COPCMemoryNode> parent;
    current->GetParent(parent);
    current = parent;
  }
  return nullptr;
}

}  // namespace

const std::array<SerialPortSettingItem, 8>& SerialPortSettingItems() { return kItems; }

const SerialPortSettingItem* FindSerialPortSettingItem(std::string_view name) {
  for (const SerialPortSettingItem& item : kItems) {
    if (name == item.name) return &item;
  }
  return nullptr;
}

// The file name comes from deviceName, not from the row. A new setting needs a case here as well
// as a table entry, or it reads as an empty variant.
VARIANT SerialPortSettingValue(SerialPortSetting setting, const PortsRow& row,
                               const std::string& deviceName) {
  switch (setting) {
    case SerialPortSetting::FileName:
      return MakeVariantBstr(deviceName);
    case SerialPortSetting::BaudRate:
      return MakeVariantI4(row.BaudRate);
    case SerialPortSetting::ByteSize:
      return MakeVariantI2(row.ByteSize);
    case SerialPortSetting::OutxCtsFlow:
      return MakeVariantBool(row.OutxCtsFlow);
    case SerialPortSetting::ParityChecking:
      return MakeVariantBool(row.ParityChecking);
    case SerialPortSetting::ParityScheme:
      return MakeVariantI2(row.ParityScheme);
    case SerialPortSetting::RtsControl:
      return MakeVariantI2(row.RtsControl);
    case SerialPortSetting::StopBits:
      return MakeVariantI2(row.StopBits);
  }
  return VARIANT{};
}

CSerialPortSettingProvider::CSerialPortSettingProvider(CDBExchangePort* port, SerialPortSetting setting)
    : port_(port), setting_(setting) {}

void* CSerialPortSettingProvider::GetInterface(REFIID iid) {
  if (iid == IID_IOPCValueProvider) return static_cast<IOPCValueProvider*>(this);
  return CUnknown::GetInterface(iid);
}

// The property is checked before the pointers, so an unknown one is reported even with null
// outputs. Nothing is written until all checks have passed. The time stamp is the moment of the
// read, not of the last change to the setting.
HRESULT CSerialPortSettingProvider::Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality,
                                         VARIANT* value) {
  if (propertyId != 0) return kProviderUnknownProperty;
  if (timeStamp == nullptr || quality == nullptr || value == nullptr) return E_POINTER;
  if (!port_) return E_FAIL;
  *value = SerialPortSettingValue(setting_, port_->Row(), port_->SerialDeviceName());
  *quality = kQualityGood;
  *timeStamp = FileTimeNow();
  return S_OK;
}

HRESULT CSerialPortSettingProvider::Write(DWORD propertyId, const VARIANT* /*value*/) {
  return propertyId == 0 ? OPC_E_BADRIGHTS : kProviderUnknownProperty;
}

CSerialPortSettingLeaf::CSerialPortSettingLeaf(const SerialPortSettingItem& item)
    : COPCMemoryLeaf(item.name), setting_(item.setting) {
  SetCanonicalType(item.type);
  SetAccessRights(OPC_READABLE);
}

// The casts matter: with two base classes, each interface may sit at a different address within
// the object.
void* CSerialPortSettingLeaf::GetInterface(REFIID iid) {
  if (iid == IID_CSerialPortSettingLeaf) return static_cast<CSerialPortSettingLeaf*>(this);
  if (iid == IID_IOPCItemValueSource) return static_cast<IOPCItemValueSource*>(this);
  return COPCMemoryLeaf::GetInterface(iid);
}

// S_FALSE still passes SUCCEEDED, so a caller must compare the code itself; value is left
// untouched.
HRESULT CSerialPortSettingLeaf::GetStaticValue(VARIANT* /*value*/) { return S_FALSE; }

// The port is looked up on each call, so the leaf must already hang below a port node.
HRESULT CSerialPortSettingLeaf::GetValueProvider(ComPtr<IOPCValueProvider>& provider) {
  ComPtr<CDBExchangePort> port = PortAbove(this);
  if (!port) return E_FAIL;
  provider = MakeCom<CSerialPortSettingProvider>(port.Get(), setting_);
  return S_OK;
}

HRESULT CSerialPortSettingLeaf::GetScaling(ComPtr<IOPCConversion>& /*scaling*/) { return S_FALSE; }

// Can be repeated: with a BaudRate leaf already present, only the other missing items are added. A
// failure stops the loop and leaves the items added before it in place.
HRESULT AddSerialPortSettingItems(COPCMemoryBranch* port) {
  if (port == nullptr) return E_INVALIDARG;
  for (const SerialPortSettingItem& item : kItems) {
    ComPtr<COPCMemoryLeaf> existing;
    if (SUCCEEDED(port->FindChildLeaf(item.name, existing))) continue;
    ComPtr<CSerialPortSettingLeaf> leaf = MakeCom<CSerialPortSettingLeaf>(item);
    HRESULT hr = port->AddChildLeaf(leaf.Get());
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

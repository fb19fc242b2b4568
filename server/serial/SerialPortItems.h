// The port setting items: eight read-only items under each port node that publish the port's
// serial settings (FileName, BaudRate, ByteSize, OutxCtsFlow, ParityChecking, ParityScheme,
// RtsControl, StopBits), and the value provider that answers them. They never touch the line.
//
// The loader (or whoever builds the port nodes) adds them:
//   AddSerialPortSettingItems(portNode);   // portNode: the CDBExchangePort of a Ports row
// The tag factory then makes a provider tag for each, since the item node names its provider.
#pragma once
#include <array>
#include <string>
#include <string_view>

#include "platform/ole/Variant.h"
#include "server/config/COPCMemoryLeaf.h"
#include "server/config/COPCSimulationSignal.h"
#include "server/config/ConfigTableRows.h"
#include "server/engine/IOPCItemValueSource.h"

class CDBExchangePort;
class COPCMemoryBranch;

enum class SerialPortSetting {
  FileName,
  BaudRate,
  ByteSize,
  OutxCtsFlow,
  ParityChecking,
  ParityScheme,
  RtsControl,
  StopBits
};

struct SerialPortSettingItem {
  SerialPortSetting setting;
  const char* name;
  VARTYPE type;
};

// The eight items in their order, with their names and data types.
const std::array<SerialPortSettingItem, 8>& SerialPortSettingItems();
// The item of that name (exact); null when there is none.
const SerialPortSettingItem* FindSerialPortSettingItem(std::string_view name);
// The value of a setting for a port's row and the platform device name the port node formed.
VARIANT SerialPortSettingValue(SerialPortSetting setting, const PortsRow& row, const std::string& deviceName);

// {2E61B0C4-8A3D-4C7F-9E25-6D14A0B3C901}
inline constexpr IID IID_CSerialPortSettingLeaf =
    MakeGuid(0x2E61B0C4, 0x8A3D, 0x4C7F, {0x9E, 0x25, 0x6D, 0x14, 0xA0, 0xB3, 0xC9, 0x01});

// Reads the named setting of a port node: quality 192 and the current time; property 0 only.
class CSerialPortSettingProvider : public CUnknown, public IOPCValueProvider {
 public:
  CSerialPortSettingProvider(CDBExchangePort* port, SerialPortSetting setting);

  HRESULT Read(DWORD propertyId, FILETIME* timeStamp, WORD* quality, VARIANT* value) override;
  // The items are read-only: OPC_E_BADRIGHTS for the value, kProviderUnknownProperty otherwise.
  HRESULT Write(DWORD propertyId, const VARIANT* value) override;

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  ComPtr<CDBExchangePort> port_;
  const SerialPortSetting setting_;
};

// The item node: readable only, of its setting's type. When its tag is made it binds a provider to
// the port node above it.
class CSerialPortSettingLeaf : public COPCMemoryLeaf, public IOPCItemValueSource {
 public:
  explicit CSerialPortSettingLeaf(const SerialPortSettingItem& item);

  SerialPortSetting Setting() const { return setting_; }

  HRESULT GetStaticValue(VARIANT* value) override;  // S_FALSE: the value is read from the port
  // The provider bound to the nearest port node above the item; E_FAIL when it has none.
  HRESULT GetValueProvider(ComPtr<IOPCValueProvider>& provider) override;
  HRESULT GetScaling(ComPtr<IOPCConversion>& scaling) override;  // S_FALSE

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  const SerialPortSetting setting_;
};

// Adds the eight items to a port branch; an item of the same name that is already there is kept.
// E_INVALIDARG for a null branch; the first failing addition's error otherwise.
HRESULT AddSerialPortSettingItems(COPCMemoryBranch* port);

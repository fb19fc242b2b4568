// The branches that the "DBExchange" loader makes from configuration rows: template root folders,
// folders, ports and devices, each tagged with its table and key and keeping its row's settings.
#pragma once
#include <optional>
#include <string>

#include "server/config/COPCClassBranch.h"
#include "server/config/ConfigTableRows.h"
#include "server/config/ConfigTables.h"
#include "server/config/LineHealthCounters.h"

// Branch classes answered by IOPCClassBranch::GetBranchClass.
// {C41E7A10-52D3-4B8E-A6F1-0D92E35B7A10}
inline constexpr CLSID CLSID_DBExchangeFolder =
    MakeGuid(0xC41E7A10, 0x52D3, 0x4B8E, {0xA6, 0xF1, 0x0D, 0x92, 0xE3, 0x5B, 0x7A, 0x10});
// {C41E7A10-52D3-4B8E-A6F1-0D92E35B7A11}
inline constexpr CLSID CLSID_DBExchangePort =
    MakeGuid(0xC41E7A10, 0x52D3, 0x4B8E, {0xA6, 0xF1, 0x0D, 0x92, 0xE3, 0x5B, 0x7A, 0x11});
// {C41E7A10-52D3-4B8E-A6F1-0D92E35B7A12}
inline constexpr CLSID CLSID_DBExchangeDevice =
    MakeGuid(0xC41E7A10, 0x52D3, 0x4B8E, {0xA6, 0xF1, 0x0D, 0x92, 0xE3, 0x5B, 0x7A, 0x12});

// {C41E7A10-52D3-4B8E-A6F1-0D92E35B7A13}
inline constexpr IID IID_CDBExchangeBranch =
    MakeGuid(0xC41E7A10, 0x52D3, 0x4B8E, {0xA6, 0xF1, 0x0D, 0x92, 0xE3, 0x5B, 0x7A, 0x13});
// {C41E7A10-52D3-4B8E-A6F1-0D92E35B7A14}
inline constexpr IID IID_CDBExchangePort =
    MakeGuid(0xC41E7A10, 0x52D3, 0x4B8E, {0xA6, 0xF1, 0x0D, 0x92, 0xE3, 0x5B, 0x7A, 0x14});
// {C41E7A10-52D3-4B8E-A6F1-0D92E35B7A15}
inline constexpr IID IID_CDBExchangeDevice =
    MakeGuid(0xC41E7A10, 0x52D3, 0x4B8E, {0xA6, 0xF1, 0x0D, 0x92, 0xE3, 0x5B, 0x7A, 0x15});

// Settings are read and written under the tree lock, like every other node field.
class CDBExchangeBranch : public COPCClassBranch {
 public:
  CDBExchangeBranch(std::string name, ConfigTable table, const CLSID& branchClass = CLSID_DBExchangeFolder);

  // The table whose row made the node, so that a later load finds it again.
  ConfigTable Table() const { return table_; }
  LONG Key();
  void SetKey(LONG key);
  bool NodeFlag();
  void SetNodeFlag(bool flag);
  // Stored with a Template2 attachment; none otherwise.
  std::optional<WORD> Template2Parameter();
  void SetTemplate2Parameter(std::optional<WORD> parameter);

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  const ConfigTable table_;
  LONG key_ = 0;
  bool nodeFlag_ = false;
  std::optional<WORD> template2Parameter_;
};

class CDBExchangePort : public CDBExchangeBranch {
 public:
  explicit CDBExchangePort(std::string name)
      : CDBExchangeBranch(std::move(name), ConfigTable::Ports, CLSID_DBExchangePort) {}

  // The serial settings (columns 5-13) and the platform device name made from column 6.
  void ApplyRow(const PortsRow& row);
  PortsRow Row();
  // "COM2:" for "Line COM2" (see SerialDeviceNameFromText).
  std::string SerialDeviceName();
  // The line's traffic figures, counted by the driver (no tree lock needed).
  LineHealthCounters& Health() { return health_; }

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  PortsRow row_;
  std::string serialDeviceName_;
  LineHealthCounters health_;
};

class CDBExchangeDevice : public CDBExchangeBranch {
 public:
  explicit CDBExchangeDevice(std::string name)
      : CDBExchangeBranch(std::move(name), ConfigTable::Devices, CLSID_DBExchangeDevice) {}

  // The driver settings of the row and the DeviceParameters set it names (null when there is none).
  void ApplyRow(const DevicesRow& row, IUnknown* parameterSet);
  DevicesRow Row();
  // The DeviceModelID of the set the device uses: DeviceParametersID, 0 standing for 2.
  LONG DeviceParametersKey();
  // The device's DeviceParameters set; S_FALSE and null when the row names none that exists.
  HRESULT GetDeviceParameters(ComPtr<IUnknown>& parameterSet);

  static LONG EffectiveParametersKey(LONG deviceParametersId) {
    return deviceParametersId == 0 ? 2 : deviceParametersId;
  }
  // The device's traffic figures, counted by the driver (no tree lock needed).
  LineHealthCounters& Health() { return health_; }

 protected:
  void* GetInterface(REFIID iid) override;

 private:
  DevicesRow row_;
  ComPtr<IUnknown> parameterSet_;
  LineHealthCounters health_;
};

// Device and port parameters of the configuration nodes, and the block limits derived from them.
#include "server/koyo/KoyoDeviceParameters.h"

#include <algorithm>

#include "server/config/ConfigTableRows.h"
#include "server/config/DBExchangeBranches.h"
#include "server/config/DBExchangeDefinitions.h"
#include "server/koyo/KoyoMemoryMap.h"

namespace {

// A stored size is capped, never raised; a negative one plans blocks of one element.
DWORD CappedSize(LONG stored, DWORD cap) {
  // The sign is tested before the cast, because -1 as a DWORD is 4294967295 and would come out as
  // the full cap. PlanBlocks counts the 0 returned here as 1.
  if (stored <= 0) return 0;
  return std::min(static_cast<DWORD>(stored), cap);
}

}  // namespace

// Writes row only when it returns S_OK. S_FALSE passes a FAILED test, so a caller has to compare
// with S_OK before it uses the row.
HRESULT GetDeviceParametersRow(IUnknown* parameterSet, DeviceParametersRow* row) {
  if (row == nullptr) return E_POINTER;
  if (parameterSet == nullptr) return S_FALSE;
  ComPtr<IOPCConfigRowDefinition> definition;
  HRESULT hr = QueryInterfaceAs(parameterSet, IID_IOPCConfigRowDefinition, definition);
  if (FAILED(hr)) return hr;
  auto* set = dynamic_cast<CDeviceParametersSet*>(definition.Get());
  // Answering the interface is not enough: GetRow is called on the concrete class, so the object
  // must be a CDeviceParametersSet and also report the DeviceParameters table.
  if (set == nullptr || definition->Table() != ConfigTable::DeviceParameters) return E_NOINTERFACE;
  *row = set->GetRow();
  return S_OK;
}

// Fills a local copy and assigns it whole at the end. settings is not tested for null, so the
// caller must pass a valid pointer.
void MakeKoyoDeviceSettings(const DevicesRow& row, const DeviceParametersRow* parameterSet,
                            KoyoDeviceSettings* settings) {
  KoyoDeviceSettings made;
  made.Wire.StationAddress = row.StationAddress;
  made.Wire.KoyoCpuType = row.KoyoCpuType;
  made.Wire.Protocol = row.Protocol;
  made.Wire.ReadTimeout = static_cast<DWORD>(row.ReadTimeout);
  made.Wire.WriteTimeout = static_cast<DWORD>(row.WriteTimeout);
  // The result needs no test: the record is a local, and S_FALSE only says that the built-in row
  // stands. CPU type 3 without a set gets 512, 254, 800 and 60 here, still uncapped.
  SelectDeviceModel(row.KoyoCpuType, parameterSet, &made.ModelRecord);
  // Negative values become 0 before the cast, which would otherwise make them huge.
  made.MaxConsecutiveFailures = static_cast<DWORD>(std::max<LONG>(row.MaxConsecutiveFailures, 0));
  made.SuspendTime = static_cast<DWORD>(std::max<LONG>(row.SuspendTime, 0));
  made.BitBlockGap = row.BitBlockGap;
  made.WordBlockGap = row.WordBlockGap;
  *settings = made;
}

HRESULT GetKoyoDeviceSettings(IUnknown* deviceNode, KoyoDeviceSettings* settings) {
  if (settings == nullptr) return E_POINTER;
  if (deviceNode == nullptr) return E_INVALIDARG;
  ComPtr<CDBExchangeDevice> device;
  HRESULT hr = QueryInterfaceAs(deviceNode, IID_CDBExchangeDevice, device);
  if (FAILED(hr)) return hr;
  ComPtr<IUnknown> parameterSet;
  device->GetDeviceParameters(parameterSet);
  DeviceParametersRow setRow;
  hr = GetDeviceParametersRow(parameterSet.Get(), &setRow);
  if (FAILED(hr)) return hr;
  // Without a set hr is S_FALSE and setRow was never filled; passing null keeps it from replacing
  // the built-in sizes.
  MakeKoyoDeviceSettings(device->Row(), hr == S_OK ? &setRow : nullptr, settings);
  return S_OK;
}

HRESULT ReadBlockLimits(const KoyoDeviceSettings& device, DWORD memoryArea, KoyoBlockLimits* limits) {
  if (limits == nullptr) return E_POINTER;
  if (memoryArea >= kKoyoMemoryAreaCount) return E_INVALIDARG;
  const KoyoDeviceModel& model = device.ModelRecord.Model;
  // The caps apply here, not in the model record: a word size of 254 becomes 124, while a bit size
  // of 512 stays below its cap.
  if (IsKoyoWordArea(memoryArea)) {
    *limits = {CappedSize(model.WordReadBlockSize, kMaxWordsPerBlock), device.WordBlockGap, 0};
  } else {
    *limits = {CappedSize(model.BitReadBlockSize, kMaxBitsPerReadBlock), device.BitBlockGap, 0};
  }
  return S_OK;
}

HRESULT WriteBlockLimits(const KoyoDeviceSettings& device, DWORD memoryArea, KoyoBlockLimits* limits) {
  if (limits == nullptr) return E_POINTER;
  if (memoryArea >= kKoyoMemoryAreaCount || memoryArea == 4 || memoryArea == 10) return E_INVALIDARG;
  const KoyoDeviceModel& model = device.ModelRecord.Model;
  // The gap is 0 because a bridged element would be written although no tag supplied a value for
  // it. A bit size of 800 becomes 480 here.
  if (IsKoyoWordArea(memoryArea)) {
    *limits = {CappedSize(model.WordWriteBlockSize, kMaxWordsPerBlock), 0, 0};
  } else {
    *limits = {CappedSize(model.BitWriteBlockSize, kMaxBitsPerWriteBlock), 0, 0};
  }
  return S_OK;
}

HRESULT GetDevicePort(IUnknown* deviceNode, ComPtr<COPCMemoryBranch>& port) {
  // Cleared first, so that port is null after a failure.
  port = nullptr;
  ComPtr<CDBExchangeDevice> device;
  HRESULT hr = QueryInterfaceAs(deviceNode, IID_CDBExchangeDevice, device);
  if (FAILED(hr)) return hr;
  ComPtr<COPCMemoryNode> parent;
  hr = device->GetParent(parent);
  if (FAILED(hr)) return hr;
  ComPtr<CDBExchangePort> portNode;
  if (!parent ||
      FAILED(QueryInterfaceAs(static_cast<IUnknown*>(parent.Get()), IID_CDBExchangePort, portNode))) {
    return E_FAIL;
  }
  port = portNode.Get();
  return S_OK;
}

HRESULT GetKoyoPortConfiguration(IUnknown* portNode, SerialPortConfiguration* configuration) {
  if (configuration == nullptr) return E_POINTER;
  ComPtr<CDBExchangePort> port;
  HRESULT hr = QueryInterfaceAs(portNode, IID_CDBExchangePort, port);
  if (FAILED(hr)) return hr;
  const PortsRow row = port->Row();
  SerialPortConfiguration made;
  // The name comes from the port object, not from the row copied above.
  made.FileName = port->SerialDeviceName();
  made.BaudRate = static_cast<DWORD>(row.BaudRate);
  made.ByteSize = row.ByteSize;
  made.OutxCtsFlow = row.OutxCtsFlow ? TRUE : FALSE;
  made.ParityChecking = row.ParityChecking ? TRUE : FALSE;
  made.ParityScheme = row.ParityScheme;
  made.RtsControl = row.RtsControl;
  made.StopBits = row.StopBits;
  made.PortMode = row.PortMode;
  *configuration = made;
  return S_OK;
}

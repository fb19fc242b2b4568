// What the driver reads of a device node and its port node: the wire parameters, the device model
// record from the device's DeviceParameters set, the gate settings, and the block limits per area.
#pragma once
#include "platform/com/HResult.h"
#include "platform/com/Unknown.h"
#include "server/koyo/KoyoDeviceModels.h"
#include "server/koyo/KoyoItemAddress.h"
#include "server/koyo/KoyoProtocol.h"
#include "server/serial/OpenSerialPort.h"

class COPCMemoryBranch;
struct DeviceParametersRow;
struct DevicesRow;

// The driver's view of one device (a Devices row and the set it names).
struct KoyoDeviceSettings {
  KoyoDeviceParameters Wire;  // StationAddress, KoyoCpuType, Protocol, ReadTimeout, WriteTimeout
  KoyoDeviceModelRecord ModelRecord;
  DWORD MaxConsecutiveFailures = 0;
  DWORD SuspendTime = 0;  // ms
  WORD BitBlockGap = 0;
  WORD WordBlockGap = 0;
};

// What the planner may merge into one block of an area.
struct KoyoBlockLimits {
  DWORD MaximumElements = 0;
  DWORD MaximumGap = 0;
  DWORD Boundary = 0;
};

// The row of a DeviceParameters set object as the configuration store keeps it. S_FALSE when
// parameterSet is null; E_NOINTERFACE when it is not a DeviceParameters set.
HRESULT GetDeviceParametersRow(IUnknown* parameterSet, DeviceParametersRow* row);

// The settings of a Devices row with its DeviceParameters set (null when the device has none).
void MakeKoyoDeviceSettings(const DevicesRow& row, const DeviceParametersRow* parameterSet,
                            KoyoDeviceSettings* settings);
// The same read from a device node of the configuration; E_NOINTERFACE for a node that is no device.
HRESULT GetKoyoDeviceSettings(IUnknown* deviceNode, KoyoDeviceSettings* settings);

// Read limits: word areas (3, 6, 8, 10) the word read size capped at 124 and the word gap, the other
// areas up to 12 the bit read size capped at 1024 and the bit gap. E_INVALIDARG above area 12.
HRESULT ReadBlockLimits(const KoyoDeviceSettings& device, DWORD memoryArea, KoyoBlockLimits* limits);
// Write limits, never with a gap: areas 3, 6 and 8 the word write size capped at 124, the other bit
// areas the bit write size capped at 480. E_INVALIDARG for special relays and system words (4, 10)
// and above area 12.
HRESULT WriteBlockLimits(const KoyoDeviceSettings& device, DWORD memoryArea, KoyoBlockLimits* limits);

// The port node above a device node. E_FAIL when the device hangs under no port.
HRESULT GetDevicePort(IUnknown* deviceNode, ComPtr<COPCMemoryBranch>& port);
// The serial settings of a port node (its Ports row and the platform name made from it).
HRESULT GetKoyoPortConfiguration(IUnknown* portNode, SerialPortConfiguration* configuration);

// What the value conversions need of the device.
inline KoyoValueDevice KoyoValueDeviceOf(const KoyoDeviceSettings& device) {
  return {device.Wire, device.ModelRecord.WordSwap, device.ModelRecord.BitReverse};
}

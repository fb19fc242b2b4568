// The driver's operation interfaces that tags call: the range registry (one add method per memory
// area) and the area reads and writes of the latest execution (CKoyoReadOperation and
// CKoyoWriteOperation implement them and answer their IIDs through QueryInterface).
#pragma once
#include <vector>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/com/Unknown.h"

class CDBExchangeDevice;

// {7D3A4C20-6B1E-4F52-9A8D-3E5C0B1F2A01}
inline constexpr IID IID_IKoyoRangeRegistry =
    MakeGuid(0x7D3A4C20, 0x6B1E, 0x4F52, {0x9A, 0x8D, 0x3E, 0x5C, 0x0B, 0x1F, 0x2A, 0x01});
// {7D3A4C20-6B1E-4F52-9A8D-3E5C0B1F2A02}
inline constexpr IID IID_IKoyoReadOperation =
    MakeGuid(0x7D3A4C20, 0x6B1E, 0x4F52, {0x9A, 0x8D, 0x3E, 0x5C, 0x0B, 0x1F, 0x2A, 0x02});
// {7D3A4C20-6B1E-4F52-9A8D-3E5C0B1F2A03}
inline constexpr IID IID_IKoyoWriteOperation =
    MakeGuid(0x7D3A4C20, 0x6B1E, 0x4F52, {0x9A, 0x8D, 0x3E, 0x5C, 0x0B, 0x1F, 0x2A, 0x03});

// Each method adds the elements [elementAddress, elementAddress + elementCount) of its memory area
// of device to the operation's range registry and answers S_OK. Elements are bits in the bit areas,
// 16-bit words in the word areas, and 8-bit registers in the data registers of CPU types 9 and 10
// (KoyoItemAddress.h). The device node is the registry's key; it is not counted.
struct IKoyoRangeRegistry : virtual IUnknown {
  virtual HRESULT AddInputs(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddOutputs(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddControlRelays(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddSpecialRelays(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddStages(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddTimerStatus(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddCounterStatus(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddRemoteInputs(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddRemoteOutputs(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddDataWords(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddSystemWords(CDBExchangeDevice* device, WORD elementAddress, WORD elementCount) = 0;
  virtual HRESULT AddTimerCurrentValues(CDBExchangeDevice* device, WORD elementAddress,
                                        WORD elementCount) = 0;
  virtual HRESULT AddCounterCurrentValues(CDBExchangeDevice* device, WORD elementAddress,
                                          WORD elementCount) = 0;
};

// The read operation's side: the words or bits of a range, taken from the blocks of its latest
// execution. The free functions of KoyoWordArea.h and KoyoBitArea.h do the work over a device's
// block results; an implementation finds the device's results and calls them.
struct IKoyoReadOperation : IKoyoRangeRegistry {
  // words receives KoyoAreaValueCount(cpu type, area, elementCount) 16-bit values; time is the
  // latest block time of the range and quality the lowest block quality (192 or 24). E_FAIL when
  // a part of the range lies in no block or a block's reply has not the expected form.
  virtual HRESULT ReadWordArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress,
                               WORD elementCount, FILETIME* time, WORD* quality,
                               std::vector<WORD>& words) = 0;
  // bits receives elementCount values 0 or 1; the rest as ReadWordArea.
  virtual HRESULT ReadBitArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress,
                              WORD elementCount, FILETIME* time, WORD* quality, std::vector<DWORD>& bits) = 0;
};

// The write operation's side: places data into the planned write blocks before they run.
struct IKoyoWriteOperation : IKoyoRangeRegistry {
  // words holds KoyoAreaValueCount(cpu type, area, elementCount) values. E_FAIL when a part of the
  // range lies in no planned block (nothing is placed then).
  virtual HRESULT WriteWordArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress,
                                WORD elementCount, const std::vector<WORD>& words) = 0;
  // bits holds elementCount values; non-zero sets the bit.
  virtual HRESULT WriteBitArea(CDBExchangeDevice* device, DWORD memoryArea, WORD elementAddress,
                               WORD elementCount, const std::vector<DWORD>& bits) = 0;
};

// Block-level reads and writes of N elements of one memory area of one station over a serial port.
#pragma once
#include <vector>

#include "platform/com/HResult.h"
#include "server/koyo/KoyoProtocol.h"
#include "server/serial/ISerialPort.h"

// Number of values a read of the block delivers: ElementCount, except DirectNET reads of the data
// registers (area 3) of CPU types 9 and 10, which deliver one word per register pair.
WORD KoyoBlockValueCount(const KoyoDeviceParameters& device, const KoyoBlockRange& block);

// Builds the read request, runs it with the port lock held and decodes the reply: 16-bit words for
// word areas, 0/1 for bit areas. Returns the builder's error for a bad block, E_FAIL when the
// exchange fails (errorCode as Transact sets it) or the reply has not the expected form.
HRESULT KoyoReadBlock(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoBlockRange& block,
                      std::vector<DWORD>* values, DWORD* errorCode);

// Writes ElementCount values (words, or 0/1 bits; bit writes change only the named bits). E_INVALIDARG
// when the number of values differs from ElementCount or a value does not fit.
HRESULT KoyoWriteBlock(ISerialPort& port, const KoyoDeviceParameters& device, const KoyoBlockRange& block,
                       const std::vector<DWORD>& values, DWORD* errorCode);

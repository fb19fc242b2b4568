// Rules derived from configuration rows: data item access rights, canonical type and word count,
// and the serial device name of a port.
#pragma once
#include <string>
#include <string_view>

#include "platform/com/HResult.h"
#include "platform/com/Types.h"
#include "platform/ole/Variant.h"
#include "server/config/ConfigTableRows.h"

// Access-right bits of an item (the values of OPC_READABLE and OPC_WRITEABLE).
constexpr DWORD kAccessReadable = 1;
constexpr DWORD kAccessWritable = 2;

// Access rights from MemoryArea and BitField, then ReadOnlyCode 1 makes the item read-only, then
// UseStaticValue makes it read and write.
DWORD DataItemAccessRights(const DataItemsRow& row);

// The type of the data exchanged with the device for a DataFormat code (VT_BOOL, VT_I2, VT_I4,
// VT_UI2, VT_UI4, VT_R4, VT_BSTR). E_FAIL for a code outside the table.
HRESULT DataFormatDeviceType(LONG dataFormat, VARTYPE& type);

// The item's canonical type: the device type with VT_ARRAY added for arrays; with UseConversion and
// a conversion attached (conversionAttached), VT_R8 instead of the device type (an array stays an
// array: VT_ARRAY | VT_R8). E_FAIL for a DataFormat outside the table.
HRESULT DataItemCanonicalType(const DataItemsRow& row, bool conversionAttached, VARTYPE& type);

// PLC words one element takes (word areas 3, 6, 8, 10) or elements (bit areas, format 1 only),
// times ArrayLength for arrays. E_FAIL for a format the area does not allow, an array length below
// 1, or a count past 2^31-1.
HRESULT DataItemWordCount(const DataItemsRow& row, LONG& count);

// The platform device name from Ports SerialDeviceName: the text from its last capital C (the whole
// text when it has none; at most the first 51 characters are scanned), with a colon appended when
// the text does not end with one. "Line COM2" -> "COM2:", "COM1:" -> "COM1:".
std::string SerialDeviceNameFromText(std::string_view text);

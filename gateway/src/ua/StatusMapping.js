// What a DA quality word or a per-item HRESULT becomes as an OPC UA StatusCode.
"use strict";

const { StatusCode, StatusCodes } = require("node-opcua-status-code");
const { hresult } = require("../bus/ComBus");

const QUALITY_MASK = 0xc0;
const SUBSTATUS_MASK = 0xfc;
const LIMIT_MASK = 0x03;

// Quality (without the limit bits) -> StatusCode. Substatuses the table does not name fall back to
// the plain code of their class.
const QUALITY = new Map([
  [0x00, StatusCodes.Bad],
  [0x04, StatusCodes.BadConfigurationError],
  [0x08, StatusCodes.BadNotConnected],
  [0x0c, StatusCodes.BadDeviceFailure],
  [0x10, StatusCodes.BadSensorFailure],
  // The server still hands over the value it last read; UA has a code for exactly that.
  [0x14, StatusCodes.UncertainNoCommunicationLastUsableValue],
  [0x18, StatusCodes.BadNoCommunication],
  [0x1c, StatusCodes.BadOutOfService],
  [0x20, StatusCodes.BadWaitingForInitialData],
  [0x40, StatusCodes.Uncertain],
  [0x44, StatusCodes.UncertainLastUsableValue],
  [0x50, StatusCodes.UncertainSensorNotAccurate],
  [0x54, StatusCodes.UncertainEngineeringUnitsExceeded],
  [0x58, StatusCodes.UncertainSubNormal],
  [0xc0, StatusCodes.Good],
  [0xd8, StatusCodes.GoodLocalOverride],
]);

const LIMIT_BITS = ["", "LimitLow", "LimitHigh", "LimitConstant"];

function qualityToStatusCode(quality) {
  const substatus = quality & SUBSTATUS_MASK;
  let code = QUALITY.get(substatus);
  if (code === undefined) {
    const kind = substatus & QUALITY_MASK;
    code = kind === 0xc0 ? StatusCodes.Good : kind === 0x40 ? StatusCodes.Uncertain : StatusCodes.Bad;
  }
  const limit = quality & LIMIT_MASK;
  if (limit === 0) return code;
  return StatusCode.makeStatusCode(code, `InfoTypeDataValue | ${LIMIT_BITS[limit]}`);
}

const OPC_E_INVALIDHANDLE = 0xc0040001;
const OPC_E_BADTYPE = 0xc0040004;
const OPC_E_BADRIGHTS = 0xc0040006;
const OPC_E_UNKNOWNITEMID = 0xc0040007;
const OPC_E_INVALIDITEMID = 0xc0040008;
const OPC_E_RANGE = 0xc004000b;
const DISP_E_TYPEMISMATCH = 0x80020005;
const DISP_E_OVERFLOW = 0x8002000a;
const E_INVALIDARG = 0x80070057;
const E_OUTOFMEMORY = 0x8007000e;

// Item errors common to reads and writes.
const ITEM_ERROR = new Map([
  [OPC_E_BADTYPE, StatusCodes.BadTypeMismatch],
  [DISP_E_TYPEMISMATCH, StatusCodes.BadTypeMismatch],
  [OPC_E_RANGE, StatusCodes.BadOutOfRange],
  [DISP_E_OVERFLOW, StatusCodes.BadOutOfRange],
  [OPC_E_UNKNOWNITEMID, StatusCodes.BadNodeIdUnknown],
  [OPC_E_INVALIDITEMID, StatusCodes.BadNodeIdInvalid],
  [OPC_E_INVALIDHANDLE, StatusCodes.BadNodeIdUnknown],
  [E_INVALIDARG, StatusCodes.BadInvalidArgument],
  [E_OUTOFMEMORY, StatusCodes.BadOutOfMemory],
]);

// A per-item write result. Any failure the table does not name came from the device side.
function writeErrorToStatusCode(error) {
  const hr = hresult(error);
  if ((hr & 0x80000000) === 0) return StatusCodes.Good;
  if (hr === OPC_E_BADRIGHTS) return StatusCodes.BadNotWritable;
  return ITEM_ERROR.get(hr) || StatusCodes.BadCommunicationError;
}

// A per-item read or data-change error.
function readErrorToStatusCode(error) {
  const hr = hresult(error);
  if ((hr & 0x80000000) === 0) return StatusCodes.Good;
  if (hr === OPC_E_BADRIGHTS) return StatusCodes.BadNotReadable;
  return ITEM_ERROR.get(hr) || StatusCodes.Bad;
}

// The StatusCode of one item state: its error when it failed, else its quality.
function itemStatus(state) {
  const failed = (hresult(state.error) & 0x80000000) !== 0;
  return failed ? readErrorToStatusCode(state.error) : qualityToStatusCode(state.quality);
}

module.exports = { qualityToStatusCode, writeErrorToStatusCode, readErrorToStatusCode, itemStatus };

// Item VARTYPEs as OPC UA data types, and UA values as VARIANTs for writes.
"use strict";

const { DataType, Variant, VariantArrayType } = require("node-opcua-variant");
const { VT } = require("../bus/Variant");

// Canonical VARTYPE (without VT_ARRAY) -> UA DataType.
const UA_TYPE = new Map([
  [VT.BOOL, DataType.Boolean],
  [VT.I1, DataType.SByte],
  [VT.UI1, DataType.Byte],
  [VT.I2, DataType.Int16],
  [VT.UI2, DataType.UInt16],
  [VT.I4, DataType.Int32],
  [VT.INT, DataType.Int32],
  [VT.ERROR, DataType.Int32],
  [VT.UI4, DataType.UInt32],
  [VT.UINT, DataType.UInt32],
  [VT.I8, DataType.Int64],
  [VT.UI8, DataType.UInt64],
  [VT.R4, DataType.Float],
  [VT.R8, DataType.Double],
  [VT.CY, DataType.Double],
  [VT.DATE, DataType.DateTime],
  [VT.BSTR, DataType.String],
]);

// UA DataType -> the VARTYPE a written value travels in (the server converts it to the item's own).
const WRITE_VT = new Map([
  [DataType.Boolean, VT.BOOL],
  [DataType.SByte, VT.I1],
  [DataType.Byte, VT.UI1],
  [DataType.Int16, VT.I2],
  [DataType.UInt16, VT.UI2],
  [DataType.Int32, VT.I4],
  [DataType.UInt32, VT.UI4],
  [DataType.Int64, VT.I8],
  [DataType.UInt64, VT.UI8],
  [DataType.Float, VT.R4],
  [DataType.Double, VT.R8],
  [DataType.DateTime, VT.DATE],
  [DataType.String, VT.BSTR],
]);

// { dataType, valueRank } of a canonical VARTYPE; anything else is a BaseDataType variant.
function uaTypeOf(canonicalType) {
  const isArray = (canonicalType & VT.ARRAY) !== 0;
  const dataType = UA_TYPE.get(canonicalType & ~VT.ARRAY) ?? DataType.Variant;
  return { dataType, valueRank: isArray ? 1 : -1 };
}

function int64Parts(value) {
  const big = BigInt.asUintN(64, BigInt(value));
  return [Number(big >> 32n), Number(big & 0xffffffffn)];
}

// A UA Variant of an item's value { vt, value } as the item's UA type says; an item of no fixed type
// (BaseDataType) carries each value in the type of its own VARTYPE.
function toUaVariant(canonicalType, state) {
  let { dataType, valueRank } = uaTypeOf(canonicalType);
  if (dataType === DataType.Variant) ({ dataType, valueRank } = uaTypeOf(state.vt));
  if (state.value === null || state.value === undefined) return new Variant({ dataType: DataType.Null });
  const convert = (v) => (dataType === DataType.Int64 || dataType === DataType.UInt64 ? int64Parts(v) : v);
  if (valueRank === 1) {
    return new Variant({ dataType, arrayType: VariantArrayType.Array, value: Array.from(state.value, convert) });
  }
  return new Variant({ dataType, arrayType: VariantArrayType.Scalar, value: convert(state.value) });
}

function int64FromParts(value) {
  return Array.isArray(value) ? (BigInt(value[0] >>> 0) << 32n) | BigInt(value[1] >>> 0) : BigInt(value);
}

// The { vt, value } to write for a UA Variant, or null when the variant has no VARIANT form.
function fromUaVariant(variant) {
  const vt = WRITE_VT.get(variant.dataType);
  if (vt === undefined) return null;
  const convert = (v) => {
    if (vt === VT.I8) return BigInt.asIntN(64, int64FromParts(v));
    if (vt === VT.UI8) return int64FromParts(v);
    return v;
  };
  if (variant.arrayType === VariantArrayType.Array) return { vt: vt | VT.ARRAY, value: Array.from(variant.value, convert) };
  if (variant.arrayType !== VariantArrayType.Scalar) return null;
  return { vt, value: convert(variant.value) };
}

module.exports = { uaTypeOf, toUaVariant, fromUaVariant };

// VARIANT on the bus, (qv): the VARTYPE and then the value in the D-Bus type the contract gives it; FILETIME.
"use strict";

const { Variant } = require("dbus-next");

const VT = {
  EMPTY: 0, NULL: 1, I2: 2, I4: 3, R4: 4, R8: 5, CY: 6, DATE: 7, BSTR: 8, ERROR: 10, BOOL: 11,
  VARIANT: 12, I1: 16, UI1: 17, UI2: 18, UI4: 19, I8: 20, UI8: 21, INT: 22, UINT: 23, ARRAY: 0x2000,
};

// The D-Bus signature of one element of each scalar VARTYPE.
const SIGNATURE = {
  [VT.EMPTY]: "s", [VT.NULL]: "s", [VT.I1]: "n", [VT.I2]: "n", [VT.UI1]: "y", [VT.UI2]: "q",
  [VT.I4]: "i", [VT.INT]: "i", [VT.ERROR]: "i", [VT.UI4]: "u", [VT.UINT]: "u", [VT.I8]: "x",
  [VT.UI8]: "t", [VT.R4]: "d", [VT.R8]: "d", [VT.DATE]: "d", [VT.CY]: "x", [VT.BSTR]: "s",
  [VT.BOOL]: "b", [VT.VARIANT]: "(qv)",
};

// A FILETIME counts 100 ns from 1601; zero means no time at all.
const FILETIME_UNIX_EPOCH = 116444736000000000n;

function filetimeToDate(time) {
  if (!time) return null;
  return new Date(Number((BigInt(time) - FILETIME_UNIX_EPOCH) / 10000n));
}

// OLE dates count days from 1899-12-30; the fraction is the time of day.
const OLE_EPOCH_MS = Date.UTC(1899, 11, 30);
const DAY_MS = 86400000;

function signatureOf(vt) {
  const element = SIGNATURE[vt & ~VT.ARRAY];
  if (element === undefined) throw new RangeError(`VARTYPE ${vt} has no form on the bus`);
  return vt & VT.ARRAY ? "a" + element : element;
}

function scalarFromBus(vt, value) {
  switch (vt) {
    case VT.EMPTY:
    case VT.NULL:
      return null;
    case VT.DATE:
      return new Date(OLE_EPOCH_MS + value * DAY_MS);
    case VT.CY:
      return Number(value) / 10000;
    case VT.VARIANT:
      return fromBus(value).value;
    default:
      return value;
  }
}

function scalarToBus(vt, value) {
  switch (vt) {
    case VT.EMPTY:
    case VT.NULL:
      return "";
    case VT.DATE:
      return (value.getTime() - OLE_EPOCH_MS) / DAY_MS;
    case VT.CY:
      return BigInt(Math.round(Number(value) * 10000));
    case VT.I8:
    case VT.UI8:
      return BigInt(value);
    default:
      return value;
  }
}

// { vt, value } from a (qv) as dbus-next hands it over: [vt, Variant]. 64-bit integers stay BigInt.
function fromBus(pair) {
  const vt = Number(pair[0]);
  const raw = pair[1] instanceof Variant ? pair[1].value : pair[1];
  if (vt & VT.ARRAY) {
    const element = vt & ~VT.ARRAY;
    return { vt, value: Array.from(raw, (item) => scalarFromBus(element, item)) };
  }
  return { vt, value: scalarFromBus(vt, raw) };
}

// The (qv) of value as VARTYPE vt.
function toBus(vt, value) {
  const signature = signatureOf(vt);
  if (vt & VT.ARRAY) {
    const element = vt & ~VT.ARRAY;
    return [vt, new Variant(signature, Array.from(value, (item) => scalarToBus(element, item)))];
  }
  return [vt, new Variant(signature, scalarToBus(vt, value))];
}

module.exports = { VT, fromBus, toBus, signatureOf, filetimeToDate };

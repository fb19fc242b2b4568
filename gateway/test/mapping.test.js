// The translations between the DA side and the UA side: qualities, item errors, values and types.
"use strict";

const assert = require("node:assert/strict");
const { test } = require("node:test");
const { StatusCodes } = require("node-opcua-status-code");
const { DataType, Variant, VariantArrayType } = require("node-opcua-variant");
const { Variant: BusVariant } = require("dbus-next");
const { VT, fromBus, toBus, filetimeToDate } = require("../src/bus/Variant");
const { uaTypeOf, toUaVariant, fromUaVariant } = require("../src/ua/DataTypes");
const { qualityToStatusCode, writeErrorToStatusCode, itemStatus } = require("../src/ua/StatusMapping");

test("an OPC quality word becomes the UA status code of its class and substatus", () => {
  const cases = [
    // quality, status code, UA limit bits
    [0xc0, StatusCodes.Good, 0],
    [0xd8, StatusCodes.GoodLocalOverride, 0],
    [0x40, StatusCodes.Uncertain, 0],
    [0x44, StatusCodes.UncertainLastUsableValue, 0],
    [0x54, StatusCodes.UncertainEngineeringUnitsExceeded, 0],
    [0x58, StatusCodes.UncertainSubNormal, 0],
    [0x00, StatusCodes.Bad, 0],
    [0x04, StatusCodes.BadConfigurationError, 0],
    [0x08, StatusCodes.BadNotConnected, 0],
    [0x0c, StatusCodes.BadDeviceFailure, 0],
    [0x14, StatusCodes.UncertainNoCommunicationLastUsableValue, 0],
    [0x18, StatusCodes.BadNoCommunication, 0],
    [0x1c, StatusCodes.BadOutOfService, 0],
    // A substatus the table does not name keeps its class.
    [0x6c, StatusCodes.Uncertain, 0],
    [0x28, StatusCodes.Bad, 0],
    [0xc4, StatusCodes.Good, 0],
    // The limit bits travel as the UA limit bits of a data value (low 0x100, high 0x200, constant 0x300).
    [0xc1, StatusCodes.Good, 0x100],
    [0x56, StatusCodes.UncertainEngineeringUnitsExceeded, 0x200],
    [0x1b, StatusCodes.BadNoCommunication, 0x300],
  ];
  for (const [quality, code, limit] of cases) {
    const expected = limit === 0 ? code.value : (code.value | 0x400 | limit) >>> 0;
    assert.equal(qualityToStatusCode(quality).value, expected, `quality 0x${quality.toString(16)}`);
  }
});

test("a failed item error wins over the quality of its entry", () => {
  const cases = [
    [{ error: 0, quality: 0xc0 }, "Good"],
    [{ error: 1, quality: 0x18 }, "BadNoCommunication"],
    [{ error: 0xc0040006 | 0, quality: 0 }, "BadNotReadable"],
    [{ error: 0xc0040007 | 0, quality: 0xc0 }, "BadNodeIdUnknown"],
    [{ error: 0x80004005 | 0, quality: 0xc0 }, "Bad"],
  ];
  for (const [state, name] of cases) assert.equal(itemStatus(state).name, name, JSON.stringify(state));
});

test("a write's per-item HRESULT becomes a UA status code", () => {
  const cases = [
    [0x00000000, StatusCodes.Good],
    [0x00000001, StatusCodes.Good],
    [0xc0040006, StatusCodes.BadNotWritable], // OPC_E_BADRIGHTS
    [0xc0040004, StatusCodes.BadTypeMismatch], // OPC_E_BADTYPE
    [0x80020005, StatusCodes.BadTypeMismatch], // DISP_E_TYPEMISMATCH
    [0xc004000b, StatusCodes.BadOutOfRange], // OPC_E_RANGE
    [0x8002000a, StatusCodes.BadOutOfRange], // DISP_E_OVERFLOW
    [0xc0040007, StatusCodes.BadNodeIdUnknown], // OPC_E_UNKNOWNITEMID
    [0x80004005, StatusCodes.BadCommunicationError], // E_FAIL from the device
    [0x800705b4, StatusCodes.BadCommunicationError], // a time-out
  ];
  for (const [hr, code] of cases) {
    // HRESULTs come off the bus signed.
    assert.equal(writeErrorToStatusCode(hr | 0).name, code.name, `0x${hr.toString(16)}`);
  }
});

test("VARIANTs cross the bus in the D-Bus type of their VARTYPE and come back equal", () => {
  const cases = [
    [VT.BOOL, true, "b"],
    [VT.I1, -5, "n"],
    [VT.UI1, 200, "y"],
    [VT.I2, -30000, "n"],
    [VT.UI2, 65000, "q"],
    [VT.I4, -70000, "i"],
    [VT.UI4, 4000000000, "u"],
    [VT.I8, -(2n ** 40n), "x"],
    [VT.UI8, 2n ** 63n, "t"],
    [VT.R4, 12.5, "d"],
    [VT.R8, -1e300, "d"],
    [VT.CY, 12.3456, "x"],
    [VT.BSTR, "Boiler house 1", "s"],
    [VT.DATE, new Date(Date.UTC(2026, 11, 16, 12, 30)), "d"],
    [VT.ARRAY | VT.I2, [10, 20, 30, 40], "an"],
    [VT.ARRAY | VT.R4, [], "ad"],
  ];
  for (const [vt, value, signature] of cases) {
    const [busVt, variant] = toBus(vt, value);
    assert.equal(busVt, vt);
    assert.equal(variant.signature, signature, `VARTYPE ${vt}`);
    assert.deepEqual(fromBus([busVt, new BusVariant(variant.signature, variant.value)]), { vt, value }, `VARTYPE ${vt}`);
  }
  assert.deepEqual(fromBus([VT.EMPTY, new BusVariant("s", "")]), { vt: VT.EMPTY, value: null });
  assert.throws(() => toBus(0x4000, 1), /no form on the bus/);
});

test("canonical types become UA data types, arrays as arrays, unknown ones as variants", () => {
  const cases = [
    [VT.BOOL, DataType.Boolean, -1],
    [VT.UI2, DataType.UInt16, -1],
    [VT.I4, DataType.Int32, -1],
    [VT.R4, DataType.Float, -1],
    [VT.BSTR, DataType.String, -1],
    [VT.DATE, DataType.DateTime, -1],
    [VT.ARRAY | VT.I2, DataType.Int16, 1],
    [VT.EMPTY, DataType.Variant, -1],
    [VT.ARRAY | VT.VARIANT, DataType.Variant, 1],
  ];
  for (const [vt, dataType, valueRank] of cases) assert.deepEqual(uaTypeOf(vt), { dataType, valueRank }, `VARTYPE ${vt}`);
});

test("UA values written go out as VARIANTs of their own type; values read come in as the item's", () => {
  const writes = [
    [new Variant({ dataType: DataType.Float, value: 17.5 }), { vt: VT.R4, value: 17.5 }],
    [new Variant({ dataType: DataType.Boolean, value: true }), { vt: VT.BOOL, value: true }],
    [new Variant({ dataType: DataType.String, value: "hello" }), { vt: VT.BSTR, value: "hello" }],
    [new Variant({ dataType: DataType.Int64, arrayType: VariantArrayType.Scalar, value: [0xffffffff, 0xfffffffe] }), { vt: VT.I8, value: -2n }],
    [new Variant({ dataType: DataType.UInt16, arrayType: VariantArrayType.Array, value: [1, 2] }), { vt: VT.ARRAY | VT.UI2, value: [1, 2] }],
  ];
  for (const [variant, expected] of writes) {
    const got = fromUaVariant(variant);
    assert.deepEqual({ vt: got.vt, value: Array.isArray(got.value) ? [...got.value] : got.value }, expected);
  }
  assert.equal(fromUaVariant(new Variant({ dataType: DataType.LocalizedText, value: { text: "x" } })), null);

  const read = toUaVariant(VT.ARRAY | VT.I2, { value: [1, 2, 3] });
  assert.equal(read.dataType, DataType.Int16);
  assert.equal(read.arrayType, VariantArrayType.Array);
  assert.deepEqual([...read.value], [1, 2, 3]);
  assert.equal(toUaVariant(VT.R4, { value: null }).dataType, DataType.Null);
  // An item of no fixed type: each value in its own type.
  assert.equal(toUaVariant(VT.EMPTY, { vt: VT.BSTR, value: "text" }).dataType, DataType.String);
  assert.equal(toUaVariant(VT.EMPTY, { vt: VT.ARRAY | VT.R8, value: [1.5] }).arrayType, VariantArrayType.Array);
  assert.deepEqual(toUaVariant(VT.UI8, { value: 2n ** 32n + 5n }).value, [1, 5]);
});

test("FILETIMEs become dates; zero means no time", () => {
  assert.equal(filetimeToDate(0n), null);
  assert.equal(filetimeToDate(116444736000000000n).getTime(), 0);
  assert.equal(filetimeToDate(133801632000000000n).toISOString(), "2025-01-01T00:00:00.000Z");
});

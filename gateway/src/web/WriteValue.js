// What an operator types for a write, as a VARIANT of the item's own type; a clear error otherwise.
"use strict";

const { VT } = require("../bus/Variant");

const INTEGER_RANGE = new Map([
  [VT.I1, [-128n, 127n]], [VT.UI1, [0n, 255n]], [VT.I2, [-32768n, 32767n]], [VT.UI2, [0n, 65535n]],
  [VT.I4, [-2147483648n, 2147483647n]], [VT.INT, [-2147483648n, 2147483647n]],
  [VT.UI4, [0n, 4294967295n]], [VT.UINT, [0n, 4294967295n]],
  [VT.I8, [-(2n ** 63n), 2n ** 63n - 1n]], [VT.UI8, [0n, 2n ** 64n - 1n]],
]);

class WriteValueError extends Error {}

// { vt, value } for text written to an item of canonical type vt.
function writeValue(vt, text) {
  if (typeof text !== "string") throw new WriteValueError("the value must be text");
  const trimmed = text.trim();
  if (vt === VT.BSTR) return { vt, value: text };
  if (vt === VT.BOOL) {
    if (/^(1|true|on)$/i.test(trimmed)) return { vt, value: true };
    if (/^(0|false|off)$/i.test(trimmed)) return { vt, value: false };
    throw new WriteValueError(`"${text}" is not true or false`);
  }
  const range = INTEGER_RANGE.get(vt);
  if (range) {
    if (!/^[+-]?\d{1,20}$/.test(trimmed)) throw new WriteValueError(`"${text}" is not a whole number`);
    const number = BigInt(trimmed);
    if (number < range[0] || number > range[1]) throw new WriteValueError(`${trimmed} is outside ${range[0]} to ${range[1]}`);
    return { vt, value: vt === VT.I8 || vt === VT.UI8 ? number : Number(number) };
  }
  if (vt === VT.R4 || vt === VT.R8 || vt === VT.CY) {
    const number = trimmed === "" ? NaN : Number(trimmed);
    if (!Number.isFinite(number)) throw new WriteValueError(`"${text}" is not a number`);
    return { vt, value: number };
  }
  throw new WriteValueError("items of this type cannot be written from the page");
}

module.exports = { writeValue, WriteValueError };

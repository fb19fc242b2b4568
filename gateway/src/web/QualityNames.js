// OPC qualities as an operator reads them: "good", "bad: comm failure", with the limit when it is set.
"use strict";

const SUBSTATUS = new Map([
  [0xc0, "good"],
  [0xd8, "good: local override"],
  [0x40, "uncertain"],
  [0x44, "uncertain: last usable"],
  [0x50, "uncertain: sensor cal"],
  [0x54, "uncertain: EGU exceeded"],
  [0x58, "uncertain: sub-normal"],
  [0x00, "bad"],
  [0x04, "bad: config error"],
  [0x08, "bad: not connected"],
  [0x0c, "bad: device failure"],
  [0x10, "bad: sensor failure"],
  [0x14, "bad: last known"],
  [0x18, "bad: comm failure"],
  [0x1c, "bad: out of service"],
]);
const CLASS = new Map([[0xc0, "good"], [0x40, "uncertain"], [0x00, "bad"], [0x80, "bad"]]);
const LIMIT = ["", ", low limited", ", high limited", ", constant"];

// { name, level } with level "good", "uncertain" or "bad" (the page colours by it).
function qualityName(quality) {
  const q = Number(quality) & 0xff;
  const level = CLASS.get(q & 0xc0);
  const name = SUBSTATUS.get(q & 0xfc) ?? level;
  return { name: name + LIMIT[q & 0x03], level };
}

module.exports = { qualityName };

// The UA nodes of the DA address space: built from a browse, brought in line with a later one, and
// reading, writing and taking changes through the link to TessalyRun.
"use strict";

const assert = require("node:assert/strict");
const { after, before, test } = require("node:test");
const { AddressSpace, DataType, DataValue, StatusCodes, Variant, generateAddressSpace, nodesets } = require("node-opcua");
const { NotConnectedError } = require("../src/da/DaLink");
const { VT } = require("../src/bus/Variant");
const { ItemSpace } = require("../src/ua/ItemSpace");

const URI = "urn:test:items";
const OPC_E_RANGE = 0xc004000b | 0;

// What the link would answer, and what it was asked.
class FakeLink {
  constructor() {
    this.writes = [];
    this.connected = true;
  }
  async read(id) {
    if (!this.connected) throw new NotConnectedError();
    return { vt: VT.R4, value: 42.5, quality: 0xc0, time: 133801632000000000n, error: 0, id };
  }
  async write(id, value) {
    if (!this.connected) throw new NotConnectedError();
    this.writes.push([id, value]);
    return value.value > 100 ? OPC_E_RANGE : 0;
  }
}

const leaf = (id, parent) => ({ id, name: id.slice(id.lastIndexOf(".") + 1), parent });
const branch = (id, parent) => ({ id, name: id.slice(id.lastIndexOf(".") + 1), parent });
const item = (canonicalType, rights, euInfo = null) => ({ canonicalType, rights, euType: euInfo ? 1 : 0, euInfo });

let addressSpace;
let items;
let link;
const node = (id) => addressSpace.findNode(`ns=${items.namespaceIndex};s=${id}`);

before(async () => {
  addressSpace = AddressSpace.create();
  await generateAddressSpace(addressSpace, [nodesets.standard]);
  link = new FakeLink();
  items = new ItemSpace(addressSpace, link, URI);
});
after(() => addressSpace.dispose());

test("a browse becomes folders and typed variables; a later browse changes only what changed", () => {
  const first = {
    branches: [branch("A", ""), branch("A.B", "A"), branch("A.x", "A")],
    leaves: [leaf("A.x", "A"), leaf("A.z", "A"), leaf("A.B.y", "A.B"), leaf("A.gone", "A")],
  };
  items.apply(
    first,
    new Map([
      ["A.x", item(VT.BOOL, 3)],
      ["A.z", item(VT.ARRAY | VT.I2, 3)],
      ["A.B.y", item(VT.R4, 1, [0, 100])],
      ["A.gone", { error: 0xc0040007 }],
    ]),
  );
  const cases = [
    // item ID, data type, value rank, access level
    ["A.x", DataType.Boolean, -1, 3],
    ["A.z", DataType.Int16, 1, 3],
    ["A.B.y", DataType.Float, -1, 1],
  ];
  for (const [id, dataType, valueRank, accessLevel] of cases) {
    const variable = node(id);
    assert.ok(variable, id);
    assert.equal(variable.dataType.value, dataType, id);
    assert.equal(variable.valueRank, valueRank, id);
    assert.equal(variable.accessLevel, accessLevel, id);
  }
  assert.deepEqual(node("A.B.y").getChildByName("EURange").readValue().value.value.toJSON(), { low: 0, high: 100 });
  assert.equal(node("A.gone"), null, "an item the server refused got a node");
  assert.equal(node("A.B").nodeClass, 1);
  // The branch that shares its item ID with a leaf is still there, under a NodeId of its own.
  const folderX = node("A").findReferencesAsObject("Organizes", true).find((f) => f.browseName.name === "x");
  assert.ok(folderX, "the branch A.x has no folder");
  assert.notEqual(folderX.nodeId.toString(), node("A.x").nodeId.toString());

  const kept = node("A.x");
  items.apply(
    { branches: [branch("A", ""), branch("A.B", "A"), branch("A.C", "A")], leaves: [leaf("A.x", "A"), leaf("A.B.y", "A.B"), leaf("A.C.w", "A.C")] },
    new Map([
      ["A.x", item(VT.BOOL, 3)],
      ["A.B.y", item(VT.R8, 1, [0, 100])],
      ["A.C.w", item(VT.BSTR, 3)],
    ]),
  );
  assert.equal(node("A.x"), kept, "an unchanged item was made anew (its subscribers would be lost)");
  assert.equal(node("A.B.y").dataType.value, DataType.Double);
  assert.equal(node("A.z"), null);
  assert.equal(node("A.C.w").dataType.value, DataType.String);
  assert.equal(node("A.C").nodeClass, 1);

  items.apply({ branches: [branch("A", "")], leaves: [leaf("A.x", "A")] }, new Map([["A.x", item(VT.BOOL, 3)]]));
  assert.equal(node("A.B"), null);
  assert.equal(node("A.B.y"), null);
  assert.equal(node("A.C"), null);
  assert.equal(node("A.x"), kept);
});

test("data changes, reads and writes go through the link with their UA status codes", async () => {
  items.apply({ branches: [branch("P", "")], leaves: [leaf("P.level", "P")] }, new Map([["P.level", item(VT.R4, 3)]]));
  const variable = node("P.level");

  items.change("P.level", { vt: VT.R4, value: 12.5, quality: 0xc0, time: 133801632000000000n, error: 0 });
  let value = variable.readValue();
  assert.equal(value.statusCode, StatusCodes.Good);
  assert.equal(value.value.value, 12.5);
  assert.equal(value.sourceTimestamp.toISOString(), "2025-01-01T00:00:00.000Z");
  items.change("P.level", { vt: VT.EMPTY, value: null, quality: 0x18, time: 133801632000000000n, error: 0 });
  assert.equal(variable.readValue().statusCode, StatusCodes.BadNoCommunication);

  const read = await variable.readValueAsync(null);
  assert.equal(read.statusCode, StatusCodes.Good);
  assert.equal(read.value.value, 42.5);

  const write = (v) => variable.writeValue(null, new DataValue({ value: new Variant({ dataType: DataType.Float, value: v }) }));
  assert.equal(await write(55), StatusCodes.Good);
  assert.equal(await write(155), StatusCodes.BadOutOfRange);
  assert.deepEqual(link.writes, [["P.level", { vt: VT.R4, value: 55 }], ["P.level", { vt: VT.R4, value: 155 }]]);

  link.connected = false;
  items.markAll(StatusCodes.BadNoCommunication);
  assert.equal(variable.readValue().statusCode, StatusCodes.BadNoCommunication);
  // A read answers the marked value when it is fresh enough, else asks the link, which is not connected.
  const unread = (await variable.readValueAsync(null)).statusCode;
  assert.ok([StatusCodes.BadNoCommunication, StatusCodes.BadServerNotConnected].includes(unread), unread.name);
  assert.equal(await write(1), StatusCodes.BadServerNotConnected);
  link.connected = true;
});

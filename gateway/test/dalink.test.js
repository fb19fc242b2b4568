// The gateway's DA groups: reads batched on the read group, one group per sampling rate, items
// leaving the read group when nobody reads them, and everything back after the server was lost.
"use strict";

const assert = require("node:assert/strict");
const { test } = require("node:test");
const { DaLink, NotConnectedError } = require("../src/da/DaLink");

const E_FAIL = 0x80004005 | 0;
const UNKNOWN = 0xc0040007 | 0;

// Stands in for TessalyRun: groups that record what was done to them.
class FakeGroup {
  constructor(server, name, rate, active, clientGroup) {
    Object.assign(this, { server, name, rate, active, clientGroup, handles: new Map(), advised: false });
  }
  async addItems(items) {
    const answers = new Map();
    for (const item of items.filter((i) => !this.handles.has(i.id))) {
      if (!this.server.items.has(item.id)) {
        answers.set(item.id, { error: UNKNOWN });
        continue;
      }
      this.handles.set(item.id, this.server.nextHandle++);
      answers.set(item.id, { canonicalType: 4, rights: 3 });
    }
    return answers;
  }
  async removeItems(ids) {
    ids.forEach((id) => this.handles.delete(id));
  }
  async read(ids, fromDevice) {
    this.server.reads.push({ ids, fromDevice });
    return ids.map((id) => {
      const scanned = fromDevice || this.server.scanned.has(id);
      return { vt: 4, value: scanned ? this.server.items.get(id) : null, quality: scanned ? 0xc0 : 0, time: 1n, error: scanned ? 0 : E_FAIL };
    });
  }
  async write(ids) {
    return ids.map(() => 0);
  }
  async advise() {
    this.advised = true;
  }
}

class FakeServer {
  constructor() {
    this.items = new Map([["A.x", 1.5], ["A.y", 2.5], ["A.z", 3.5]]);
    this.scanned = new Set(["A.x"]);
    this.reads = [];
    this.groups = [];
    this.nextHandle = 1;
    this.up = true;
  }
  session() {
    const server = this;
    return {
      async open() {
        if (!server.up) throw new Error("org.freedesktop.DBus.Error.ServiceUnknown");
      },
      async close() {},
      async browse() {
        return { branches: [{ id: "A", name: "A", parent: "" }], leaves: [...server.items.keys()].map((id) => ({ id, name: id.slice(2), parent: "A" })) };
      },
      async describe(leaves) {
        return new Map(leaves.map((l) => [l.id, { canonicalType: 4, rights: 3, euType: 0, euInfo: null }]));
      },
      async addGroup(name, rate, active, clientGroup) {
        const group = new FakeGroup(server, name, rate, active, clientGroup);
        server.groups.push(group);
        return group;
      },
      async removeGroup(group) {
        server.groups = server.groups.filter((g) => g !== group);
      },
    };
  }
  group(name) {
    return this.groups.find((g) => g.name === name);
  }
}

async function startLink(server, options = {}) {
  let ownerChanged;
  const bus = { serveObject() {}, async watchServer(callback) { ownerChanged = callback; }, async serverOwner() { return ":1.7"; } };
  const link = new DaLink(bus, { readRate: 1000, readKeepMs: 60000, reconnectMinMs: 10, reconnectMaxMs: 20, createSession: () => server.session(), ...options });
  const connected = new Promise((resolve) => link.once("connected", resolve));
  await link.start();
  await connected;
  return { link, leave: () => ownerChanged("") };
}

test("reads of one turn are one cache read; items not yet scanned are read once from the device", async () => {
  const server = new FakeServer();
  const { link } = await startLink(server);
  const states = await Promise.all(["A.x", "A.y", "A.x", "No.such"].map((id) => link.read(id).catch((e) => e)));
  assert.deepEqual(states.slice(0, 3).map((s) => [s.value, s.error]), [[1.5, 0], [2.5, 0], [1.5, 0]]);
  assert.equal(states[3].error, UNKNOWN);
  assert.deepEqual(server.reads, [
    { ids: ["A.x", "A.y"], fromDevice: false },
    { ids: ["A.y"], fromDevice: true },
  ]);
  const readGroup = server.group("UA reads");
  assert.equal(readGroup.active, true);
  assert.equal(readGroup.rate, 1000);
  assert.deepEqual([...readGroup.handles.keys()], ["A.x", "A.y"]);
  await link.stop();
});

test("monitored items share one advised group per rate; a group goes with its last item", async () => {
  const server = new FakeServer();
  const { link } = await startLink(server);
  const steps = [
    // changes (item, rate, delta), then the groups expected: name -> items
    [[["A.x", 250, 1], ["A.x", 250, 1], ["A.y", 250, 1], ["A.z", 1000, 1]], { "UA 250 ms": ["A.x", "A.y"], "UA 1000 ms": ["A.z"] }],
    [[["A.x", 250, -1]], { "UA 250 ms": ["A.x", "A.y"], "UA 1000 ms": ["A.z"] }],
    [[["A.x", 250, -1], ["A.z", 1000, -1]], { "UA 250 ms": ["A.y"] }],
    // a rate change: the new group before the old one's item leaves
    [[["A.y", 500, 1], ["A.y", 250, -1]], { "UA 500 ms": ["A.y"] }],
  ];
  for (const [changes, expected] of steps) {
    await Promise.all(changes.map(([id, rate, delta]) => link.subscribe(id, rate, delta)));
    const groups = Object.fromEntries(server.groups.filter((g) => g.name.endsWith(" ms")).map((g) => [g.name, [...g.handles.keys()]]));
    assert.deepEqual(groups, expected, JSON.stringify(changes));
    for (const group of server.groups.filter((g) => g.name.endsWith(" ms"))) assert.ok(group.advised && group.active, group.name);
  }
  await link.stop();
});

test("items nobody read within the keep time leave the read group", async () => {
  const server = new FakeServer();
  const { link } = await startLink(server, { readKeepMs: 60000 });
  await Promise.all([link.read("A.x"), link.read("A.y")]);
  const readAt = Date.now();
  await link.sweepReads(readAt + 30000);
  assert.deepEqual([...server.group("UA reads").handles.keys()], ["A.x", "A.y"]);
  await link.read("A.y");
  await link.sweepReads(Date.now() + 60001);
  assert.deepEqual([...server.group("UA reads").handles.keys()], []);
  await link.read("A.x");
  assert.deepEqual([...server.group("UA reads").handles.keys()], ["A.x"]);
  await link.stop();
});

test("a lost server fails reads at once, and its groups come back when it does", async () => {
  const server = new FakeServer();
  const { link, leave } = await startLink(server);
  await link.subscribe("A.x", 250, 1);
  let lost = false;
  link.once("lost", () => (lost = true));
  server.up = false;
  server.groups = [];
  leave();
  assert.equal(lost, true);
  await assert.rejects(link.read("A.x"), NotConnectedError);
  // While it is away the wanted groups change; they are restored as they are wanted then.
  await link.subscribe("A.z", 1000, 1);
  const back = new Promise((resolve) => link.once("connected", resolve));
  server.up = true;
  await back;
  await link.subscribe("A.y", 250, 1);
  const groups = Object.fromEntries(server.groups.map((g) => [g.name, [...g.handles.keys()]]));
  assert.deepEqual(groups, { "UA reads": [], "UA writes": [], "UA 250 ms": ["A.x", "A.y"], "UA 1000 ms": ["A.z"] });
  assert.equal((await link.read("A.x")).value, 1.5);
  await link.stop();
});

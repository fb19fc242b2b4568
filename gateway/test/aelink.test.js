// The gateway's AE subscription: events of its own subscription only, refreshes that end with their
// last batch, and a server that is not there at first or goes away.
"use strict";

const assert = require("node:assert/strict");
const { test } = require("node:test");
const { AeLink, AeNotConnectedError, SINK_PATH } = require("../src/ae/AeLink");

// Stands in for the bus and TessalyRun's event server.
class FakeBus {
  constructor() {
    this.up = false;
    this.opened = 0;
    this.refreshCalls = 0;
  }
  async watchServer(onChange) {
    this.onOwnerChange = onChange;
  }
  async serverOwner() {
    return this.up ? ":1.7" : "";
  }
  serveObject(path, object) {
    assert.equal(path, SINK_PATH);
    this.sink = object;
  }
  session() {
    const bus = this;
    return {
      async open(sinkPath, clientSubscription) {
        if (!bus.up) throw new Error("org.freedesktop.DBus.Error.ServiceUnknown");
        bus.opened += 1;
        bus.clientSubscription = clientSubscription;
      },
      async refresh() {
        bus.refreshCalls += 1;
        if (!bus.up) throw new Error("org.freedesktop.DBus.Error.NoReply");
      },
      async acknowledge() {
        return 0;
      },
      async close() {},
    };
  }
  // TessalyRun calls the sink: OnEvent(subscription, refresh, lastRefresh, records).
  send(subscription, refresh, lastRefresh, count = 0) {
    const record = [3, 7, "A.level", 1n, "m", 4, 0xec000100, 500, "LIMIT_EXCEEDED", "HI", 0xc0, 0, false, 1n, 9, [], ""];
    return this.sink.methods.OnEvent(subscription, refresh, lastRefresh, Array(count).fill(record));
  }
}

function link(bus) {
  return new AeLink(bus, { createSession: () => bus.session(), reconnectMinMs: 10, reconnectMaxMs: 40 });
}

const until = async (check) => {
  for (let i = 0; i < 500 && !check(); i++) await new Promise((resolve) => setTimeout(resolve, 10));
  assert.ok(check());
};

test("events of the gateway's subscription come out decoded; a refresh ends with its last batch", async () => {
  const bus = new FakeBus();
  bus.up = true;
  const ae = link(bus);
  const seen = [];
  ae.on("events", (events, refresh) => seen.push([events.map((e) => `${e.source} ${e.subCondition} ${e.severity}`), refresh]));
  await ae.start();
  try {
    assert.equal(bus.send(bus.clientSubscription, false, false, 1), 0);
    assert.equal(bus.send(bus.clientSubscription + 1, false, false, 1), 0, "another subscription's batch is answered and dropped");
    let done = false;
    const refreshed = ae.refresh().then(() => (done = true));
    await until(() => bus.refreshCalls === 1);
    bus.send(bus.clientSubscription, true, false, 2);
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(done, false, "not before the last batch");
    bus.send(bus.clientSubscription, true, true, 0);
    await refreshed;
    assert.deepEqual(seen, [
      [["A.level HI 500"], false],
      [["A.level HI 500", "A.level HI 500"], true],
      [[], true],
    ]);
  } finally {
    await ae.stop();
  }
});

test("a server away at first is waited for; one that leaves fails the waiting refresh and is subscribed again", async () => {
  const bus = new FakeBus();
  const ae = link(bus);
  let connections = 0;
  ae.on("connected", () => (connections += 1));
  await ae.start();
  try {
    assert.equal(ae.connected, false);
    await assert.rejects(ae.refresh(), AeNotConnectedError);
    bus.up = true;
    await until(() => connections === 1);
    const waiting = ae.refresh();
    await until(() => bus.refreshCalls === 1);
    bus.up = false;
    bus.onOwnerChange("");
    await assert.rejects(waiting, AeNotConnectedError);
    bus.up = true;
    await until(() => connections === 2);
    assert.equal(bus.opened, 2);
  } finally {
    await ae.stop();
  }
});

// The web page's building blocks without a plant: write values, quality names, counter names,
// sessions and the same-origin check.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { EventEmitter } = require("node:events");
const { describe, test } = require("node:test");
const { VT } = require("../src/bus/Variant");
const { loadConfig } = require("../src/Config");
const { AlarmFeed } = require("../src/web/AlarmFeed");
const { COUNTER_NAMES } = require("../src/web/CounterNames");
const { qualityName } = require("../src/web/QualityNames");
const { Sessions } = require("../src/web/Sessions");
const { sameOrigin } = require("../src/web/WebServer");
const { writeValue } = require("../src/web/WriteValue");

describe("text typed for a write", () => {
  test("becomes a value of the item's type, or a clear refusal", () => {
    const cases = [
      // canonical type, typed text, expected value or error pattern
      [VT.BOOL, "true", true],
      [VT.BOOL, "0", false],
      [VT.BOOL, "maybe", /not true or false/],
      [VT.I2, "-32768", -32768],
      [VT.I2, "40000", /outside/],
      [VT.UI2, "-1", /outside/],
      [VT.I4, "1.5", /not a whole number/],
      [VT.I8, "9223372036854775807", 9223372036854775807n],
      [VT.UI8, "18446744073709551616", /outside/],
      [VT.R4, "1e3", 1000],
      [VT.R8, "", /not a number/],
      [VT.R8, "Infinity", /not a number/],
      [VT.BSTR, " two words ", " two words "],
      [VT.DATE, "2026-01-01", /cannot be written/],
      [VT.ARRAY | VT.I2, "1", /cannot be written/],
    ];
    for (const [vt, text, expected] of cases) {
      if (expected instanceof RegExp) assert.throws(() => writeValue(vt, text), expected, `${vt} "${text}"`);
      else assert.deepEqual(writeValue(vt, text), { vt, value: expected }, `${vt} "${text}"`);
    }
  });
});

test("qualities read as their names, limits included", () => {
  const cases = [
    [0xc0, "good", "good"],
    [0xd8, "good: local override", "good"],
    [0x44, "uncertain: last usable", "uncertain"],
    [0x18, "bad: comm failure", "bad"],
    [0x19, "bad: comm failure, low limited", "bad"],
    [0x0c, "bad: device failure", "bad"],
    [0x20, "bad", "bad"], // a substatus of no name keeps its class
    [0x4b, "uncertain, constant", "uncertain"],
  ];
  for (const [quality, name, level] of cases) assert.deepEqual(qualityName(quality), { name, level }, quality.toString(16));
});

test("every counter id from 0x00 to 0xEA has its own name, in the server's numbering", () => {
  const names = [...COUNTER_NAMES.values()];
  assert.equal(new Set(names).size, names.length);
  for (let id = 0; id <= 0xea; id++) assert.ok(COUNTER_NAMES.has(id), `id 0x${id.toString(16)}`);
  const landmarks = [
    [0x0f, "OPCEventServer_IOPCEventServer_CreateAreaBrowser"],
    [0x1c, "OPCEventServer_IOPCShutdown_"],
    [0x2f, "OPCServer_IOPCServer_GetStatus"],
    [0x5a, "OPCGroup_IOPCItemMgt_AddItems"],
    [0x9c, "OPCEnumAccessPath_IEnumString_Clone"],
    [0x9d, "Performance_OPCGroup_IOPCDataCallback_OnDataChange_CPCount"],
    [0xb1, "TagDeviceReads"],
    [0xbe, "BackgroundTags"],
    [0xbf, "COPCServer"],
    [0xd3, "COPCEventSubscription"],
    [0xd4, "COPCServer(Total)"],
    [0xe8, "COPCEventSubscription(Total)"],
  ];
  for (const [id, name] of landmarks) assert.equal(COUNTER_NAMES.get(id), name);
});

describe("page sessions", () => {
  test("a state change needs the session's own CSRF token, and sessions expire", () => {
    let now = 1000;
    const sessions = new Sessions(() => now);
    const a = sessions.create("operator");
    const b = sessions.create("engineer");
    assert.equal(sessions.authorize(a.id, a.session.csrf)?.user, "operator");
    assert.equal(sessions.authorize(a.id, b.session.csrf), null);
    assert.equal(sessions.authorize(a.id, undefined), null);
    assert.equal(sessions.authorize("made-up", a.session.csrf), null);
    assert.equal(sessions.authorize(undefined, a.session.csrf), null);
    now += 9 * 3600 * 1000;
    assert.equal(sessions.find(a.id), null);
  });

  test("only the page's own origin counts as the page", () => {
    const cases = [
      [undefined, "127.0.0.1:8080", true],
      ["http://127.0.0.1:8080", "127.0.0.1:8080", true],
      ["http://evil.example", "127.0.0.1:8080", false],
      ["http://127.0.0.1:8081", "127.0.0.1:8080", false],
      ["null", "127.0.0.1:8080", false],
    ];
    for (const [origin, host, expected] of cases) assert.equal(sameOrigin({ headers: { origin, host } }), expected, String(origin));
  });
});

test("the web address is a setting and an option, checked like the UA one", () => {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), "tessaly-web-")), "ua.json");
  fs.writeFileSync(file, JSON.stringify({ web: "0.0.0.0:8090" }));
  const cases = [
    // overrides, expected web address or error
    [{}, { host: "0.0.0.0", port: 8090 }],
    [{ web: "[::1]:9000" }, { host: "::1", port: 9000 }],
    [{ web: "8080" }, /web "8080" is not HOST:PORT/],
    [{ web: "localhost:0" }, /web "localhost:0" is not HOST:PORT/],
  ];
  for (const [overrides, expected] of cases) {
    if (expected instanceof RegExp) assert.throws(() => loadConfig(file, overrides), expected);
    else assert.deepEqual(loadConfig(file, overrides).web, expected);
  }
  fs.rmSync(path.dirname(file), { recursive: true });
});

describe("the alarm list", () => {
  const ACTIVE = 2;
  const ACKED = 4;
  const TIME = 133000000000000000n;
  // A condition event as the sink decodes it.
  const event = (source, condition, newState, cookie, activeTime = TIME) =>
    ({ eventType: 4, source, condition, subCondition: "HI", newState, severity: 500, message: "m", time: TIME + BigInt(cookie), activeTime, cookie });

  class Events extends EventEmitter {
    constructor() {
      super();
      this.connected = true;
      this.acks = [];
    }
    async acknowledge(...args) {
      this.acks.push(args);
      return 0;
    }
  }

  test("lists what is active or unacknowledged, and acknowledges with the last event's cookie", async () => {
    const events = new Events();
    const feed = new AlarmFeed(events);
    const shown = () => feed.list().map((a) => `${a.source}:${a.active ? "A" : "-"}${a.acked ? "K" : "U"}`).sort();
    events.emit("events", [event("T1", "L", ACTIVE, 1), event("T2", "L", ACTIVE | ACKED, 2), { eventType: 1, source: "T3" }]);
    assert.deepEqual(shown(), ["T1:AU", "T2:AK"]);
    events.emit("events", [event("T1", "L", 0, 3, TIME + 5n), event("T2", "L", ACKED, 4)]);
    assert.deepEqual(shown(), ["T1:-U"], "an inactive acknowledged condition leaves; an unacknowledged one stays");

    assert.equal(await feed.acknowledge("operator", "ok", "T1", "L"), 0);
    assert.deepEqual(events.acks, [["operator", "ok", "T1", "L", TIME + 5n, 3]]);
    assert.equal(await feed.acknowledge("operator", "ok", "T2", "L"), null);
    assert.equal(feed.list()[0].cookie, undefined, "the page never sees the cookie");

    events.emit("lost");
    assert.deepEqual(shown(), []);
  });
});

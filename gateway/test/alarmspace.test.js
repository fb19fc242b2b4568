// The UA conditions of AE condition events: state, limits and severity from each event, the
// acknowledgement as an AckCondition of the last event, and simple and tracking events.
"use strict";

const assert = require("node:assert/strict");
const { after, before, test } = require("node:test");
const { AddressSpace, DataType, SessionContext, UserNameIdentityToken, AnonymousIdentityToken, Variant, LocalizedText, generateAddressSpace, nodesets } = require("node-opcua");
const { Variant: BusVariant } = require("dbus-next");
const { VT } = require("../src/bus/Variant");
const { ItemSpace } = require("../src/ua/ItemSpace");
const { AlarmSpace } = require("../src/ua/AlarmSpace");
const { decodeEvent } = require("../src/ae/EventSink");

const LIMIT = 0xec000100;
const DIGITAL = 0xec000101;
const ENABLED = 1;
const ACTIVE = 2;
const ACKED = 4;
const OPC_S_ALREADYACKED = 0x00040200;
const OPC_E_INVALIDTIME = 0xc0040204 | 0;
const TIME = 133801632000000000n;

// What the AE link would answer, and what it was asked.
class FakeEvents {
  constructor() {
    this.acks = [];
    this.ackAnswer = 0;
    this.refreshes = 0;
  }
  async acknowledge(...args) {
    this.acks.push(args);
    return this.ackAnswer;
  }
  async refresh() {
    this.refreshes += 1;
  }
}

// A record as TessalyRun sends it on the bus, decoded by the gateway's sink.
function record({ source = "A.level", condition = "LIMIT_EXCEEDED", sub = "", state = ENABLED | ACKED, category = LIMIT,
  type = 4, severity = 1, message = "", cookie = 7, activeTime = TIME, attributes = [] }) {
  const busValues = attributes.map((v) => (v === null ? [VT.EMPTY, new BusVariant("s", "")] : [VT.R8, new BusVariant("d", v)]));
  return decodeEvent([0, state, source, TIME + 10n, message, type, category, severity, condition, sub, 0xc0, 0, false, activeTime, cookie, busValues, ""]);
}

let addressSpace;
let items;
let events;
let alarms;

before(async () => {
  addressSpace = AddressSpace.create();
  await generateAddressSpace(addressSpace, [nodesets.standard]);
  items = new ItemSpace(addressSpace, {}, "urn:test:alarms");
  items.apply(
    { branches: [{ id: "A", name: "A", parent: "" }], leaves: ["A.level", "A.pump"].map((id) => ({ id, name: id.slice(2), parent: "A" })) },
    new Map([["A.level", { canonicalType: VT.R8, rights: 1, euType: 0, euInfo: null }], ["A.pump", { canonicalType: VT.BOOL, rights: 1, euType: 0, euInfo: null }]]),
  );
  events = new FakeEvents();
  alarms = new AlarmSpace(addressSpace, items, events);
});
after(() => addressSpace.dispose());

const conditionOf = (source, condition) => alarms.conditions.get(`${source}\n${condition}`).alarm;

test("limit events drive the exclusive limit alarm: state, limit state, severity, message and the limits they tell", () => {
  const raised = [];
  const server = addressSpace.rootFolder.objects.server;
  const listener = (data) => raised.push(data);
  server.on("event", listener);
  try {
    // sub-condition, state, severity, CV / exceeded / next / previous, expected limit state, active, acked, retain
    const cases = [
      ["HI", ENABLED | ACTIVE | ACKED, 500, [86, 85, 95, null], "High", true, true, true],
      ["HI_HI", ENABLED | ACTIVE, 800, [97, 95, null, 85], "HighHigh", true, false, true],
      ["HI_HI", ENABLED | ACTIVE | ACKED, 800, [97, 95, null, 85], "HighHigh", true, true, true],
      ["", ENABLED | ACKED, 1, [50, null, null, null], null, false, true, false],
      ["LO_LO", ENABLED | ACTIVE, 800, [3, 5, null, 15], "LowLow", true, false, true],
      ["", ENABLED, 1, [50, null, null, null], null, false, false, true], // back to normal, still to acknowledge
    ];
    for (const [sub, state, severity, attributes, limitState, active, acked, retain] of cases) {
      alarms.apply([record({ sub, state, severity, message: `level ${sub || "normal"}`, attributes })]);
      const alarm = conditionOf("A.level", "LIMIT_EXCEEDED");
      const what = `${sub || "normal"} ${state}`;
      assert.equal(alarm.limitState.getCurrentState(), limitState, what);
      assert.equal(alarm.activeState.getValue(), active, what);
      assert.equal(alarm.ackedState.getValue(), acked, what);
      assert.equal(alarm.currentBranch().getRetain(), retain, what);
      assert.equal(alarm.currentBranch().getSeverity(), severity, what);
      assert.equal(alarm.currentBranch().getMessage().text, `level ${sub || "normal"}`, what);
    }
    const alarm = conditionOf("A.level", "LIMIT_EXCEEDED");
    assert.equal(alarm.typeDefinitionObj.browseName.name, "ExclusiveLimitAlarmType");
    assert.deepEqual([alarm.getLowLowLimit(), alarm.getLowLimit(), alarm.getHighLimit(), alarm.getHighHighLimit()], [5, 15, 85, 95]);
    // One condition event per AE event (the limit state's transitions raise events of their own).
    const conditionEvents = raised.filter((e) => e.eventType.value.toString() === alarm.typeDefinition.toString());
    assert.deepEqual(
      conditionEvents.map((e) => [e.sourceName.value, e.message.value.text]),
      cases.map(([sub]) => ["A.level", `level ${sub || "normal"}`]),
    );
    // The level variable is the condition's source; its value decides nothing.
    const level = items.variableOf("A.level");
    assert.equal(alarm.sourceNode.readValue().value.value.toString(), level.nodeId.toString());
    level.setValueFromSource({ dataType: DataType.Double, value: 99 });
    assert.equal(alarm.activeState.getValue(), false);
  } finally {
    server.removeListener("event", listener);
  }
});

test("a digital alarm is an off-normal alarm; simple and tracking events carry message, severity and source", () => {
  alarms.apply([record({ source: "A.pump", condition: "DIGITAL_EXCEPTION", sub: "Default", category: DIGITAL, state: ENABLED | ACTIVE, severity: 300, message: "Pump stopped" })]);
  const pump = conditionOf("A.pump", "DIGITAL_EXCEPTION");
  assert.equal(pump.typeDefinitionObj.browseName.name, "OffNormalAlarmType");
  assert.equal(pump.activeState.getValue(), true);
  assert.equal(pump.currentBranch().getSeverity(), 300);

  const seen = [];
  const listener = (data) => seen.push(data);
  items.root.on("event", listener);
  try {
    // source, event type, category, severity, message
    const cases = [
      ["A.pump", 2, 0xec00000a, 100, "Write operation succeeded."],
      ["A.pump", 1, 0xec000007, 2000, "Write operation failed."],
      ["Somewhere.else", 1, 0xec000007, 0, "System started"],
    ];
    for (const [source, type, category, severity, message] of cases) alarms.apply([record({ source, type, category, severity, message, condition: "" })]);
    assert.deepEqual(
      seen.map((e) => [e.sourceName.value, e.message.value.text, e.severity.value]),
      [["A.pump", "Write operation succeeded.", 100], ["A.pump", "Write operation failed.", 1000], ["Somewhere.else", "System started", 1]],
    );
  } finally {
    items.root.removeListener("event", listener);
  }
});

test("Acknowledge: AckCondition of the last event in the user's name; anonymous and stale calls refused", async () => {
  alarms.apply([record({ sub: "HI_HI", state: ENABLED | ACTIVE, severity: 800, cookie: 42, activeTime: TIME + 5n, attributes: [97, 95, null, 85] })]);
  const alarm = conditionOf("A.level", "LIMIT_EXCEEDED");
  const eventId = alarm.currentBranch().getEventId();
  const session = (token) => ({ userIdentityToken: token, getSessionId: () => 1 });
  const user = new SessionContext({ session: session(new UserNameIdentityToken({ userName: "operator" })), object: alarm });
  const anonymous = new SessionContext({ session: session(new AnonymousIdentityToken()), object: alarm });
  const call = (context, id) =>
    new Promise((resolve) =>
      alarms.acknowledge(
        [new Variant({ dataType: DataType.ByteString, value: id }), new Variant({ dataType: DataType.LocalizedText, value: new LocalizedText({ text: "seen" }) })],
        context,
        (_error, result) => resolve(result.statusCode.name),
      ),
    );
  // context, event ID, what TessalyRun answers, expected status, whether it was asked
  const cases = [
    [anonymous, eventId, 0, "BadUserAccessDenied", false],
    [user, Buffer.from("other"), 0, "BadEventIdUnknown", false],
    [user, eventId, OPC_E_INVALIDTIME, "BadEventIdUnknown", true],
    [user, eventId, OPC_S_ALREADYACKED, "BadConditionBranchAlreadyAcked", true],
    [user, eventId, 0, "Good", true],
  ];
  for (const [context, id, answer, expected, asked] of cases) {
    events.acks.length = 0;
    events.ackAnswer = answer;
    assert.equal(await call(context, id), expected);
    assert.deepEqual(events.acks, asked ? [["operator", "seen", "A.level", "LIMIT_EXCEEDED", TIME + 5n, 42]] : []);
  }
  // The UA state follows TessalyRun's event of the acknowledgement, not the call.
  assert.equal(alarm.ackedState.getValue(), false);
});

test("ConditionRefresh asks TessalyRun first: its conditions are resent, a retained one it no longer has is cleared", async () => {
  const conditionType = addressSpace.findEventType("ConditionType");
  const level = conditionOf("A.level", "LIMIT_EXCEEDED");
  assert.equal(level.currentBranch().getRetain(), true, "the level alarm waits for its acknowledgement");
  const resent = [];
  const listener = (data) => resent.push(data);
  const server = addressSpace.rootFolder.objects.server;
  // TessalyRun's refresh has only the pump's conditions: the level alarm ended while we did not hear,
  // the pump's condition changed; what did not change raises no event of its own outside the resend.
  const pumpFault = record({ source: "A.pump", condition: "DIGITAL_EXCEPTION", sub: "Default", category: DIGITAL, state: ENABLED | ACTIVE, severity: 600, message: "Pump fault" });
  const outside = [];
  const outsideListener = (data) => outside.push(data);
  events.refresh = async () => {
    events.refreshes += 1;
    server.on("event", outsideListener);
    alarms.apply([pumpFault], true);
    alarms.apply([pumpFault], true);
    server.removeListener("event", outsideListener);
    server.on("event", listener);
  };
  try {
    const result = await new Promise((resolve, reject) =>
      conditionType.conditionRefresh.execute(conditionType, [new Variant({ dataType: DataType.UInt32, value: 1 })], new SessionContext({ object: conditionType }), (error, answer) =>
        error ? reject(error) : resolve(answer),
      ),
    );
    assert.equal(result.statusCode.name, "Good");
    assert.equal(events.refreshes, 1);
    const resentOf = (source) => resent.filter((e) => e.sourceName?.value === source && e.retain?.value === true);
    assert.deepEqual(resentOf("A.pump").map((e) => [e.severity.value, e.message.value.text]), [[600, "Pump fault"]]);
    assert.deepEqual(resentOf("A.level"), []);
    assert.equal(outside.filter((e) => e.sourceName?.value === "A.pump").length, 1, "the changed state once, the unchanged one not again");
    assert.deepEqual([level.activeState.getValue(), level.ackedState.getValue(), level.currentBranch().getRetain(), level.limitState.getCurrentState()], [false, true, false, null]);
  } finally {
    server.removeListener("event", listener);
  }
});

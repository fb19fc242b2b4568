// The gateway's alarms and events end to end: limit and digital alarms of the demo plant raised on
// plcsim, seen, acknowledged and refreshed by a stock OPC UA client; the events of a tracked write.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const {
  AttributeIds,
  ClientMonitoredItem,
  ClientSubscription,
  DataType,
  OPCUACertificateManager,
  OPCUAClient,
  StatusCodes,
  TimestampsToReturn,
  UserTokenType,
  constructEventFilter,
} = require("node-opcua");
const { Plant } = require("./support/Plant");

const NAMESPACE = "urn:dalmoret:tessaly:da";
const KEY = "HKLM\\SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE";
const USER = { name: "operator", password: "Pump-house 7" };
const GENEROUS_MS = 60000;
const TANK = "Line1.TankFarm.Tanks.Tank1.Level";
const PUMP = "Line1.PumpStation.Running";
const MOTOR = "Line1.PumpStation.Motor.Current";
const LEVEL = "set 2 3 400 "; // Tank1's raw level, low byte first: 4095 is 100 %
const FIELDS = [
  "EventId", "EventType", "SourceName", "Message", "Severity", "Time", "ConditionName", "ActiveState.Id", "AckedState.Id",
  "LimitState.CurrentState", "HighLimit", "HighHighLimit", "Retain", "ConditionId",
];
const SERVER_OBJECT = "i=2253";
const CONDITION_TYPE = "i=2782";
const CONDITION_REFRESH = "i=3875";
const ACKNOWLEDGE = "i=9111";
// Event types, by their numbers in namespace 0.
const REFRESH_START = 2787;
const REFRESH_END = 2788;
const OFF_NORMAL_ALARM = 10637;
const EXCLUSIVE_LIMIT_ALARM = 9341;
const HAS_CONDITION = "i=9006";

async function eventually(what, check, limitMs = GENEROUS_MS) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const answer = await check();
    if (answer) return answer;
    if (Date.now() > deadline) assert.fail(`${what} did not happen within ${limitMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The events a monitored item of a notifier gets, each as { field name: value }.
async function watchEvents(session, nodeId) {
  const subscription = ClientSubscription.create(session, { requestedPublishingInterval: 100, publishingEnabled: true });
  const item = ClientMonitoredItem.create(
    subscription,
    { nodeId, attributeId: AttributeIds.EventNotifier },
    { queueSize: 1000, filter: constructEventFilter(FIELDS), discardOldest: false },
    TimestampsToReturn.Neither,
  );
  const events = [];
  item.on("changed", (fields) => events.push(Object.fromEntries(FIELDS.map((name, i) => [name, fields[i].value]))));
  await new Promise((resolve, reject) => {
    item.once("initialized", resolve);
    item.once("err", reject);
  });
  return { subscription, events };
}

describe("tessaly-ua alarms and events with the demo plant", { timeout: 300000 }, () => {
  const plant = new Plant();
  let client;
  let anonymous;
  let operator;
  let ns;
  let server; // events of the Server object
  let tessaly; // events of Objects/Tessaly

  const tankEvent = (events, wanted) => events.find((e) => e.SourceName === TANK && e.ConditionName === "LIMIT_EXCEEDED" && wanted(e));

  before(async () => {
    await plant.start();
    plant.run("tessaly-reg", ["add", KEY, "/v", "TrackingWrites", "/t", "REG_DWORD", "/d", "3", "/f"]);
    assert.equal(await plant.line1.command(LEVEL + "D0 07"), "ok"); // 48.8 %: normal
    const added = plant.gatewayCli(["user", "add", USER.name], USER.password + "\n");
    assert.equal(added.status, 0, added.stderr);
    const url = await plant.startGateway();
    client = OPCUAClient.create({
      endpointMustExist: false,
      connectionStrategy: { maxRetry: 3, initialDelay: 200, maxDelay: 1000 },
      clientCertificateManager: new OPCUACertificateManager({ rootFolder: path.join(plant.dir, "client-pki"), automaticallyAcceptUnknownCertificate: true }),
    });
    await client.connect(url);
    anonymous = await client.createSession();
    operator = await client.createSession({ type: UserTokenType.UserName, userName: USER.name, password: USER.password });
    const namespaces = await anonymous.read({ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value });
    ns = namespaces.value.value.indexOf(NAMESPACE);
    server = await watchEvents(anonymous, SERVER_OBJECT);
    tessaly = await watchEvents(anonymous, `ns=${ns};i=1`);
  });

  after(async () => {
    await server?.subscription.terminate().catch(() => {});
    await tessaly?.subscription.terminate().catch(() => {});
    await anonymous?.close().catch(() => {});
    await operator?.close().catch(() => {});
    await client?.disconnect().catch(() => {});
    await plant.stop();
  });

  test("a HI level is an exclusive limit alarm of the tank's level variable, with the limits it told", async () => {
    assert.equal(await plant.line1.command(LEVEL + "AC 0D"), "ok"); // 85.5 %: above HI (85)
    const high = await eventually("the HI alarm", () => tankEvent(server.events, (e) => e["ActiveState.Id"] === true));
    assert.equal(high.EventType.value, EXCLUSIVE_LIMIT_ALARM);
    assert.equal(high.Severity, 500);
    assert.equal(high.Message.text, "Tank level Tank level high");
    assert.equal(high["LimitState.CurrentState"].text, "High");
    assert.equal(high["AckedState.Id"], true, "HI needs no acknowledgement");
    assert.equal(high.HighLimit, 85);
    assert.equal(high.HighHighLimit, 95);
    assert.equal(high.Retain, true);
    // The same event reached the notifier of the gateway's items.
    await eventually("the HI alarm at Objects/Tessaly", () => tankEvent(tessaly.events, (e) => e.EventId.equals(high.EventId)));
    // The condition hangs off the variable.
    const conditions = await anonymous.browse({ nodeId: `ns=${ns};s=${TANK}`, referenceTypeId: HAS_CONDITION, browseDirection: 0 });
    assert.deepEqual(conditions.references.map((r) => r.nodeId.toString()), [high.ConditionId.toString()]);
  });

  test("HI_HI needs an acknowledgement: refused for anonymous, done for a user, refused once done", async () => {
    assert.equal(await plant.line1.command(LEVEL + "A0 0F"), "ok"); // 97.7 %: above HI_HI (95)
    const full = await eventually("the HI_HI alarm", () => tankEvent(server.events, (e) => e["LimitState.CurrentState"]?.text === "HighHigh"));
    assert.equal(full.Severity, 800);
    assert.equal(full["AckedState.Id"], false);
    const acknowledge = (session, eventId) =>
      session.call({
        objectId: full.ConditionId,
        methodId: ACKNOWLEDGE,
        inputArguments: [
          { dataType: DataType.ByteString, value: eventId },
          { dataType: DataType.LocalizedText, value: { text: "seen from UA" } },
        ],
      });
    assert.equal((await acknowledge(anonymous, full.EventId)).statusCode.name, "BadUserAccessDenied");
    assert.equal((await acknowledge(operator, full.EventId)).statusCode.name, "Good");
    const acked = await eventually("the acknowledgement", () => tankEvent(server.events, (e) => e["AckedState.Id"] === true && e.Severity === 800));
    assert.equal(acked["LimitState.CurrentState"].text, "HighHigh");
    assert.equal((await acknowledge(operator, acked.EventId)).statusCode.name, "BadConditionBranchAlreadyAcked");
    assert.equal((await acknowledge(operator, Buffer.from("no such event"))).statusCode.name, "BadEventIdUnknown");
  });

  test("ConditionRefresh brings the tank's alarm and the stopped pump's off-normal alarm", async () => {
    const from = server.events.length;
    const result = await anonymous.call({
      objectId: CONDITION_TYPE,
      methodId: CONDITION_REFRESH,
      inputArguments: [{ dataType: DataType.UInt32, value: server.subscription.subscriptionId }],
    });
    assert.equal(result.statusCode.name, "Good");
    const refreshed = await eventually("the refresh", () => {
      const events = server.events.slice(from);
      const start = events.findIndex((e) => e.EventType.value === REFRESH_START);
      const end = events.findIndex((e) => e.EventType.value === REFRESH_END);
      return start >= 0 && end > start ? events.slice(start + 1, end) : null;
    });
    const tank = refreshed.find((e) => e.SourceName === TANK);
    assert.equal(tank?.["LimitState.CurrentState"].text, "HighHigh");
    const pump = refreshed.find((e) => e.SourceName === PUMP);
    assert.equal(pump?.EventType.value, OFF_NORMAL_ALARM);
    assert.equal(pump.ConditionName, "DIGITAL_EXCEPTION");
    assert.equal(pump["ActiveState.Id"], true);
  });

  test("a return to normal ends the alarm; a user's write brings its tracking and simple events", async () => {
    const sent = server.events.length;
    assert.equal(await plant.line1.command(LEVEL + "D0 07"), "ok");
    const normal = await eventually("the return to normal", () => tankEvent(server.events.slice(sent), (e) => e["ActiveState.Id"] === false));
    assert.equal(normal.Message.text, "Tank level Tank level normal");
    assert.equal(normal["LimitState.CurrentState"].name, "BadStateNotActive", "no limit state while normal");
    assert.equal(normal.Retain, false);
    const from = server.events.length;
    const status = await operator.write({ nodeId: `ns=${ns};s=${MOTOR}`, attributeId: AttributeIds.Value, value: { value: { dataType: DataType.Float, value: 17.5 } } });
    assert.equal(status.name, "Good");
    const written = await eventually("the write's events", () => {
      const events = server.events.slice(from).filter((e) => e.SourceName === MOTOR);
      return events.length >= 2 ? events : null;
    });
    for (const event of written) {
      assert.equal(event.Message.text, "Write operation succeeded.");
      assert.equal(event.Severity, 100);
      assert.equal(event.ConditionName, null);
    }
  });
});

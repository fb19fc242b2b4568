// The gateway end to end: the demo plant on plcsim, TessalyRun on a private bus, tessaly-ua in
// front of it, and a stock OPC UA client.
"use strict";

const assert = require("node:assert/strict");
const path = require("node:path");
const { after, before, describe, test } = require("node:test");
const {
  AttributeIds,
  ClientSubscription,
  DataType,
  MessageSecurityMode,
  NodeClass,
  OPCUACertificateManager,
  OPCUAClient,
  SecurityPolicy,
  StatusCodes,
  TimestampsToReturn,
  UserTokenType,
} = require("node-opcua");
const { Plant } = require("./support/Plant");

const NAMESPACE = "urn:dalmoret:tessaly:da";
const USER = { name: "operator", password: "Pump-house 7" };
const LIMITS = { maxSessions: 4, maxMonitoredItemsPerSession: 6 };
const GENEROUS_MS = 60000;
const HAS_COMPONENT = 47;

// Waits until check() gives a truthy answer, polling; fails with what after the generous limit.
async function eventually(what, check, limitMs = GENEROUS_MS) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const answer = await check();
    if (answer) return answer;
    if (Date.now() > deadline) assert.fail(`${what} did not happen within ${limitMs} ms`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// A stock client whose certificate stays in the test's folder.
async function connect(url, pkiDir, security = {}) {
  const client = OPCUAClient.create({
    endpointMustExist: false,
    connectionStrategy: { maxRetry: 3, initialDelay: 200, maxDelay: 1000 },
    // The test trusts the gateway it started, whose certificate is new each run.
    clientCertificateManager: new OPCUACertificateManager({ rootFolder: pkiDir, automaticallyAcceptUnknownCertificate: true }),
    ...security,
  });
  await client.connect(url);
  return client;
}

describe("tessaly-ua with the demo plant", { timeout: 300000 }, () => {
  const plant = new Plant();
  let url;
  let client;
  let session;
  let ns;
  const id = (itemId) => `ns=${ns};s=${itemId}`;

  // Every variable below a node, depth first: [{ nodeId, name }].
  async function variablesBelow(nodeId) {
    const found = [];
    const result = await session.browse(nodeId);
    for (const reference of result.references) {
      const child = reference.nodeId.toString();
      if (!reference.isForward || !child.startsWith(`ns=${ns};`)) continue;
      // Items are components; an analog item's properties (EURange) are not.
      if (reference.nodeClass === NodeClass.Variable && reference.referenceTypeId.value === HAS_COMPONENT) found.push(child);
      if (reference.nodeClass === NodeClass.Object) found.push(...(await variablesBelow(child)));
    }
    return found;
  }

  before(async () => {
    await plant.start();
    const added = plant.gatewayCli(["user", "add", USER.name], USER.password + "\n");
    assert.equal(added.status, 0, added.stderr);
    url = await plant.startGateway(LIMITS);
    client = await connect(url, path.join(plant.dir, "client-pki"));
    session = await client.createSession();
    const namespaces = await session.read({ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value });
    ns = namespaces.value.value.indexOf(NAMESPACE);
    assert.ok(ns > 0, "the gateway's namespace is not in the server's namespace array");
  });

  after(async () => {
    await session?.close().catch(() => {});
    await client?.disconnect().catch(() => {});
    await plant.stop();
  });

  test("Objects/Tessaly holds a folder per branch and a typed variable per leaf", async () => {
    const top = await session.browse(`ns=${ns};i=1`);
    const names = top.references.map((r) => r.browseName.name).sort();
    assert.deepEqual(names.filter((n) => n.startsWith("Line")), ["Line1", "Line2"]);
    const cases = [
      // item ID, UA data type, value rank, writable
      ["Line1.PumpStation.Running", DataType.Boolean, -1, true],
      ["Line1.PumpStation.Motor.Current", DataType.Float, -1, true],
      ["Line1.TankFarm.Tanks.Tank1.Level", null, -1, true],
      ["Line1.PumpStation.Station.Setpoints", null, 1, true],
      ["Line1.PumpStation.Station.LockedSetpoint", null, -1, false],
      ["Line1.PumpStation.Station.OperatorText", DataType.String, -1, true],
    ];
    for (const [itemId, dataType, valueRank, writable] of cases) {
      const [nodeClass, type, rank, access] = await session.read(
        [AttributeIds.NodeClass, AttributeIds.DataType, AttributeIds.ValueRank, AttributeIds.AccessLevel].map((attributeId) => ({ nodeId: id(itemId), attributeId })),
      );
      assert.equal(nodeClass.value.value, NodeClass.Variable, itemId);
      if (dataType !== null) assert.equal(type.value.value.value, dataType, `${itemId} data type`);
      assert.equal(rank.value.value, valueRank, `${itemId} value rank`);
      assert.equal((access.value.value & 2) !== 0, writable, `${itemId} writable`);
    }
    const folder = await session.read({ nodeId: `ns=${ns};s=Line1.TankFarm.Tanks`, attributeId: AttributeIds.NodeClass });
    assert.equal(folder.value.value, NodeClass.Object);
  });

  test("an analog item carries its engineering-unit range", async () => {
    const result = await session.translateBrowsePath({
      startingNode: id("Line1.TankFarm.Tanks.Tank1.Level"),
      relativePath: { elements: [{ referenceTypeId: "ns=0;i=46", isInverse: false, includeSubtypes: true, targetName: { name: "EURange" } }] },
    });
    assert.equal(result.statusCode, StatusCodes.Good);
    const range = await session.read({ nodeId: result.targets[0].targetId, attributeId: AttributeIds.Value });
    assert.deepEqual([range.value.value.low, range.value.value.high], [0, 100]);
  });

  test("every leaf reads Good from the server's cache", async () => {
    const variables = await variablesBelow(`ns=${ns};i=1`);
    assert.ok(variables.length > 40, `only ${variables.length} variables`);
    const reads = variables.map((nodeId) => ({ nodeId, attributeId: AttributeIds.Value }));
    const bad = await eventually("every leaf Good", async () => {
      const values = await session.read(reads, 0);
      const failing = values.map((v, i) => [variables[i], v.statusCode.name]).filter(([, s]) => s !== "Good");
      return failing.length === 0 ? [] : null;
    });
    assert.deepEqual(bad, []);
  });

  test("a subscribed tank level follows plcsim", async () => {
    const subscription = ClientSubscription.create(session, { requestedPublishingInterval: 100, publishingEnabled: true });
    const levels = [];
    const item = await subscription.monitor({ nodeId: id("Line1.TankFarm.Tanks.Tank1.Level"), attributeId: AttributeIds.Value }, { samplingInterval: 250, queueSize: 10 }, TimestampsToReturn.Both);
    item.on("changed", (dataValue) => levels.push(dataValue));
    try {
      // Raw 2048 of 0..4095 is 50.01 % of the tank.
      assert.equal(await plant.line1.command("set 2 3 400 00 08"), "ok");
      const seen = await eventually("the new level", () => levels.find((v) => v.statusCode === StatusCodes.Good && Math.abs(v.value.value - 50.01) < 0.01));
      assert.ok(seen.sourceTimestamp instanceof Date && seen.sourceTimestamp.getTime() > 0);
      // At another sampling interval the item moves to another DA group and changes keep coming.
      await item.modify({ samplingInterval: 600, queueSize: 10 });
      assert.equal(await plant.line1.command("set 2 3 400 00 04"), "ok"); // raw 1024: 25.01 %
      await eventually("the level after the new interval", () => levels.find((v) => v.statusCode === StatusCodes.Good && Math.abs(v.value.value - 25.01) < 0.01));
    } finally {
      await subscription.terminate();
    }
  });

  test("writes of a user reach the PLC; refused writes answer UA codes", async () => {
    const operator = await client.createSession({ type: UserTokenType.UserName, userName: USER.name, password: USER.password });
    try {
      const write = (s, itemId, dataType, value) =>
        s.write({ nodeId: id(itemId), attributeId: AttributeIds.Value, value: { value: { dataType, value } } });
      const cases = [
        // session, item ID, data type, value, expected
        [operator, "Line1.PumpStation.Motor.Current", DataType.Float, 17.5, StatusCodes.Good],
        [session, "Line1.PumpStation.Motor.Current", DataType.Float, 18.5, StatusCodes.BadUserAccessDenied],
        [operator, "Line1.PumpStation.Motor.Current", DataType.String, "fast", StatusCodes.BadTypeMismatch],
        [operator, "Line1.PumpStation.Station.LockedSetpoint", DataType.Int16, 3, StatusCodes.BadNotWritable],
        [operator, "Line1.No.Such.Item", DataType.Float, 1, StatusCodes.BadNodeIdUnknown],
      ];
      for (const [who, itemId, dataType, value, expected] of cases) {
        const status = await write(who, itemId, dataType, value);
        assert.equal(status.name, expected.name, `${itemId} <- ${value}`);
      }
      // A PLC that does not answer: the write fails on the device side.
      assert.equal(await plant.line2.command("fault 1 silent on"), "ok");
      try {
        const status = await write(operator, "Line2.BoosterStation.Motor.Current", DataType.Float, 3.5);
        assert.equal(status.name, "BadCommunicationError");
      } finally {
        assert.equal(await plant.line2.command("fault 1 silent off"), "ok");
      }
      // Browsing again on request is for users too.
      const rebrowse = { objectId: `ns=${ns};i=1`, methodId: `ns=${ns};i=2` };
      assert.equal((await session.call(rebrowse)).statusCode.name, "BadUserAccessDenied");
      const again = await operator.call(rebrowse);
      assert.equal(again.statusCode.name, "Good");
      assert.ok(again.outputArguments[0].value > 40, `${again.outputArguments[0].value} items after the new browse`);
      // 17.5 A is the float 0x418C0000, low word first.
      assert.equal(await plant.line1.command("get 1 3 2004 2"), "0000 418C");
      await assert.rejects(client.createSession({ type: UserTokenType.UserName, userName: USER.name, password: "wrong" }));
    } finally {
      await operator.close();
    }
  });

  test("a signed and encrypted channel works with the certificate the gateway made itself", async () => {
    const secure = await connect(url, path.join(plant.dir, "client-pki"), {
      securityMode: MessageSecurityMode.SignAndEncrypt,
      securityPolicy: SecurityPolicy.Basic256Sha256,
    });
    try {
      const operator = await secure.createSession({ type: UserTokenType.UserName, userName: USER.name, password: USER.password });
      const value = await operator.read({ nodeId: id("Line1.PumpStation.Motor.Current"), attributeId: AttributeIds.Value }, 0);
      assert.equal(value.statusCode, StatusCodes.Good);
      await operator.close();
    } finally {
      await secure.disconnect();
    }
  });

  test("only TessalyRun may call the gateway's data callback", async () => {
    const dbus = require("dbus-next");
    const peer = dbus.sessionBus({ busAddress: plant.env.DBUS_SESSION_BUS_ADDRESS });
    try {
      const daemon = (await peer.getProxyObject("org.freedesktop.DBus", "/org/freedesktop/DBus")).getInterface("org.freedesktop.DBus");
      let gateway;
      for (const name of (await daemon.ListNames()).filter((n) => n.startsWith(":"))) {
        if ((await daemon.GetConnectionUnixProcessID(name).catch(() => 0)) === plant.gateway.pid) gateway = name;
      }
      assert.ok(gateway, "the gateway is not on the bus");
      const forged = new dbus.Message({
        destination: gateway,
        path: "/com/dalmoret/TessalyUa/DataCallback",
        interface: "com.dalmoret.OPC.IOPCDataCallback",
        member: "OnDataChange",
        signature: "uuiiaua(qv)aqatai",
        body: [0, 100, 0, 0, [1], [[4, new dbus.Variant("d", 99)]], [0xc0], [0n], [0]],
      });
      await assert.rejects(peer.call(forged), (error) => error.type === "org.freedesktop.DBus.Error.AccessDenied");
    } finally {
      peer.disconnect();
    }
  });

  test("the session and monitored-item limits answer their UA codes", async () => {
    const extra = [];
    try {
      // The test's own session is one; the rest up to the limit are accepted.
      for (let i = 1; i < LIMITS.maxSessions; i++) extra.push(await client.createSession());
      await assert.rejects(client.createSession(), /BadTooManySessions/);
    } finally {
      for (const s of extra) await s.close();
    }
    const subscription = ClientSubscription.create(session, { requestedPublishingInterval: 100, publishingEnabled: true });
    try {
      const variables = (await variablesBelow(`ns=${ns};s=Line1.PumpStation`)).slice(0, LIMITS.maxMonitoredItemsPerSession + 1);
      const results = await session.createMonitoredItems({
        subscriptionId: subscription.subscriptionId,
        timestampsToReturn: TimestampsToReturn.Both,
        itemsToCreate: variables.map((nodeId, i) => ({
          itemToMonitor: { nodeId, attributeId: AttributeIds.Value },
          monitoringMode: 2,
          requestedParameters: { clientHandle: i + 1, samplingInterval: 500, queueSize: 1, discardOldest: true },
        })),
      });
      const codes = results.results.map((r) => r.statusCode.name);
      assert.deepEqual(codes, [...Array(LIMITS.maxMonitoredItemsPerSession).fill("Good"), "BadTooManyMonitoredItems"]);
    } finally {
      await subscription.terminate();
    }
  });

  test("TessalyRun killed: values go bad, then the gateway reconnects and subscriptions resume", async () => {
    const subscription = ClientSubscription.create(session, { requestedPublishingInterval: 100, publishingEnabled: true });
    const values = [];
    const item = await subscription.monitor({ nodeId: id("Line1.PumpStation.Running"), attributeId: AttributeIds.Value }, { samplingInterval: 200, queueSize: 20 }, TimestampsToReturn.Both);
    item.on("changed", (dataValue) => values.push(dataValue));
    try {
      assert.equal(await plant.line1.command("set 1 2 0 0"), "ok");
      await eventually("the pump seen off", () => values.find((v) => v.statusCode === StatusCodes.Good && v.value.value === false));
      const pid = plant.serverPid();
      assert.ok(pid > 0);
      process.kill(pid, "SIGKILL");
      await eventually("the value marked bad", () => values.find((v) => v.statusCode === StatusCodes.BadNoCommunication));
      await eventually("TessalyRun back", () => plant.serverPid() !== 0 && plant.serverPid() !== pid);
      assert.equal(await plant.line1.command("set 1 2 0 1"), "ok");
      await eventually("the pump seen on after the restart", () => values.find((v) => v.statusCode === StatusCodes.Good && v.value.value === true));
      const read = await session.read({ nodeId: id("Line1.PumpStation.Running"), attributeId: AttributeIds.Value }, 0);
      assert.equal(read.statusCode, StatusCodes.Good);
    } finally {
      await subscription.terminate();
    }
  });
});

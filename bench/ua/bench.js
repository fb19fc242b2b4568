#!/usr/bin/env node
// bench/ua: UA data changes per second to one UA client against OnDataChange items per second to a
// direct bus client, both on the same items of the demo plant at one rate, in the same run.
"use strict";

const path = require("node:path");
const GATEWAY_DIR = path.resolve(__dirname, "../../gateway");
const gatewayModule = (name) => require(path.join(GATEWAY_DIR, name));
const { AttributeIds, ClientSubscription, OPCUACertificateManager, OPCUAClient, TimestampsToReturn } = gatewayModule("node_modules/node-opcua");
const { Plant } = gatewayModule("test/support/Plant");
const { ComBus } = gatewayModule("src/bus/ComBus");
const { DaSession } = gatewayModule("src/da/DaSession");
const { dataCallback } = gatewayModule("src/da/DataCallback");

const USAGE = "usage: bench/ua/bench.js [--rate MS] [--seconds S] [--warmup S] [--items PREFIX]";

function options(argv) {
  const settings = { rate: 250, seconds: 30, warmup: 5, items: "Line1.TankFarm" };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, "");
    if (key === "items" && argv[i + 1] !== undefined) {
      settings.items = argv[i + 1];
      continue;
    }
    const value = Number(argv[i + 1]);
    if (!(key in settings) || !Number.isFinite(value) || value <= 0) throw new Error(USAGE);
    settings[key] = value;
  }
  return settings;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The direct bus client: one active group of every item, its OnDataChange entries counted.
async function busClient(items, rate, count) {
  const bus = new ComBus({});
  await bus.watchServer(() => {});
  const sinkPath = "/com/dalmoret/BenchUa/DataCallback";
  bus.serveObject(sinkPath, dataCallback((_group, entries) => count(entries.length)));
  const session = new DaSession(bus);
  await session.open();
  const group = await session.addGroup("bench", rate, true, 1);
  const added = await group.addItems(items.map((id, i) => ({ id, clientHandle: i + 1 })));
  await group.advise(sinkPath);
  return { bus, session, added: [...added.values()].filter((a) => !a.error).length };
}

// The UA client: one subscription with a monitored item of every item's value.
async function uaClient(url, pkiDir, ns, items, rate, count) {
  const client = OPCUAClient.create({
    endpointMustExist: false,
    clientCertificateManager: new OPCUACertificateManager({ rootFolder: pkiDir, automaticallyAcceptUnknownCertificate: true }),
  });
  await client.connect(url);
  const session = await client.createSession();
  const subscription = ClientSubscription.create(session, {
    requestedPublishingInterval: rate,
    publishingEnabled: true,
    maxNotificationsPerPublish: 0,
    requestedMaxKeepAliveCount: 10,
    requestedLifetimeCount: 1000,
  });
  const group = await subscription.monitorItems(
    items.map((id) => ({ nodeId: `ns=${ns};s=${id}`, attributeId: AttributeIds.Value })),
    { samplingInterval: rate, queueSize: 100, discardOldest: false },
    TimestampsToReturn.Both,
  );
  group.on("changed", () => count(1));
  return { client, session, subscription };
}

async function main() {
  const settings = options(process.argv.slice(2));
  const plant = new Plant();
  let bus;
  let ua;
  // The tanks' levels and temperatures move all the time.
  let driving = true;
  try {
    process.stderr.write("starting the demo plant and tessaly-ua...\n");
    await plant.start();
    const url = await plant.startGateway({ maxMonitoredItemsPerSession: 100000 });
    process.env.DBUS_SESSION_BUS_ADDRESS = plant.env.DBUS_SESSION_BUS_ADDRESS;

    let counting = false;
    const counts = { bus: 0, ua: 0 };
    const counter = (name) => (n) => {
      counts[`${name}All`] = (counts[`${name}All`] || 0) + n;
      if (counting) counts[name] += n;
    };
    const probe = new ComBus({});
    await probe.watchServer(() => {});
    const browser = new DaSession(probe);
    await browser.open();
    const items = (await browser.browse()).leaves.map((leaf) => leaf.id).filter((id) => id.startsWith(settings.items));
    if (items.length === 0) throw new Error(`no item starts with "${settings.items}"`);
    await browser.close();
    probe.disconnect();

    bus = await busClient(items, settings.rate, counter("bus"));
    const namespaces = await (async () => {
      const client = OPCUAClient.create({ endpointMustExist: false, clientCertificateManager: new OPCUACertificateManager({ rootFolder: path.join(plant.dir, "pki"), automaticallyAcceptUnknownCertificate: true }) });
      await client.connect(url);
      const session = await client.createSession();
      const value = (await session.read({ nodeId: "ns=0;i=2255", attributeId: AttributeIds.Value })).value.value;
      await session.close();
      await client.disconnect();
      return value;
    })();
    ua = await uaClient(url, path.join(plant.dir, "pki"), namespaces.indexOf("urn:dalmoret:tessaly:da"), items, settings.rate, counter("ua"));
    process.stderr.write(`${items.length} items (${bus.added} added on the bus) at ${settings.rate} ms; warming up ${settings.warmup} s\n`);

    // Progress: what each client got since it started.
    const ticker = setInterval(() => process.stderr.write(`  bus ${counts.busAll || 0}, UA ${counts.uaAll || 0} changes so far\n`), 5000);
    const driver = (async () => {
      for (let step = 0; driving; step++) {
        const raw = 1000 + ((step * 37) % 2000); // 24 % to 73 %: no level alarm
        const bytes = `${(raw & 0xff).toString(16).padStart(2, "0")} ${(raw >> 8).toString(16).padStart(2, "0")}`;
        // Level and temperature of Tank1 (V400) and of Tank2 (V440).
        await plant.line1.command(`set 2 3 400 ${bytes} ${bytes}`);
        await plant.line1.command(`set 2 3 440 ${bytes} ${bytes}`);
        await sleep(settings.rate / 2);
      }
    })();

    // The first scans of a serial line take a while: the warm-up starts with the first changes.
    for (let waited = 0; !counts.busAll && waited < 60000; waited += 100) await sleep(100);
    if (!counts.busAll) throw new Error("no data change within 60 s");
    await sleep(settings.warmup * 1000);
    counting = true;
    const started = process.hrtime.bigint();
    await sleep(settings.seconds * 1000);
    counting = false;
    const seconds = Number(process.hrtime.bigint() - started) / 1e9;
    driving = false;
    clearInterval(ticker);
    await driver;

    const busRate = counts.bus / seconds;
    const uaRate = counts.ua / seconds;
    console.log(`window ${seconds.toFixed(1)} s, ${items.length} items at ${settings.rate} ms`);
    console.log(`bus client: ${counts.bus} OnDataChange items, ${busRate.toFixed(1)} per second`);
    console.log(`UA client:  ${counts.ua} data changes, ${uaRate.toFixed(1)} per second`);
    console.log(`ratio UA / bus: ${busRate > 0 ? (uaRate / busRate).toFixed(3) : "n/a"} (goal at least 0.8)`);
  } finally {
    driving = false;
    await ua?.subscription.terminate().catch(() => {});
    await ua?.session.close().catch(() => {});
    await ua?.client.disconnect().catch(() => {});
    await bus?.session.close().catch(() => {});
    bus?.bus.disconnect();
    await plant.stop();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(`bench/ua: ${error.message}`);
    process.exit(1);
  },
);

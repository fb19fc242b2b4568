// The gateway: TessalyRun's DA side on the bus, served as OPC UA.
"use strict";

const { AttributeIds, StatusCodes, resolveNodeId } = require("node-opcua");
const { AeLink } = require("./ae/AeLink");
const { ComBus } = require("./bus/ComBus");
const { DaLink } = require("./da/DaLink");
const { AlarmSpace } = require("./ua/AlarmSpace");
const { ItemSpace } = require("./ua/ItemSpace");
const { addRebrowseMethod } = require("./ua/RebrowseMethod");
const { createUaServer } = require("./ua/UaServer");
const { AlarmFeed } = require("./web/AlarmFeed");
const { Management } = require("./web/Management");
const { PlantFeed } = require("./web/PlantFeed");
const { ServerWatch } = require("./web/ServerWatch");
const { createWebServer } = require("./web/WebServer");

class Gateway {
  // onFatal(error): the gateway cannot go on (its bus connection failed).
  constructor(config, users, log, onFatal) {
    this.config = config;
    this.users = users;
    this.log = log;
    this.onFatal = onFatal;
  }

  async start() {
    const config = this.config;
    this.bus = new ComBus({ system: config.system, onFatal: this.onFatal });
    this.link = new DaLink(this.bus, { ...config, log: this.log });
    this.server = createUaServer(config, this.users, {
      itemOf: (itemToMonitor) => this.itemOf(itemToMonitor),
      subscribe: (id, rate, delta) => this.link.subscribe(id, rate, delta),
      sample: (id) => this.items.sample(id),
    });
    await this.server.initialize();
    this.items = new ItemSpace(this.server.engine.addressSpace, this.link, config.namespaceUri);
    addRebrowseMethod(this.items.namespace, this.items.root, () => this.rebrowse());
    this.link.on("connected", (tree, descriptions) => this.items.apply(tree, descriptions));
    this.link.on("lost", () => this.items.markAll(StatusCodes.BadNoCommunication));
    this.link.on("change", (id, state) => this.items.change(id, state));
    this.feed = new PlantFeed(this.link, config.webRate);
    this.watch = new ServerWatch(new Management(this.bus), 2000);
    this.link.on("lost", () => this.watch.management.forget());
    await this.link.start();
    this.startAlarms();
    await this.server.start();
    this.log(`listening on ${this.server.getEndpointUrl()} (namespace ${this.items.namespaceIndex})`);
    const web = await createWebServer({
      feed: this.feed,
      watch: this.watch,
      alarms: this.alarmFeed,
      link: this.link,
      users: this.users,
      log: this.log,
      listen: config.web,
    });
    this.web = web.app;
    this.log(`web page on ${web.url}`);
  }

  // Conditions and events come once the items are there; a refresh on every (re)connection brings
  // the conditions that were active or unacknowledged before and clears those that ended meanwhile.
  startAlarms() {
    this.events = new AeLink(this.bus, { ...this.config, log: this.log });
    this.alarmFeed = new AlarmFeed(this.events);
    this.alarms = new AlarmSpace(this.server.engine.addressSpace, this.items, this.events, this.log);
    this.events.on("events", (events, refresh) => this.alarms.apply(events, refresh));
    this.events.on("connected", () => this.alarms.refresh().catch((error) => this.log(`refresh of conditions failed: ${error.message}`)));
    this.link.on("connected", () => this.events.connected && this.alarms.refresh().catch(() => {}));
    this.events.start().catch((error) => this.log(`events not started: ${error.message}`));
  }

  // The DA item ID behind a monitored item of a variable's value, if it is one of ours.
  itemOf(itemToMonitor) {
    if (itemToMonitor.attributeId !== AttributeIds.Value) return undefined;
    const nodeId = resolveNodeId(itemToMonitor.nodeId);
    if (nodeId.namespace !== this.items.namespaceIndex || typeof nodeId.value !== "string") return undefined;
    return this.items.variableOf(nodeId.value) ? nodeId.value : undefined;
  }

  // Browses TessalyRun's address space again; the number of items afterwards.
  async rebrowse() {
    await this.link.rebrowse();
    return this.items.items.size;
  }

  async stop() {
    this.watch.stop();
    await this.web?.close();
    await this.watch.management.close();
    await this.server.shutdown(500);
    await this.events.stop();
    await this.link.stop();
    this.bus.disconnect();
  }
}

module.exports = { Gateway };

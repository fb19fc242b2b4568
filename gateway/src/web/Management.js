// The server's management object on the bus: its status, its counters and their clearing.
"use strict";

const { COM, OPC, ComError } = require("../bus/ComBus");
const { COUNTER_IDS, COUNTER_NAMES } = require("./CounterNames");

const MANAGER_CLASS_PATH = "/com/dalmoret/Tessaly35/class/B3734E7C852A4BF1BAC6847CF1F3F70A";
const STATES = ["", "running", "failed", "no configuration", "suspended", "test"];
const OLE_EPOCH_MS = Date.UTC(1899, 11, 30);
const DAY_MS = 86400000;
const LIVE_SERVERS = 0xbf;
const LIVE_EVENT_SERVERS = 0xd2;

// The server gives dates as OLE dates of its local time (the gateway's own, on the same machine).
function oleLocalToDate(days) {
  const wall = new Date(OLE_EPOCH_MS + days * DAY_MS);
  return new Date(wall.getTime() + new Date(wall.getTime()).getTimezoneOffset() * 60000);
}

class Management {
  constructor(bus) {
    this.bus = bus;
    this.component = null; // path of the application's IOPCTKComponentManager
    this.manager = null;
  }

  // The component manager, opened on first use and again after the server came back.
  async open() {
    if (this.component) return this.component;
    const [, manager] = await this.bus.callOk(MANAGER_CLASS_PATH, COM + "IClassFactory", "CreateInstance", "s", ["IOPCTKManager"]);
    try {
      const [, component] = await this.bus.callOk(manager, OPC + "IOPCTKManager", "GetComponentManager");
      this.manager = manager;
      this.component = component;
      return component;
    } catch (error) {
      await this.bus.release(manager);
      throw error;
    }
  }

  // Runs fn on the component manager; a failed bus call drops the objects so the next call opens new ones.
  async use(fn) {
    const component = await this.open();
    try {
      return await fn(component, (member, signature, body) => this.bus.callOk(component, OPC + "IOPCTKComponentManager", member, signature, body));
    } catch (error) {
      if (!(error instanceof ComError)) this.forget();
      throw error;
    }
  }

  forget() {
    this.component = null;
    this.manager = null;
  }

  // { state, stateName, startTime, currentTime, version, vendor, bandWidth, clients, clearedTime, counters: [{ id, name, value }] }
  status() {
    return this.use(async (_, call) => {
      const [, state, currentTime, startTime, bandWidth, major, minor, build, vendor] = await call("GetServerStatus");
      const counters = [];
      for (const id of COUNTER_IDS) {
        const [, value] = await call("get_Counter", "i", [id]);
        counters.push({ id, name: COUNTER_NAMES.get(id), value: value >>> 0 });
      }
      const [, cleared] = await call("get_CountersClearedDateTime");
      const byId = new Map(counters.map((c) => [c.id, c.value]));
      return {
        state,
        stateName: STATES[state] || `state ${state}`,
        startTime: oleLocalToDate(startTime).toISOString(),
        currentTime: oleLocalToDate(currentTime).toISOString(),
        version: `${major}.${minor}.${build}`,
        vendor,
        bandWidth,
        clients: byId.get(LIVE_SERVERS) + byId.get(LIVE_EVENT_SERVERS),
        clearedTime: oleLocalToDate(cleared).toISOString(),
        counters,
      };
    });
  }

  clearCounters() {
    return this.use((_, call) => call("ClearCounters"));
  }

  async close() {
    const paths = [this.component, this.manager];
    this.forget();
    for (const path of paths) await this.bus.release(path);
  }
}

module.exports = { Management, oleLocalToDate };

// The gateway's standing as a DA client of TessalyRun: the groups it wants, kept alive across restarts.
"use strict";

const { EventEmitter } = require("node:events");
const { ComError, hresult, succeeded } = require("../bus/ComBus");
const { dataCallback } = require("./DataCallback");
const { DaSession } = require("./DaSession");

const SINK_PATH = "/com/dalmoret/TessalyUa/DataCallback";
const READ_GROUP = 1; // client group handles
const WRITE_GROUP = 2;
const FIRST_RATE_GROUP = 100;
const E_FAIL = 0x80004005;

// Thrown to callers while TessalyRun is not there.
class NotConnectedError extends Error {
  constructor() {
    super("TessalyRun is not connected");
  }
}

// A transport failure means the server (or the objects we held on it) went away.
function isLostServer(error) {
  return !(error instanceof ComError);
}

// Events: "connected" (tree, descriptions) once the address space is known and the groups are
// back; "lost" when the server went; "change" (item ID, state) for each OnDataChange entry.
class DaLink extends EventEmitter {
  constructor(bus, options) {
    super();
    this.bus = bus;
    this.readRate = options.readRate;
    this.readKeepMs = options.readKeepMs ?? 600000;
    this.createSession = options.createSession || (() => new DaSession(bus));
    this.reconnectMinMs = options.reconnectMinMs;
    this.reconnectMaxMs = options.reconnectMaxMs;
    this.log = options.log || (() => {});
    this.session = null;
    this.groups = new Map(); // client group handle -> DaGroup
    this.rateGroups = new Map(); // rate -> client group handle
    this.nextRateGroup = FIRST_RATE_GROUP;
    this.subscribed = new Map(); // rate -> Map(item ID -> number of monitored items)
    this.handles = new Map(); // item ID -> client handle, for the gateway's life
    this.itemsByHandle = new Map();
    this.queue = Promise.resolve();
    this.syncPending = false;
    this.pendingReads = [];
    this.lastRead = new Map(); // item ID -> time of its last UA read
    this.pendingWrites = [];
    this.attempt = 0;
    this.reconnectTimer = null;
    this.stopped = false;
  }

  get connected() {
    return this.session !== null;
  }

  async start() {
    await this.bus.watchServer((owner) => {
      if (this.session && owner !== this.owner) this.lose("TessalyRun left the bus");
    });
    // Items nobody reads any more leave the read group, so they are no longer scanned for it.
    this.sweepTimer = setInterval(() => this.sweepReads().catch(() => {}), Math.max(1000, this.readKeepMs / 2));
    this.sweepTimer.unref();
    this.bus.serveObject(SINK_PATH, dataCallback((group, entries) => this.onDataChange(group, entries)));
    await this.connect();
  }

  async stop() {
    this.stopped = true;
    clearTimeout(this.reconnectTimer);
    clearInterval(this.sweepTimer);
    await this.serialized(async () => {
      const session = this.session;
      this.session = null;
      if (session) await session.close();
    });
  }

  // Runs fn after every earlier group operation; a lost server on the way starts the reconnection.
  serialized(fn) {
    const run = this.queue.then(fn).catch((error) => {
      if (isLostServer(error)) this.lose(error.message);
      throw error;
    });
    this.queue = run.catch(() => {});
    return run;
  }

  connect() {
    return this.serialized(async () => {
      if (this.stopped || this.session) return;
      const session = this.createSession();
      try {
        await session.open();
        this.owner = await this.bus.serverOwner();
        const tree = await session.browse();
        const descriptions = await session.describe(tree.leaves);
        this.session = session;
        this.groups.clear();
        this.rateGroups.clear();
        await this.restoreGroups();
        this.attempt = 0;
        this.log(`connected to TessalyRun: ${tree.leaves.length} items`);
        this.emit("connected", tree, descriptions);
      } catch (error) {
        this.session = null;
        await session.close().catch(() => {});
        this.log(`TessalyRun not reached: ${error.message}`);
        this.scheduleReconnect();
      }
    });
  }

  lose(reason) {
    if (!this.session) return;
    this.session = null;
    this.groups.clear();
    this.rateGroups.clear();
    this.log(`lost TessalyRun: ${reason}`);
    this.emit("lost");
    this.scheduleReconnect();
  }

  scheduleReconnect() {
    if (this.stopped || this.reconnectTimer) return;
    const delay = Math.min(this.reconnectMaxMs, this.reconnectMinMs * 2 ** this.attempt);
    this.attempt += 1;
    this.reconnectTimer = setTimeout(() => {
      this.reconnectTimer = null;
      this.connect();
    }, delay);
  }

  // Asks for the address space again (the configuration may have changed).
  rebrowse() {
    return this.serialized(async () => {
      if (!this.session) throw new NotConnectedError();
      const tree = await this.session.browse();
      const descriptions = await this.session.describe(tree.leaves);
      this.emit("connected", tree, descriptions);
    });
  }

  clientHandle(id) {
    let handle = this.handles.get(id);
    if (handle === undefined) {
      handle = this.handles.size + 1;
      this.handles.set(id, handle);
      this.itemsByHandle.set(handle, id);
    }
    return handle;
  }

  async restoreGroups() {
    await this.ensureGroup(READ_GROUP, "UA reads", this.readRate, true, false);
    await this.ensureGroup(WRITE_GROUP, "UA writes", 0, false, false);
    for (const rate of this.subscribed.keys()) await this.syncRate(rate);
  }

  async ensureGroup(clientGroup, name, rate, active, advise) {
    let group = this.groups.get(clientGroup);
    if (group) return group;
    group = await this.session.addGroup(name, rate, active, clientGroup);
    this.groups.set(clientGroup, group);
    if (advise) await group.advise(SINK_PATH);
    return group;
  }

  // Brings the DA group of one rate in line with the monitored items that want it.
  async syncRate(rate) {
    if (!this.session) return;
    const wanted = this.subscribed.get(rate) || new Map();
    let clientGroup = this.rateGroups.get(rate);
    if (clientGroup === undefined) {
      if (wanted.size === 0) return;
      clientGroup = this.nextRateGroup++;
      this.rateGroups.set(rate, clientGroup);
    }
    const group = await this.ensureGroup(clientGroup, `UA ${rate} ms`, rate, true, true);
    const toRemove = [...group.handles.keys()].filter((id) => !wanted.has(id));
    const toAdd = [...wanted.keys()].filter((id) => !group.handles.has(id));
    await group.removeItems(toRemove);
    await group.addItems(toAdd.map((id) => ({ id, clientHandle: this.clientHandle(id) })));
    if (wanted.size === 0) {
      this.groups.delete(clientGroup);
      this.rateGroups.delete(rate);
      this.subscribed.delete(rate);
      await this.session.removeGroup(group);
    }
  }

  // A monitored item of the item at this sampling rate came (delta 1) or went (delta -1).
  subscribe(id, rate, delta) {
    const counts = this.subscribed.get(rate) || new Map();
    this.subscribed.set(rate, counts);
    const count = (counts.get(id) || 0) + delta;
    if (count > 0) counts.set(id, count);
    else counts.delete(id);
    this.dirtyRates = this.dirtyRates || new Set();
    this.dirtyRates.add(rate);
    if (this.syncPending) return this.syncDone;
    this.syncPending = true;
    // Monitored items come in batches: one pass per batch and rate.
    this.syncDone = new Promise((resolve) => setImmediate(resolve)).then(() =>
      this.serialized(async () => {
        this.syncPending = false;
        const rates = [...this.dirtyRates];
        this.dirtyRates.clear();
        for (const r of rates) await this.syncRate(r);
      }).catch((error) => this.log(`subscription change failed: ${error.message}`)),
    );
    return this.syncDone;
  }

  onDataChange(clientGroup, entries) {
    if (!this.groups.has(clientGroup)) return;
    for (const entry of entries) {
      const id = this.itemsByHandle.get(entry.clientHandle);
      if (id !== undefined) this.emit("change", id, entry);
    }
  }

  // Reads one item from the server's cache: its state { vt, value, quality, time, error }. Reads of
  // one turn of the event loop go out as one call.
  read(id) {
    return this.batch(this.pendingReads, { id }, () => this.flushReads());
  }

  // Writes { vt, value } to one item: the item's HRESULT.
  write(id, value) {
    return this.batch(this.pendingWrites, { id, value }, () => this.flushWrites());
  }

  batch(pending, request, flush) {
    return new Promise((resolve, reject) => {
      if (pending.length === 0) setImmediate(flush);
      pending.push({ ...request, resolve, reject });
    });
  }

  // Removes from the read group the items not read since readKeepMs before now.
  sweepReads(now = Date.now()) {
    return this.serialized(async () => {
      const group = this.session && this.groups.get(READ_GROUP);
      if (!group) return;
      const stale = [...group.handles.keys()].filter((id) => !(now - (this.lastRead.get(id) ?? 0) < this.readKeepMs));
      stale.forEach((id) => this.lastRead.delete(id));
      await group.removeItems(stale);
    });
  }

  async flushReads() {
    const requests = this.pendingReads.splice(0);
    const now = Date.now();
    requests.forEach((r) => this.lastRead.set(r.id, now));
    await this.answer(requests, async () => {
      const group = this.groups.get(READ_GROUP);
      const added = await group.addItems(requests.map((r) => ({ id: r.id, clientHandle: this.clientHandle(r.id) })));
      const known = requests.filter((r) => group.handles.has(r.id));
      const states = new Map();
      if (known.length > 0) {
        const ids = [...new Set(known.map((r) => r.id))];
        const cached = await group.read(ids, false);
        ids.forEach((id, i) => states.set(id, cached[i]));
        // Items the cache has not seen scanned yet (just added) are read from the device once.
        const unscanned = ids.filter((id) => hresult(states.get(id).error) === E_FAIL);
        if (unscanned.length > 0) {
          const fresh = await group.read(unscanned, true);
          unscanned.forEach((id, i) => states.set(id, fresh[i]));
        }
      }
      return requests.map((r) => states.get(r.id) || { vt: 0, value: null, quality: 0, time: 0n, error: added.get(r.id).error });
    });
  }

  async flushWrites() {
    const requests = this.pendingWrites.splice(0);
    await this.answer(requests, async () => {
      const group = this.groups.get(WRITE_GROUP);
      const added = await group.addItems(requests.map((r) => ({ id: r.id, clientHandle: this.clientHandle(r.id) })));
      const known = requests.filter((r) => group.handles.has(r.id));
      const results = new Map();
      if (known.length > 0) {
        const errors = await group.write(known.map((r) => r.id), known.map((r) => r.value));
        known.forEach((r, i) => results.set(r, errors[i]));
      }
      return requests.map((r) => (results.has(r) ? results.get(r) : added.get(r.id).error));
    });
  }

  // Runs one batch in turn with the group operations and settles every request of it.
  async answer(requests, work) {
    try {
      const results = await this.serialized(async () => {
        if (!this.session) throw new NotConnectedError();
        return work();
      });
      requests.forEach((r, i) => r.resolve(results[i]));
    } catch (error) {
      requests.forEach((r) => r.reject(error instanceof ComError || error instanceof NotConnectedError ? error : new NotConnectedError()));
    }
  }
}

module.exports = { DaLink, NotConnectedError, succeeded };

// The gateway's standing as an AE client of TessalyRun: one event subscription, kept across restarts.
"use strict";

const { EventEmitter } = require("node:events");
const { ComError } = require("../bus/ComBus");
const { AeSession } = require("./AeSession");
const { eventSink } = require("./EventSink");

const SINK_PATH = "/com/dalmoret/TessalyUa/EventSink";
const CLIENT_SUBSCRIPTION = 1;
const REFRESH_LIMIT_MS = 30000;

class AeNotConnectedError extends Error {
  constructor() {
    super("TessalyRun's event server is not connected");
  }
}

// Events: "connected"; "lost"; "events" (events, refresh) for each batch the server sends.
class AeLink extends EventEmitter {
  constructor(bus, options) {
    super();
    this.bus = bus;
    this.createSession = options.createSession || (() => new AeSession(bus));
    this.reconnectMinMs = options.reconnectMinMs;
    this.reconnectMaxMs = options.reconnectMaxMs;
    this.log = options.log || (() => {});
    this.session = null;
    this.attempt = 0;
    this.reconnectTimer = null;
    this.stopped = false;
    this.refreshes = []; // { resolve, reject } of refreshes waiting for their last batch
    this.connecting = null;
  }

  get connected() {
    return this.session !== null;
  }

  async start() {
    await this.bus.watchServer((owner) => {
      if (this.session && owner !== this.owner) this.lose("TessalyRun left the bus");
    });
    this.bus.serveObject(SINK_PATH, eventSink((subscription, events, refresh, lastRefresh) => this.onEvents(subscription, events, refresh, lastRefresh)));
    await this.connect();
  }

  async stop() {
    this.stopped = true;
    clearTimeout(this.reconnectTimer);
    await this.connecting;
    const session = this.session;
    this.session = null;
    this.failRefreshes();
    if (session) await session.close();
  }

  connect() {
    this.connecting = (async () => {
      if (this.stopped || this.session) return;
      const session = this.createSession();
      try {
        this.owner = await this.bus.serverOwner();
        await session.open(SINK_PATH, CLIENT_SUBSCRIPTION);
        this.session = session;
        this.attempt = 0;
        this.log("subscribed to TessalyRun's events");
        this.emit("connected");
      } catch (error) {
        await session.close().catch(() => {});
        this.log(`TessalyRun's event server not reached: ${error.message}`);
        this.scheduleReconnect();
      }
    })();
    return this.connecting;
  }

  lose(reason) {
    if (!this.session) return;
    this.session = null;
    this.failRefreshes();
    this.log(`lost TessalyRun's event server: ${reason}`);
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

  // A call on the session; a transport failure means the server went away.
  async use(work) {
    if (!this.session) throw new AeNotConnectedError();
    try {
      return await work(this.session);
    } catch (error) {
      if (!(error instanceof ComError)) this.lose(error.message);
      throw error;
    }
  }

  // Asks for the state of every active or unacknowledged condition; resolves once the last batch of
  // it came (its events are emitted as "events" with refresh set before that).
  refresh() {
    return new Promise((resolve, reject) => {
      const waiter = { resolve, reject };
      waiter.timer = setTimeout(() => this.settle(waiter, new Error("the refresh did not finish")), REFRESH_LIMIT_MS);
      this.refreshes.push(waiter);
      this.use((session) => session.refresh()).catch((error) => this.settle(waiter, error));
    });
  }

  settle(waiter, error) {
    const index = this.refreshes.indexOf(waiter);
    if (index < 0) return;
    this.refreshes.splice(index, 1);
    clearTimeout(waiter.timer);
    if (error) waiter.reject(error);
    else waiter.resolve();
  }

  failRefreshes() {
    for (const waiter of [...this.refreshes]) this.settle(waiter, new AeNotConnectedError());
  }

  // Acknowledges one condition in the user's name: the entry's HRESULT.
  acknowledge(user, comment, source, condition, activeTime, cookie) {
    return this.use((session) => session.acknowledge(user, comment, source, condition, activeTime, cookie));
  }

  onEvents(subscription, events, refresh, lastRefresh) {
    if (subscription !== CLIENT_SUBSCRIPTION || !this.session) return;
    this.emit("events", events, refresh);
    // The server runs one refresh at a time, so its last batch answers the oldest waiting one.
    if (refresh && lastRefresh && this.refreshes.length > 0) this.settle(this.refreshes[0]);
  }
}

module.exports = { AeLink, AeNotConnectedError, SINK_PATH };

// The server's status and counters read every few seconds while a page is open, with the device
// traffic of the last minutes for the line health plot.
"use strict";

const { EventEmitter } = require("node:events");

const HISTORY_MS = 5 * 60 * 1000;
const TRAFFIC = { reads: "TagDeviceReads", writes: "TagDeviceWrite", updates: "TagCacheUpdates" };

// Events: "status" ({ status, traffic } or { error }).
class ServerWatch extends EventEmitter {
  constructor(management, periodMs) {
    super();
    this.management = management;
    this.periodMs = periodMs;
    this.viewers = 0;
    this.timer = null;
    this.last = null;
    this.traffic = []; // [{ time, reads, writes, updates }] per second, over HISTORY_MS
    this.previous = null;
  }

  viewer(delta) {
    this.viewers += delta;
    if (this.viewers > 0 && !this.timer) {
      this.timer = setInterval(() => this.poll(), this.periodMs);
      this.poll();
    } else if (this.viewers === 0 && this.timer) {
      clearInterval(this.timer);
      this.timer = null;
    }
  }

  async poll() {
    if (this.polling) return;
    this.polling = true;
    try {
      const status = await this.management.status();
      this.record(status);
      this.last = { status, traffic: this.traffic };
    } catch (error) {
      this.last = { error: `server status not available: ${error.message}` };
    } finally {
      this.polling = false;
    }
    this.emit("status", this.last);
  }

  // Device traffic per second between two polls; a clear of the counters starts afresh.
  record(status) {
    const now = Date.now();
    const values = {};
    for (const [key, name] of Object.entries(TRAFFIC)) values[key] = status.counters.find((c) => c.name === name)?.value ?? 0;
    const previous = this.previous;
    this.previous = { time: now, ...values };
    if (!previous) return;
    const seconds = (now - previous.time) / 1000;
    if (seconds <= 0) return;
    const sample = { time: new Date(now).toISOString() };
    for (const key of Object.keys(TRAFFIC)) sample[key] = Math.max(0, values[key] - previous[key]) / seconds;
    this.traffic.push(sample);
    while (this.traffic.length > 0 && now - Date.parse(this.traffic[0].time) > HISTORY_MS) this.traffic.shift();
  }

  async clearCounters() {
    await this.management.clearCounters();
    await this.poll();
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
  }
}

module.exports = { ServerWatch };

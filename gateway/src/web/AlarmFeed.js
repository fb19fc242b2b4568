// The conditions the page shows: every active or unacknowledged one, from the gateway's event
// subscription, with what an acknowledgement needs (its active time and last cookie).
"use strict";

const { EventEmitter } = require("node:events");
const { filetimeToDate } = require("../bus/Variant");

const CONDITION_EVENT = 4;
const STATE_ACTIVE = 2;
const STATE_ACKED = 4;

const keyOf = (source, condition) => `${source}\u0000${condition}`;
const isoOf = (time) => filetimeToDate(time)?.toISOString() ?? null;

// Events: "alarms" (the whole list, newest first) after each batch that changed it.
class AlarmFeed extends EventEmitter {
  constructor(events) {
    super();
    this.events = events;
    this.conditions = new Map(); // source + condition -> shown condition with its ack data
    events.on("events", (batch) => this.apply(batch));
    events.on("connected", () => this.emit("alarms", this.list()));
    events.on("lost", () => {
      this.conditions.clear();
      this.emit("alarms", this.list());
    });
  }

  get connected() {
    return this.events.connected;
  }

  apply(batch) {
    let changed = false;
    for (const event of batch) {
      if (event.eventType !== CONDITION_EVENT) continue;
      const key = keyOf(event.source, event.condition);
      const active = (event.newState & STATE_ACTIVE) !== 0;
      const acked = (event.newState & STATE_ACKED) !== 0;
      changed = true;
      if (!active && acked) {
        this.conditions.delete(key);
        continue;
      }
      this.conditions.set(key, {
        source: event.source,
        condition: event.condition,
        subCondition: event.subCondition,
        severity: event.severity,
        message: event.message,
        time: isoOf(event.time),
        active,
        acked,
        activeTime: event.activeTime,
        cookie: event.cookie,
      });
    }
    if (changed) this.emit("alarms", this.list());
  }

  // As the page gets them: without the cookie and with the active time as text.
  list() {
    return [...this.conditions.values()]
      .map(({ activeTime, cookie, ...shown }) => ({ ...shown, activeTime: isoOf(activeTime) }))
      .sort((a, b) => (b.time || "").localeCompare(a.time || ""));
  }

  // Acknowledges a shown condition in the user's name: its HRESULT, or null when it is not shown.
  async acknowledge(user, comment, source, condition) {
    const shown = this.conditions.get(keyOf(source, condition));
    if (!shown) return null;
    return this.events.acknowledge(user, comment, source, condition, shown.activeTime, shown.cookie);
  }
}

module.exports = { AlarmFeed };

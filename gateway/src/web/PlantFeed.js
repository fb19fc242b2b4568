// The plant as the page sees it: the address space with each item's last value, quality and time,
// kept live by a DA subscription of every item while at least one page is open.
"use strict";

const { EventEmitter } = require("node:events");
const { filetimeToDate } = require("../bus/Variant");
const { hresult } = require("../bus/ComBus");
const { qualityName } = require("./QualityNames");

const OPC_WRITEABLE = 2;
const FLUSH_MS = 200;

// A value as JSON carries it: 64-bit integers and dates as text the page shows as they are.
function plainValue(value) {
  if (typeof value === "bigint") return value.toString();
  if (value instanceof Date) return value.toISOString();
  if (Array.isArray(value)) return value.map(plainValue);
  return value;
}

function itemState(id, state) {
  const error = hresult(state.error ?? 0);
  const { name, level } = qualityName(state.quality);
  const time = filetimeToDate(state.time);
  return {
    id,
    value: error & 0x80000000 ? null : plainValue(state.value),
    quality: state.quality,
    qualityName: error & 0x80000000 ? `error 0x${error.toString(16).toUpperCase()}` : name,
    level: error & 0x80000000 ? "bad" : level,
    time: time ? time.toISOString() : null,
  };
}

// Events: "tree" (tree message), "values" (array of item states, batched), "link" (connected).
class PlantFeed extends EventEmitter {
  constructor(link, rate) {
    super();
    this.link = link;
    this.rate = rate;
    this.tree = { branches: [], leaves: [] };
    this.descriptions = new Map();
    this.states = new Map(); // item ID -> last state as the page gets it
    this.subscribed = new Set();
    this.viewers = 0;
    this.pending = new Map();
    link.on("connected", (tree, descriptions) => this.onTree(tree, descriptions));
    link.on("lost", () => this.emit("link", false));
    link.on("change", (id, state) => this.onChange(id, state));
  }

  get connected() {
    return this.link.connected;
  }

  treeMessage() {
    const leaves = this.tree.leaves.map((leaf) => {
      const d = this.descriptions.get(leaf.id) || {};
      return { ...leaf, type: d.canonicalType ?? 0, writable: Boolean((d.rights ?? 0) & OPC_WRITEABLE) };
    });
    return { type: "tree", branches: this.tree.branches, leaves };
  }

  snapshot() {
    return [...this.states.values()];
  }

  description(id) {
    return this.descriptions.get(id);
  }

  onTree(tree, descriptions) {
    this.tree = tree;
    this.descriptions = descriptions;
    const ids = new Set(tree.leaves.map((leaf) => leaf.id));
    for (const id of this.states.keys()) if (!ids.has(id)) this.states.delete(id);
    if (this.viewers > 0) this.follow(ids);
    this.emit("tree", this.treeMessage());
    this.emit("link", true);
  }

  onChange(id, state) {
    const shown = itemState(id, state);
    this.states.set(id, shown);
    this.pending.set(id, shown);
    if (this.pending.size === 1) {
      setTimeout(() => {
        const batch = [...this.pending.values()];
        this.pending.clear();
        this.emit("values", batch);
      }, FLUSH_MS).unref();
    }
  }

  // A page opened (1) or closed (-1): the subscription lives while any page is open.
  viewer(delta) {
    this.viewers += delta;
    this.follow(this.viewers > 0 ? new Set(this.tree.leaves.map((leaf) => leaf.id)) : new Set());
  }

  // Subscribes the items of wanted and ends the subscription of the others.
  follow(wanted) {
    for (const id of this.subscribed) {
      if (!wanted.has(id)) {
        this.subscribed.delete(id);
        this.link.subscribe(id, this.rate, -1);
      }
    }
    for (const id of wanted) {
      if (!this.subscribed.has(id)) {
        this.subscribed.add(id);
        this.link.subscribe(id, this.rate, 1);
      }
    }
  }
}

module.exports = { PlantFeed, itemState, plainValue };

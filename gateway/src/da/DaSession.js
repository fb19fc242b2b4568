// One DA server object of TessalyRun and the groups the gateway keeps on it, through the bus contract.
"use strict";

const { hresult, succeeded, COM, OPC, DA_CLASS_PATH, ComError } = require("../bus/ComBus");
const { fromBus, toBus } = require("../bus/Variant");

const OPC_BRANCH = 1;
const OPC_LEAF = 2;
const OPC_FLAT = 3;
const OPC_BROWSE_UP = 1;
const OPC_BROWSE_DOWN = 2;
const OPC_BROWSE_TO = 3;
const OPC_DS_CACHE = 1;
const OPC_DS_DEVICE = 2;
const ENUM_CHUNK = 1000;

// A group of the server object: its bus path and the server handle of each item it holds.
class DaGroup {
  constructor(bus, path, serverGroup, clientGroup) {
    this.bus = bus;
    this.path = path;
    this.serverGroup = serverGroup;
    this.clientGroup = clientGroup;
    this.handles = new Map(); // item ID -> server handle
  }

  // Adds the items not yet in the group; returns Map item ID -> { canonicalType, rights } or { error }.
  async addItems(items) {
    const wanted = items.filter((item) => !this.handles.has(item.id));
    const answers = new Map();
    if (wanted.length === 0) return answers;
    const definitions = wanted.map((item) => ["", item.id, true, item.clientHandle, Buffer.alloc(0), 0, 0]);
    const [hr, results, errors] = await this.bus.call(this.path, OPC + "IOPCItemMgt", "AddItems", "a(ssbuayqq)", [definitions]);
    if (!succeeded(hr)) throw new ComError("IOPCItemMgt.AddItems", hr);
    wanted.forEach((item, i) => {
      const error = hresult(errors[i]);
      if (!succeeded(error)) {
        answers.set(item.id, { error });
        return;
      }
      const [serverHandle, canonicalType, , rights] = results[i];
      this.handles.set(item.id, serverHandle);
      answers.set(item.id, { canonicalType, rights });
    });
    return answers;
  }

  async removeItems(ids) {
    const present = ids.filter((id) => this.handles.has(id));
    if (present.length === 0) return;
    const handles = present.map((id) => this.handles.get(id));
    present.forEach((id) => this.handles.delete(id));
    await this.bus.call(this.path, OPC + "IOPCItemMgt", "RemoveItems", "au", [handles]);
  }

  // Reads the items (all in the group) from the cache or the device: one entry per ID, in order.
  async read(ids, fromDevice) {
    const handles = ids.map((id) => this.handles.get(id));
    const [hr, states, errors] = await this.bus.call(this.path, OPC + "IOPCSyncIO", "Read", "uau", [
      fromDevice ? OPC_DS_DEVICE : OPC_DS_CACHE,
      handles,
    ]);
    if (!succeeded(hr)) throw new ComError("IOPCSyncIO.Read", hr);
    return ids.map((_, i) => {
      const [, time, quality, , value] = states[i];
      return { ...fromBus(value), quality, time: BigInt(time), error: hresult(errors[i]) };
    });
  }

  // Writes { vt, value } per item; returns the per-item HRESULTs.
  async write(ids, values) {
    const handles = ids.map((id) => this.handles.get(id));
    const busValues = values.map((v) => toBus(v.vt, v.value));
    const [hr, errors] = await this.bus.call(this.path, OPC + "IOPCSyncIO", "Write", "aua(qv)", [handles, busValues]);
    if (!succeeded(hr)) throw new ComError("IOPCSyncIO.Write", hr);
    return errors.map(hresult);
  }

  // Attributes of every item in the group: Map item ID -> { euType, euInfo }.
  async attributes() {
    const [hr, enumerator] = await this.bus.call(this.path, OPC + "IOPCItemMgt", "CreateEnumerator", "s", [
      "IEnumOPCItemAttributes",
    ]);
    const found = new Map();
    if (hresult(hr) !== 0 || enumerator === "/") return found;
    try {
      for (;;) {
        const [nextHr, elements] = await this.bus.call(enumerator, OPC + "IEnumOPCItemAttributes", "Next", "u", [ENUM_CHUNK]);
        for (const element of elements) {
          found.set(element[1], { euType: element[9], euInfo: fromBus(element[10]).value });
        }
        if (hresult(nextHr) !== 0 || elements.length === 0) break;
      }
    } finally {
      await this.bus.release(enumerator);
    }
    return found;
  }

  async advise(sinkPath) {
    const [, point] = await this.bus.callOk(this.path, COM + "IConnectionPointContainer", "FindConnectionPoint", "s", [
      "IOPCDataCallback",
    ]);
    try {
      await this.bus.callOk(point, COM + "IConnectionPoint", "Advise", "o", [sinkPath]);
    } finally {
      await this.bus.release(point);
    }
  }
}

class DaSession {
  constructor(bus) {
    this.bus = bus;
    this.server = null;
  }

  async open() {
    const [, server] = await this.bus.callOk(DA_CLASS_PATH, COM + "IClassFactory", "CreateInstance", "s", ["IOPCServer"]);
    this.server = server;
  }

  // Releasing the server object drops its groups with it.
  async close() {
    const server = this.server;
    this.server = null;
    await this.bus.release(server);
  }

  async addGroup(name, rate, active, clientGroup) {
    const [, serverGroup, , path] = await this.bus.callOk(this.server, OPC + "IOPCServer", "AddGroup", "sbuuaiadus", [
      name, active, rate, clientGroup, [], [], 0, "IOPCItemMgt",
    ]);
    return new DaGroup(this.bus, path, serverGroup, clientGroup);
  }

  async removeGroup(group) {
    await this.bus.call(this.server, OPC + "IOPCServer", "RemoveGroup", "ub", [group.serverGroup, true]);
    await this.bus.release(group.path);
  }

  // The whole address space: { branches: [{ id, name, parent }], leaves: [{ id, name, parent }] },
  // parents first. Branches are walked; the leaves come in one flat listing of full item IDs, whose
  // last "." separates the parent branch from the name (names have no dots).
  async browse() {
    const iface = OPC + "IOPCBrowseServerAddressSpace";
    const call = (member, signature, body) => this.bus.call(this.server, iface, member, signature, body);
    const branches = [];
    await call("ChangeBrowsePosition", "us", [OPC_BROWSE_TO, ""]);
    const walk = async (parent) => {
      for (const name of await this.browseNames(OPC_BRANCH)) {
        const [downHr] = await call("ChangeBrowsePosition", "us", [OPC_BROWSE_DOWN, name]);
        if (!succeeded(downHr)) continue;
        const [, id] = await call("GetItemID", "s", [""]);
        branches.push({ id, name, parent });
        await walk(id);
        await call("ChangeBrowsePosition", "us", [OPC_BROWSE_UP, ""]);
      }
    };
    await walk("");
    const branchIds = new Set(branches.map((branch) => branch.id));
    const leaves = (await this.browseNames(OPC_FLAT)).map((id) => {
      const dot = id.lastIndexOf(".");
      const parent = dot > 0 && branchIds.has(id.slice(0, dot)) ? id.slice(0, dot) : "";
      return { id, name: parent ? id.slice(dot + 1) : id, parent };
    });
    return { branches, leaves };
  }

  async browseNames(filterType) {
    const [hr, enumerator] = await this.bus.call(this.server, OPC + "IOPCBrowseServerAddressSpace", "BrowseOPCItemIDs", "usqu", [
      filterType, "", 0, 0,
    ]);
    if (!succeeded(hr) || enumerator === "/") return [];
    const names = [];
    try {
      for (;;) {
        const [nextHr, chunk] = await this.bus.call(enumerator, OPC + "IEnumString", "Next", "u", [ENUM_CHUNK]);
        names.push(...chunk);
        if (hresult(nextHr) !== 0 || chunk.length === 0) break;
      }
    } finally {
      await this.bus.release(enumerator);
    }
    return names;
  }

  // Canonical type, rights and engineering-unit information of every leaf, from an inactive group
  // that lives only for the question: Map item ID -> { canonicalType, rights, euType, euInfo } or { error }.
  async describe(leaves) {
    // No name: the server makes one up, so a group left behind by a failed pass never clashes.
    const group = await this.addGroup("", 0, false, 0);
    try {
      const answers = await group.addItems(leaves.map((leaf, i) => ({ id: leaf.id, clientHandle: i + 1 })));
      const attributes = await group.attributes();
      for (const [id, answer] of answers) Object.assign(answer, attributes.get(id) || { euType: 0, euInfo: null });
      return answers;
    } finally {
      await this.removeGroup(group);
    }
  }
}

module.exports = { DaSession, DaGroup };

// The bus side of the hosting contract: calls on TessalyRun's objects with explicit signatures, HRESULTs.
"use strict";

const dbus = require("dbus-next");

const SERVICE = "com.dalmoret.Tessaly35";
const DA_CLASS_PATH = "/com/dalmoret/Tessaly35/class/F25BA388D0CA4274876B94094C6558B7";
const COM = "com.dalmoret.COM.";
const OPC = "com.dalmoret.OPC.";

const S_OK = 0;
const S_FALSE = 1;

// An HRESULT travels as a signed 32-bit integer; we compare them unsigned.
function hresult(value) {
  return Number(value) >>> 0;
}

function succeeded(hr) {
  return (hresult(hr) & 0x80000000) === 0;
}

function formatHresult(hr) {
  return "0x" + hresult(hr).toString(16).toUpperCase().padStart(8, "0");
}

// A call the server answered with a failed HRESULT (the bus itself worked).
class ComError extends Error {
  constructor(what, hr) {
    super(`${what} answered ${formatHresult(hr)}`);
    this.hr = hresult(hr);
  }
}

// One connection to the bus and the calls of the contract on it. Transport failures (the server
// gone, an object unknown after a restart) surface as the bus library's errors; callers treat them
// as a lost server.
class ComBus {
  // onFatal(error): the bus connection itself failed (no bus daemon, or it went away).
  constructor(options = {}) {
    this.bus = options.system ? dbus.systemBus() : dbus.sessionBus();
    this.timeoutMs = options.timeoutMs || 30000;
    this.bus.on("error", (error) => (options.onFatal || ((e) => console.error(`tessaly-ua: bus: ${e.message}`)))(error));
  }

  // Calls member of interface on path; returns the out arguments (HRESULT first).
  async call(path, iface, member, signature, body) {
    const message = new dbus.Message({
      destination: SERVICE,
      path,
      interface: iface,
      member,
      signature: signature || "",
      body: body || [],
    });
    let timer;
    const timeout = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${member} on ${path}: no answer within ${this.timeoutMs} ms`)), this.timeoutMs);
    });
    try {
      const reply = await Promise.race([this.bus.call(message), timeout]);
      return reply.body;
    } finally {
      clearTimeout(timer);
    }
  }

  // As call, and a failed HRESULT becomes a ComError.
  async callOk(path, iface, member, signature, body) {
    const out = await this.call(path, iface, member, signature, body);
    if (!succeeded(out[0])) throw new ComError(`${iface.replace(/^.*\./, "")}.${member}`, out[0]);
    return out;
  }

  async release(path) {
    if (!path || path === "/") return;
    try {
      await this.call(path, COM + "IUnknown", "Release");
    } catch {
      // The object went with its server; nothing to release.
    }
  }

  // Calls onChange(newOwner) whenever the server's well-known name changes owner ("" when it left).
  async watchServer(onChange) {
    const proxy = await this.bus.getProxyObject("org.freedesktop.DBus", "/org/freedesktop/DBus");
    this.daemon = proxy.getInterface("org.freedesktop.DBus");
    this.daemon.on("NameOwnerChanged", (name, _old, owner) => {
      if (name !== SERVICE) return;
      this.forgetCallers();
      onChange(owner);
    });
  }

  // The unique bus name that owns the server's well-known name now ("" when none).
  async serverOwner() {
    try {
      return await this.daemon.GetNameOwner(SERVICE);
    } catch {
      return "";
    }
  }

  // Serves an object of ours at path: object { interface, methods: { Name(...args) -> HRESULT } }.
  // Only a connection of the process that owns the server's name may call it (the server makes its
  // callbacks on a connection of their own); any other peer gets AccessDenied and cannot feed us values.
  serveObject(path, object) {
    this.callers = new Map(); // unique name -> Promise of whether it is the server's process
    this.bus.addMethodHandler((message) => {
      if (message.path !== path) return false;
      this.isServerProcess(message.sender).then((allowed) => {
        const method = message.interface === object.interface ? object.methods[message.member] : undefined;
        if (!allowed) {
          this.bus.send(dbus.Message.newError(message, "org.freedesktop.DBus.Error.AccessDenied", "only TessalyRun may call this object"));
        } else if (!method) {
          this.bus.send(dbus.Message.newError(message, "org.freedesktop.DBus.Error.UnknownMethod", `no method ${message.member}`));
        } else {
          this.bus.send(dbus.Message.newMethodReturn(message, "i", [method(...message.body)]));
        }
      });
      return true;
    });
  }

  isServerProcess(sender) {
    let answer = this.callers.get(sender);
    if (!answer) {
      answer = Promise.all([this.pidOf(sender), this.pidOf(SERVICE)]).then(([pid, server]) => pid !== 0 && pid === server);
      this.callers.set(sender, answer);
    }
    return answer;
  }

  async pidOf(name) {
    try {
      return await this.daemon.GetConnectionUnixProcessID(name);
    } catch {
      return 0;
    }
  }

  // Who is allowed changes with the server's process.
  forgetCallers() {
    this.callers?.clear();
  }

  disconnect() {
    this.bus.disconnect();
  }
}

module.exports = { ComBus, ComError, hresult, succeeded, formatHresult, SERVICE, DA_CLASS_PATH, COM, OPC, S_OK, S_FALSE };

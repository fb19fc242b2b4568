// Test support: the demo plant on two plcsim lines, TessalyRun by D-Bus activation on a private bus,
// and tessaly-ua in front of it, each in a temporary folder of its own.
"use strict";

const { spawn, spawnSync } = require("node:child_process");
const fs = require("node:fs");
const net = require("node:net");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");

const SOURCE_DIR = path.resolve(__dirname, "../../..");
const BIN_DIR = process.env.TESSALY_BIN_DIR || path.join(SOURCE_DIR, "build/bin");
const GATEWAY = path.resolve(__dirname, "../../bin/tessaly-ua.js");
const KEY = "HKLM\\SOFTWARE\\Dalmoret\\Tessaly35 DA and Tessaly35 AE";

// Resolves with the first line of stream that matches pattern (rejects after limitMs).
function waitForLine(stream, pattern, limitMs, what) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    const seen = [];
    const timer = setTimeout(() => {
      lines.close();
      reject(new Error(`${what}: no line like ${pattern} within ${limitMs} ms; saw:\n${seen.join("\n")}`));
    }, limitMs);
    lines.on("line", (line) => {
      seen.push(line);
      if (pattern.test(line)) {
        clearTimeout(timer);
        lines.removeAllListeners("line");
        lines.on("line", () => {}); // keep draining the stream
        resolve(line);
      }
    });
  });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on("error", reject);
  });
}

// One plcsim line; command() sends one command and resolves with its answer line.
class PlcLine {
  constructor(link, stations, env) {
    this.process = spawn(path.join(BIN_DIR, "plcsim"), ["--pty", link, ...stations.flatMap((s) => ["--station", s])], {
      env,
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.lines = readline.createInterface({ input: this.process.stdout });
    this.waiting = [];
    this.ready = new Promise((resolve) => (this.onReady = resolve));
    this.lines.on("line", (line) => {
      if (line === "ready" && this.onReady) {
        this.onReady();
        this.onReady = null;
        return;
      }
      const next = this.waiting.shift();
      if (next) next(line);
    });
  }

  command(text) {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.process.stdin.write(text + "\n");
    });
  }

  stop() {
    this.process.kill("SIGTERM");
  }
}

class Plant {
  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), "tessaly-ua-"));
    this.env = {
      ...process.env,
      TESSALY_REGISTRY: path.join(this.dir, "registry.db"),
      TESSALY_TRACE_DIR: this.dir,
      XDG_DATA_HOME: path.join(this.dir, "data"),
      XDG_CONFIG_HOME: path.join(this.dir, "config"),
      XDG_STATE_HOME: path.join(this.dir, "state"),
    };
    delete this.env.DBUS_STARTER_BUS_TYPE;
    delete this.env.DBUS_STARTER_ADDRESS;
    this.children = [];
  }

  run(program, args) {
    const result = spawnSync(path.join(BIN_DIR, program), args, { env: this.env, encoding: "utf8" });
    if (result.status !== 0) throw new Error(`${program} ${args.join(" ")}: ${result.stderr || result.stdout}`);
    return result.stdout;
  }

  async startBus() {
    fs.mkdirSync(path.join(this.dir, "data/dbus-1/services"), { recursive: true });
    const config = path.join(this.dir, "bus.conf");
    fs.writeFileSync(
      config,
      `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${this.dir}</listen>
  <servicedir>${this.dir}/data/dbus-1/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
    );
    this.daemon = spawn("dbus-daemon", [`--config-file=${config}`, "--print-address=1", "--nofork"], {
      env: this.env,
      stdio: ["ignore", "pipe", "inherit"],
    });
    this.env.DBUS_SESSION_BUS_ADDRESS = await waitForLine(this.daemon.stdout, /^unix:/, 10000, "dbus-daemon");
  }

  // The demo plant: Line1 (PumpStation station 1 CPU 4, TankFarm station 2 CPU 9) and Line2
  // (BoosterStation station 1 CPU 2, Boiler station 2 CPU 4) on plcsim; TessalyRun registered.
  // counters: TessalyRun publishes its counters as items ("__Counters", with the line counters).
  async start({ counters = false } = {}) {
    await this.startBus();
    this.line1 = new PlcLine(path.join(this.dir, "line1"), ["1:4", "2:9"], this.env);
    this.line2 = new PlcLine(path.join(this.dir, "line2"), ["1:2", "2:4"], this.env);
    await Promise.all([this.line1.ready, this.line2.ready]);
    this.run("TessalyRun", ["/RegServer"]);
    this.run("tessaly-reg", ["add", `${KEY}\\Configuration`, "/v", "FileName", "/d", path.join(SOURCE_DIR, "examples/plant.txt"), "/f"]);
    if (counters) this.run("tessaly-reg", ["add", KEY, "/v", "CreateCounters", "/t", "REG_DWORD", "/d", "1", "/f"]);
    const serial = "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM";
    this.run("tessaly-reg", ["add", serial, "/v", "COM1:", "/d", path.join(this.dir, "line1"), "/f"]);
    this.run("tessaly-reg", ["add", serial, "/v", "COM2:", "/d", path.join(this.dir, "line2"), "/f"]);
  }

  // Runs the gateway program with these settings; resolves with its endpoint URL.
  async startGateway(settings = {}) {
    this.port = await freePort();
    this.webPort = await freePort();
    this.webUrl = `http://127.0.0.1:${this.webPort}/`;
    const configFile = path.join(this.dir, "ua.json");
    fs.writeFileSync(configFile, JSON.stringify({ reconnectMinMs: 200, reconnectMaxMs: 2000, ...settings }));
    this.gateway = spawn(process.execPath, [GATEWAY, "--config", configFile, "--listen", `127.0.0.1:${this.port}`, "--web", `127.0.0.1:${this.webPort}`], {
      env: this.env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    this.gatewayOutput = [];
    this.gateway.stderr.on("data", (chunk) => this.gatewayOutput.push(chunk.toString()));
    const exited = new Promise((_, reject) => this.gateway.once("exit", () => reject(new Error("tessaly-ua exited at start"))));
    exited.catch(() => {}); // its later, ordinary exit is no failure
    try {
      await Promise.race([waitForLine(this.gateway.stdout, /web page on/, 60000, "tessaly-ua"), exited]);
    } catch (error) {
      error.message += `\nexit code ${this.gateway.exitCode}, standard error:\n${this.gatewayOutput.join("")}`;
      throw error;
    }
    return `opc.tcp://localhost:${this.port}`;
  }

  gatewayCli(args, input) {
    return spawnSync(process.execPath, [GATEWAY, ...args], { env: this.env, input: input ?? "", encoding: "utf8" });
  }

  // The process id of TessalyRun, through the bus daemon.
  serverPid() {
    const result = spawnSync(
      "dbus-send",
      ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID", "string:com.dalmoret.Tessaly35"],
      { env: this.env, encoding: "utf8" },
    );
    const match = /uint32 (\d+)/.exec(result.stdout);
    return match ? Number(match[1]) : 0;
  }

  async stop() {
    if (this.gateway && this.gateway.exitCode === null) {
      const exited = new Promise((resolve) => this.gateway.once("exit", resolve));
      this.gateway.kill("SIGTERM");
      await Promise.race([exited, new Promise((resolve) => setTimeout(resolve, 5000))]);
      if (this.gateway.exitCode === null) this.gateway.kill("SIGKILL");
    }
    const pid = this.daemon ? this.serverPid() : 0;
    if (pid) process.kill(pid, "SIGKILL");
    this.line1?.stop();
    this.line2?.stop();
    this.daemon?.kill("SIGTERM");
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { Plant, waitForLine };

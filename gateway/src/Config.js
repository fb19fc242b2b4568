// The gateway's configuration: a JSON file of settings over the defaults, and --listen.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

class ConfigError extends Error {}

function configHome() {
  return process.env.XDG_CONFIG_HOME || path.join(os.homedir(), ".config");
}

function stateHome() {
  return process.env.XDG_STATE_HOME || path.join(os.homedir(), ".local", "state");
}

function defaults() {
  return {
    listen: "127.0.0.1:4840",
    web: "127.0.0.1:8080",
    webRate: 1000,
    maxSessions: 10,
    maxMonitoredItemsPerSession: 1000,
    readRate: 1000,
    readKeepMs: 600000,
    reconnectMinMs: 500,
    reconnectMaxMs: 30000,
    namespaceUri: "urn:dalmoret:tessaly:da",
    usersFile: path.join(configHome(), "tessaly", "ua-users.json"),
    pkiDir: path.join(stateHome(), "tessaly", "ua-pki"),
    trustUnknownClients: false,
    system: false,
  };
}

// What each setting must be; a number setting names its smallest and largest value.
const KINDS = {
  listen: "string",
  web: "string",
  webRate: [10, 3600000],
  maxSessions: [1, 10000],
  maxMonitoredItemsPerSession: [1, 1000000],
  readRate: [10, 3600000],
  readKeepMs: [1000, 86400000],
  reconnectMinMs: [10, 600000],
  reconnectMaxMs: [10, 3600000],
  namespaceUri: "string",
  usersFile: "string",
  pkiDir: "string",
  trustUnknownClients: "boolean",
  system: "boolean",
};

// HOST:PORT, with an IPv6 host in brackets.
function parseListen(text, what = "listen") {
  const match = /^(?:\[([0-9A-Fa-f:.]+)\]|([^:\s]+)):(\d{1,5})$/.exec(text);
  const port = match ? Number(match[3]) : NaN;
  if (!match || port < 1 || port > 65535) throw new ConfigError(`${what} "${text}" is not HOST:PORT (port 1 to 65535)`);
  return { host: match[1] || match[2], port };
}

function check(settings, where) {
  for (const [key, value] of Object.entries(settings)) {
    const kind = KINDS[key];
    if (kind === undefined) throw new ConfigError(`${where}: unknown setting "${key}"`);
    if (Array.isArray(kind)) {
      if (!Number.isInteger(value) || value < kind[0] || value > kind[1]) {
        throw new ConfigError(`${where}: "${key}" must be a whole number from ${kind[0]} to ${kind[1]}`);
      }
    } else if (typeof value !== kind) {
      throw new ConfigError(`${where}: "${key}" must be a ${kind}`);
    }
  }
}

// file: a configuration file to read (it must exist), or null for the default one if it exists.
// overrides: settings from the command line, applied last.
function loadConfig(file, overrides = {}) {
  const config = defaults();
  const chosen = file || path.join(configHome(), "tessaly", "ua.json");
  let text = null;
  try {
    text = fs.readFileSync(chosen, "utf8");
  } catch (error) {
    if (file || error.code !== "ENOENT") throw new ConfigError(`${chosen}: ${error.message}`);
  }
  if (text !== null) {
    let settings;
    try {
      settings = JSON.parse(text);
    } catch (error) {
      throw new ConfigError(`${chosen}: not JSON (${error.message})`);
    }
    if (!settings || typeof settings !== "object" || Array.isArray(settings)) throw new ConfigError(`${chosen}: not a JSON object`);
    check(settings, chosen);
    Object.assign(config, settings);
  }
  check(overrides, "command line");
  Object.assign(config, overrides);
  if (config.reconnectMaxMs < config.reconnectMinMs) throw new ConfigError(`"reconnectMaxMs" is below "reconnectMinMs"`);
  config.listen = parseListen(config.listen);
  config.web = parseListen(config.web, "web");
  return config;
}

module.exports = { loadConfig, parseListen, ConfigError };

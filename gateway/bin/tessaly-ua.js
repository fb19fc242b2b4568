#!/usr/bin/env node
// tessaly-ua: the OPC UA gateway of Tessaly, and the management of its users.
"use strict";

const { loadConfig, ConfigError } = require("../src/Config");
const { Users, UserFileError } = require("../src/Users");

const USAGE = `Usage:
  tessaly-ua [--listen HOST:PORT] [--web HOST:PORT] [--config FILE] [--system]
  tessaly-ua user add NAME        (asks for the password, or reads it from standard input)
  tessaly-ua user remove NAME
  tessaly-ua user list
  tessaly-ua --help

Serves TessalyRun's OPC DA items as OPC UA nodes under Objects/Tessaly.
  --listen HOST:PORT  where to listen (default 127.0.0.1:4840). Beyond loopback only
                      SignAndEncrypt with Basic256Sha256 is offered.
  --web HOST:PORT     where the diagnostics web page listens (default 127.0.0.1:8080)
  --config FILE       settings in JSON (default $XDG_CONFIG_HOME/tessaly/ua.json if it exists)
  --system            talk to TessalyRun on the system bus instead of the session bus
Writes (UA or web page) need a user of the user file; reads and subscriptions are open to anonymous sessions.
SIGHUP browses TessalyRun's address space again.`;

class UsageError extends Error {}

function parseArguments(argv) {
  const options = { config: null, overrides: {}, command: null, rest: [] };
  for (let i = 0; i < argv.length; i++) {
    const argument = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new UsageError(`${argument} needs a value`);
      return argv[++i];
    };
    if (argument === "--help" || argument === "-h") options.command = "help";
    else if (argument === "--listen") options.overrides.listen = value();
    else if (argument === "--web") options.overrides.web = value();
    else if (argument === "--config") options.config = value();
    else if (argument === "--system") options.overrides.system = true;
    else if (argument.startsWith("-")) throw new UsageError(`unknown option ${argument}`);
    else if (options.command === null) options.command = argument;
    else options.rest.push(argument);
  }
  return options;
}

// At a terminal the password is typed without echo; otherwise it is the first line of the input.
function readPassword() {
  if (process.stdin.isTTY) return readHiddenLine("Password: ");
  return new Promise((resolve, reject) => {
    let text = "";
    process.stdin.setEncoding("utf8");
    process.stdin.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        process.stdin.pause();
        resolve(text.split("\n")[0].replace(/\r$/, ""));
      }
    });
    process.stdin.on("end", () => resolve(text.replace(/\r?\n$/, "")));
    process.stdin.on("error", reject);
  });
}

function readHiddenLine(prompt) {
  return new Promise((resolve, reject) => {
    process.stderr.write(prompt);
    process.stdin.setRawMode(true);
    process.stdin.setEncoding("utf8");
    let text = "";
    const done = (error) => {
      process.stdin.setRawMode(false);
      process.stdin.pause();
      process.stdin.removeAllListeners("data");
      process.stderr.write("\n");
      if (error) reject(error);
      else resolve(text);
    };
    process.stdin.on("data", (chunk) => {
      for (const c of chunk) {
        if (c === "\r" || c === "\n") return done();
        if (c === "\u0003") return done(new UsageError("cancelled"));
        if (c === "\u007f" || c === "\b") text = text.slice(0, -1);
        else text += c;
      }
    });
    process.stdin.resume();
  });
}

async function userCommand(users, rest) {
  const [action, name] = rest;
  if (action === "list" && rest.length === 1) {
    for (const user of users.names()) console.log(user);
    return 0;
  }
  if (rest.length !== 2) throw new UsageError("user takes add NAME, remove NAME or list");
  if (action === "add") {
    await users.add(name, await readPassword());
    console.log(`tessaly-ua: user ${name} stored`);
    return 0;
  }
  if (action === "remove") {
    if (!users.remove(name)) {
      console.error(`tessaly-ua: no user ${name}`);
      return 1;
    }
    console.log(`tessaly-ua: user ${name} removed`);
    return 0;
  }
  throw new UsageError(`unknown user action ${action}`);
}

async function serve(config, users) {
  const { Gateway } = require("../src/Gateway");
  const log = (text) => console.log(`tessaly-ua: ${text}`);
  // A fault of ours in one request must not take the gateway down for every client.
  process.on("unhandledRejection", (error) => log(`internal error: ${error?.stack || error}`));
  const busLost = (error) => {
    console.error(`tessaly-ua: the ${config.system ? "system" : "session"} bus failed: ${error.message}`);
    process.exit(1);
  };
  const gateway = new Gateway(config, users, log, busLost);
  await gateway.start();
  process.on("SIGHUP", () => gateway.rebrowse().catch((error) => log(`browse failed: ${error.message}`)));
  await new Promise((resolve) => {
    process.once("SIGTERM", resolve);
    process.once("SIGINT", resolve);
  });
  log("stopping");
  await gateway.stop();
  return 0;
}

async function main(argv) {
  try {
    const options = parseArguments(argv);
    if (options.command === "help") {
      console.log(USAGE);
      return 0;
    }
    const config = loadConfig(options.config, options.overrides);
    const users = new Users(config.usersFile);
    if (options.command === "user") return await userCommand(users, options.rest);
    if (options.command !== null) throw new UsageError(`unknown command ${options.command}`);
    return await serve(config, users);
  } catch (error) {
    if (error instanceof UsageError) {
      console.error(`tessaly-ua: ${error.message}\n${USAGE}`);
      return 2;
    }
    if (error instanceof ConfigError || error instanceof UserFileError) {
      console.error(`tessaly-ua: ${error.message}`);
      return 1;
    }
    console.error(`tessaly-ua: ${error.stack || error.message}`);
    return 1;
  }
}

main(process.argv.slice(2)).then((code) => process.exit(code));

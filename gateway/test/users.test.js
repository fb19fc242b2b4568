// The user file: scrypt hashes with a salt of their own, never the password; a broken file lets no one in.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawnSync } = require("node:child_process");
const { afterEach, beforeEach, test } = require("node:test");
const { Users } = require("../src/Users");

const GATEWAY = path.resolve(__dirname, "../bin/tessaly-ua.js");
let dir;
let file;

beforeEach(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "tessaly-ua-users-"));
  file = path.join(dir, "tessaly", "ua-users.json");
});
afterEach(() => fs.rmSync(dir, { recursive: true, force: true }));

test("a stored user is let in with its password only; the file keeps no password", async () => {
  const users = new Users(file);
  await users.add("operator", "Pump-house 7");
  await users.add("engineer", "Pump-house 7");
  const cases = [
    ["operator", "Pump-house 7", true],
    ["engineer", "Pump-house 7", true],
    ["operator", "pump-house 7", false],
    ["operator", "", false],
    ["nobody", "Pump-house 7", false],
    ["constructor", "x", false],
  ];
  for (const [name, password, valid] of cases) assert.equal(await users.verify(name, password), valid, `${name}/${password}`);

  const text = fs.readFileSync(file, "utf8");
  assert.ok(!text.includes("Pump-house"), "the password is in the file");
  const stored = JSON.parse(text).users;
  assert.notEqual(stored.operator.salt, stored.engineer.salt, "two users share a salt");
  assert.notEqual(stored.operator.hash, stored.engineer.hash);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);

  assert.equal(users.remove("operator"), true);
  assert.equal(users.remove("operator"), false);
  assert.equal(await users.verify("operator", "Pump-house 7"), false);
  assert.deepEqual(users.names(), ["engineer"]);
});

test("bad names, empty passwords and broken files are refused with a clear error", async () => {
  const users = new Users(file);
  await assert.rejects(users.add("two words", "x"), /not a user name/);
  await assert.rejects(users.add("operator", ""), /password is empty/);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  for (const broken of ["{not json", "[]", '{"users": 3}']) {
    fs.writeFileSync(file, broken);
    await assert.rejects(users.add("operator", "x"), /not a user file/);
    assert.equal(await users.verify("operator", "x"), false);
    assert.equal(fs.readFileSync(file, "utf8"), broken, "a broken file was overwritten");
  }
});

test("tessaly-ua user add, list and remove", () => {
  const env = { ...process.env, XDG_CONFIG_HOME: dir };
  const run = (args, input = "") => spawnSync(process.execPath, [GATEWAY, ...args], { env, input, encoding: "utf8" });
  const cases = [
    // arguments, standard input, exit code, output that must appear
    [["user", "add", "operator"], "secret one\n", 0, /user operator stored/],
    [["user", "add", "engineer"], "secret two", 0, /user engineer stored/],
    [["user", "list"], "", 0, /^engineer\noperator\n$/],
    [["user", "remove", "operator"], "", 0, /user operator removed/],
    [["user", "remove", "operator"], "", 1, /no user operator/],
    [["user", "add", "bad name"], "x\n", 1, /not a user name/],
    [["user", "add"], "", 2, /user takes add NAME/],
    [["user", "rename", "a"], "", 2, /unknown user action/],
    [["--listen", "127.0.0.1:99999"], "", 1, /not HOST:PORT/],
    [["--listen"], "", 2, /--listen needs a value/],
    [["--frobnicate"], "", 2, /unknown option --frobnicate/],
    [["--config", path.join(dir, "missing.json")], "", 1, /missing\.json/],
  ];
  for (const [args, input, status, output] of cases) {
    const result = run(args, input);
    assert.equal(result.status, status, `${args.join(" ")}: ${result.stderr}`);
    assert.match(result.stdout + result.stderr, output, args.join(" "));
  }
  const users = new Users(path.join(dir, "tessaly", "ua-users.json"));
  return users.verify("engineer", "secret two").then((valid) => assert.equal(valid, true));
});

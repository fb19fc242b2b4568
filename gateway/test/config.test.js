// Settings: defaults, the JSON file, --listen, and the security each listening address gets.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { test } = require("node:test");
const { loadConfig, parseListen } = require("../src/Config");
const { endpointSecurity } = require("../src/ua/Endpoints");

test("--listen takes HOST:PORT, IPv6 in brackets", () => {
  const cases = [
    ["127.0.0.1:4840", { host: "127.0.0.1", port: 4840 }],
    ["0.0.0.0:48400", { host: "0.0.0.0", port: 48400 }],
    ["[::1]:4840", { host: "::1", port: 4840 }],
    ["plant-gw:4840", { host: "plant-gw", port: 4840 }],
  ];
  for (const [text, expected] of cases) assert.deepEqual(parseListen(text), expected, text);
  for (const bad of ["4840", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "host:port", ":4840", "::1:4840"]) {
    assert.throws(() => parseListen(bad), /not HOST:PORT/, bad);
  }
});

test("a configuration file sets what it names; anything wrong in it is an error naming the setting", () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "tessaly-ua-config-"));
  try {
    const file = path.join(dir, "ua.json");
    fs.writeFileSync(file, JSON.stringify({ maxSessions: 3, readRate: 250 }));
    const config = loadConfig(file, { listen: "0.0.0.0:4841" });
    assert.equal(config.maxSessions, 3);
    assert.equal(config.readRate, 250);
    assert.equal(config.maxMonitoredItemsPerSession, 1000);
    assert.deepEqual(config.listen, { host: "0.0.0.0", port: 4841 });

    const cases = [
      ["{", /not JSON/],
      ["[1]", /not a JSON object/],
      ['{"maxSession": 3}', /unknown setting "maxSession"/],
      ['{"maxSessions": 0}', /"maxSessions" must be a whole number from 1/],
      ['{"readRate": "fast"}', /"readRate" must be a whole number/],
      ['{"trustUnknownClients": "yes"}', /"trustUnknownClients" must be a boolean/],
      ['{"reconnectMinMs": 5000, "reconnectMaxMs": 1000}', /"reconnectMaxMs" is below/],
    ];
    for (const [text, error] of cases) {
      fs.writeFileSync(file, text);
      assert.throws(() => loadConfig(file), error, text);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("loopback offers security None too; any other address only SignAndEncrypt with Basic256Sha256", () => {
  const open = { securityModes: ["None", "SignAndEncrypt"], securityPolicies: ["None", "Basic256Sha256"] };
  const closed = { securityModes: ["SignAndEncrypt"], securityPolicies: ["Basic256Sha256"] };
  const cases = [
    ["127.0.0.1", open],
    ["127.1.2.3", open],
    ["localhost", open],
    ["::1", open],
    ["0.0.0.0", closed],
    ["::", closed],
    ["192.168.1.20", closed],
    ["plant-gw", closed],
    ["127.0.0.1.example", closed],
  ];
  for (const [host, expected] of cases) assert.deepEqual(endpointSecurity(host), expected, host);
});

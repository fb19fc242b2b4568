// The diagnostics page in a real browser: headless Chromium on the gateway's page, with the demo
// plant on plcsim behind TessalyRun.
"use strict";

const assert = require("node:assert/strict");
const fs = require("node:fs");
const { after, before, describe, test } = require("node:test");
const { Plant } = require("./support/Plant");
const { openBrowser, CHROMIUM } = require("./support/WebBrowser");

const USER = { name: "operator", password: "Pump-house 7" };
const GENEROUS_MS = 60000;
const LEVEL = "Line1.TankFarm.Tanks.Tank1.Level";
const BOOSTER_CURRENT = "Line2.BoosterStation.Motor.Current";
const PUMP_CURRENT = "Line1.PumpStation.Motor.Current";

describe("the diagnostics page in Chromium", { timeout: 300000, skip: !fs.existsSync(CHROMIUM) && `no ${CHROMIUM}` }, () => {
  const plant = new Plant();
  let browser;
  let page;

  const row = (id) => `[data-item="${id}"]`;
  const textOf = (selector) => page.locator(selector).textContent();
  // Waits until the element's text passes check; fails with what and the text it last had.
  const waitForText = async (selector, check, what) => {
    const deadline = Date.now() + GENEROUS_MS;
    let text = "(none)";
    for (;;) {
      text = await page.locator(selector).textContent({ timeout: 1000 }).catch(() => "(none)");
      if (text !== "(none)" && check(text)) return text;
      if (Date.now() > deadline) assert.fail(`${what}: not seen within ${GENEROUS_MS} ms; text now "${text}"`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };
  const api = (url, body, csrf) =>
    page.evaluate(
      async ([u, b, c]) => {
        const r = await fetch(u, { method: "POST", headers: { "Content-Type": "application/json", "X-CSRF-Token": c }, body: JSON.stringify(b) });
        return { status: r.status, body: await r.json() };
      },
      [url, body, csrf],
    );

  before(async () => {
    await plant.start({ counters: true });
    const added = plant.gatewayCli(["user", "add", USER.name], USER.password + "\n");
    assert.equal(added.status, 0, added.stderr);
    // The page's subscription at 250 ms: with the alarms-and-events component loaded, TessalyRun
    // stops sending later changes to a group of 500 ms or more after its first callback.
    await plant.startGateway({ webRate: Number(process.env.TESSALY_WEB_RATE || 250) });
    browser = await openBrowser();
    page = browser.page;
    await page.goto(plant.webUrl);
  });

  after(async () => {
    await browser?.close();
    await plant.stop();
  });

  test("the plant view follows plcsim's memory, and the filter narrows the tree", async () => {
    await waitForText(`${row(LEVEL)} .quality`, (t) => t === "good", "the tank level read good");
    // Raw 2048 of 0..4095 is 50.01 % of the tank, then raw 1024 is 25.006 %.
    for (const [raw, shown] of [["00 08", "50.01"], ["00 04", "25.006"]]) {
      assert.equal(await plant.line1.command(`set 2 3 400 ${raw}`), "ok");
      await waitForText(`${row(LEVEL)} .value`, (t) => t.startsWith(shown), `the level ${shown}`);
    }
    assert.match(await textOf(`${row(LEVEL)} .time`), /^\d\d:\d\d:\d\d\.\d{3}$/);
    await page.fill("#filter", "tank1.lev");
    assert.equal(await page.locator(row(LEVEL)).isVisible(), true);
    assert.equal(await page.locator(row(BOOSTER_CURRENT)).isVisible(), false);
    assert.equal(await page.locator('[data-branch="Line2"]').isVisible(), false);
    await page.fill("#filter", "");
    assert.equal(await page.locator(row(BOOSTER_CURRENT)).isVisible(), true);
  });

  // The server's line counter cell of a line or device ("Line1", "Line1.PumpStation") as a number.
  const traffic = (id, counter) => `[data-traffic="${id}"] [data-figure="${counter}"]`;
  const count = (text) => (text === "" ? NaN : Number(text));

  test("the line health view counts each line's and device's exchanges and shows its poll times", async () => {
    await page.click('nav [data-view="health"]');
    try {
      for (const id of ["Line1", "Line1.PumpStation", "Line2.Boiler"]) {
        const first = count(await waitForText(traffic(id, "Exchanges"), (t) => count(t) > 0, `${id} exchanges`));
        await waitForText(traffic(id, "Exchanges"), (t) => count(t) > first, `${id} exchanges growing past ${first}`);
        assert.equal(await textOf(traffic(id, "Failures")), "0", `${id} failures`);
        await waitForText(traffic(id, "LastPollTime"), (t) => count(t) >= 0, `${id} last poll time`);
        assert.ok(count(await textOf(traffic(id, "LongestPollTime"))) >= count(await textOf(traffic(id, "LastPollTime"))));
        await waitForText(traffic(id, "BytesPerSecond"), (t) => count(t) > 0, `${id} bytes per second`);
      }
      assert.ok(count(await textOf(traffic("Line1", "BytesReceived"))) > count(await textOf(traffic("Line1.PumpStation", "BytesReceived"))));
      assert.equal(await page.locator("#no-line-counters").isVisible(), false);
    } finally {
      await page.click('nav [data-view="plant"]');
    }
  });

  test("a device plcsim silences goes bad in the plant and line health views, and comes back", async () => {
    await waitForText(`${row(BOOSTER_CURRENT)} .quality`, (t) => t === "good", "the booster read good");
    assert.equal(await plant.line2.command("fault 1 silent on"), "ok");
    try {
      await waitForText(`${row(BOOSTER_CURRENT)} .quality`, (t) => t.startsWith("bad: comm failure"), "the booster bad");
      assert.match(await page.locator(`${row(BOOSTER_CURRENT)} .quality`).getAttribute("class"), /\bbad\b/);
      await page.click('nav [data-view="health"]');
      await waitForText('[data-health="Line2.BoosterStation"] td:nth-child(5)', (t) => t.startsWith("bad"), "the booster's worst quality");
      assert.equal(await textOf('[data-health="Line1.TankFarm"] td:nth-child(5)'), "good");
      // Three failures in a row suspend it: its failures, retries and suspensions go up, on its line
      // too, and its neighbour on the line stays clean.
      await waitForText(traffic("Line2.BoosterStation", "Suspensions"), (t) => count(t) >= 1, "the booster suspended");
      assert.ok(count(await textOf(traffic("Line2.BoosterStation", "Failures"))) >= 3);
      assert.ok(count(await textOf(traffic("Line2.BoosterStation", "Retries"))) >= 2);
      assert.ok(count(await textOf(traffic("Line2", "Suspensions"))) >= 1);
      assert.equal(await textOf(traffic("Line2.Boiler", "Failures")), "0");
      assert.equal(await textOf(traffic("Line2.Boiler", "Suspensions")), "0");
      assert.match(await page.locator(traffic("Line2.BoosterStation", "Failures")).getAttribute("class"), /\bbad\b/);
    } finally {
      assert.equal(await plant.line2.command("fault 1 silent off"), "ok");
    }
    await waitForText('[data-health="Line2.BoosterStation"] td:nth-child(5)', (t) => t === "good", "the booster good again");
    await page.click('nav [data-view="plant"]');
  });

  test("only a logged-in user writes, with the session's CSRF token; the write reaches the PLC", async () => {
    // Anonymous: the page asks for a login and the gateway refuses the request itself.
    await page.click(`${row(PUMP_CURRENT)} .name`);
    await waitForText("#message", (t) => t.startsWith("Log in to write"), "the login hint");
    assert.equal(await page.locator("#write").isVisible(), false);
    const anonymous = await api("/api/write", { id: PUMP_CURRENT, value: "1" }, "");
    assert.equal(anonymous.status, 401);

    await page.fill("#login-user", USER.name);
    await page.fill("#login-password", "wrong");
    await page.click('#login button[type="submit"]');
    await waitForText("#message", (t) => t === "wrong user name or password", "the refused login");

    await page.fill("#login-password", USER.password);
    await page.click('#login button[type="submit"]');
    await waitForText("#user-name", (t) => t === "operator", "the logged-in user");
    const cookies = await browser.context.cookies();
    const cookie = cookies.find((c) => c.name === "tessaly_session");
    assert.ok(cookie && cookie.httpOnly && cookie.sameSite === "Strict", JSON.stringify(cookies));
    // The cookie alone, as a request another site makes the browser send, is not enough.
    assert.equal((await api("/api/write", { id: PUMP_CURRENT, value: "1" }, "forged")).status, 401);

    await page.click(`${row(PUMP_CURRENT)} .name`);
    await page.fill("#write-value", "17.5");
    await page.click("#write-ok");
    await waitForText("#message", (t) => t.startsWith("Written to"), "the write");
    // 17.5 A is the float 0x418C0000, low word first.
    assert.equal(await plant.line1.command("get 1 3 2004 2"), "0000 418C");
    await waitForText(`${row(PUMP_CURRENT)} .value`, (t) => t === "17.5", "the written value shown");

    // A value the item cannot take is refused with the reason, and nothing is written.
    await page.click(`${row(PUMP_CURRENT)} .name`);
    await page.fill("#write-value", "fast");
    await page.click("#write-ok");
    await waitForText("#write-error", (t) => t === '"fast" is not a number', "the refused value");
    await page.keyboard.press("Escape");
  });

  test("a raised alarm shows live; anonymous acknowledgement is refused, a user's is done", async () => {
    const tank = `[data-alarm^="${LEVEL}/"]`;
    await page.click('nav [data-view="alarms"]');
    await waitForText("#alarms-state", (t) => / condition/.test(t), "the event server connected");
    assert.equal(await plant.line1.command("set 2 3 400 A0 0F"), "ok"); // raw 4000, 97.7 %: above the HI_HI limit
    // The empty tank's alarm may be listed already; the same condition turns to the full one.
    await waitForText(`${tank} td:nth-child(5)`, (t) => t === "Tank level Tank nearly full", "the tank alarm raised"); // the item's text, then the limit's
    assert.equal(await textOf(`${tank} td:nth-child(6)`), "active, unacknowledged");
    assert.equal(await textOf(`${tank} td:nth-child(4)`), "800");
    const condition = (await page.locator(tank).getAttribute("data-alarm")).slice(LEVEL.length + 1);
    // Without the session's token (as another site or an anonymous page would send it) nothing happens.
    const refused = await api("/api/ack", { source: LEVEL, condition, comment: "not me" }, "");
    assert.equal(refused.status, 401);
    assert.equal(await textOf(`${tank} td:nth-child(6)`), "active, unacknowledged");

    await page.click(`${tank} button`);
    await page.fill("#ack-comment", "seen from the web page");
    await page.click("#ack-ok");
    await waitForText(`${tank} td:nth-child(6)`, (t) => t === "active, acknowledged", "the acknowledgement");
    assert.equal(await page.locator(`${tank} button`).isVisible(), false);
    // Back to normal: an acknowledged condition that is no longer active leaves the list.
    assert.equal(await plant.line1.command("set 2 3 400 D0 07"), "ok"); // 48.8 %
    const deadline = Date.now() + GENEROUS_MS;
    while ((await page.locator(tank).count()) > 0) {
      assert.ok(Date.now() < deadline, "the tank alarm still listed after the level went back");
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  });

  test("the server view shows the state, the clients and the counters, and a user clears them", async () => {
    await page.click('nav [data-view="server"]');
    await waitForText('[data-status="state"] td', (t) => t === "running", "the server state");
    assert.match(await textOf('[data-status="version"] td'), /^3\.50\.1$/);
    assert.ok(Number(await textOf('[data-status="clients"] td')) >= 1);
    // Browsing is what the gateway does once, when it connects.
    const browse = '[data-counter="OPCServer_IOPCBrowseServerAddressSpace_BrowseOPCItemIDs"]';
    await waitForText(`${browse} td:nth-child(3)`, (t) => Number(t) > 0, "the browse counter");
    const before = await textOf('[data-status="counters cleared"] td');
    await page.click("#clear-counters");
    await waitForText("#message", (t) => t === "Counters cleared.", "the clear");
    await waitForText('[data-status="counters cleared"] td', (t) => t !== before, "a new clear time");
    assert.equal(await page.locator(browse).count(), 0);
    // The line counters are cleared with them: the booster's failures of its silent spell are gone.
    await page.click('nav [data-view="health"]');
    await waitForText(traffic("Line2.BoosterStation", "Failures"), (t) => t === "0", "the booster's failures cleared");
    assert.equal(await textOf(traffic("Line2", "Suspensions")), "0");
    await page.click('nav [data-view="server"]');
  });
});

// Test support: Debian's Chromium, headless, in a fresh profile, driven by playwright-core (which
// never fetches a browser of its own).
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

const CHROMIUM = process.env.TESSALY_CHROMIUM || "/usr/bin/chromium";
const FLAGS = ["--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// Resolves with { context, page, close() }.
async function openBrowser(viewport = { width: 1200, height: 900 }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "tessaly-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    chromiumSandbox: false,
    args: FLAGS,
    viewport,
  });
  const page = context.pages()[0] || (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

module.exports = { openBrowser, CHROMIUM };

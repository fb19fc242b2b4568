// The gateway's web page: plant, line health and server views, live over a WebSocket, on Fastify.
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const Fastify = require("fastify");
const { formatHresult, hresult, succeeded } = require("../bus/ComBus");
const { NotConnectedError } = require("../da/DaLink");
const { Sessions, COOKIE, LIFETIME_MS } = require("./Sessions");
const { writeValue, WriteValueError } = require("./WriteValue");

const PAGE_DIR = path.resolve(__dirname, "../../web");
const FILES = { "/": ["index.html", "text/html"], "/app.js": ["app.js", "text/javascript"], "/app.css": ["app.css", "text/css"] };
const WRITE_ERRORS = new Map([
  [0xc0040006, "the item is not writable"],
  [0xc0040004, "the value does not fit the item's type"],
  [0x80020005, "the value does not fit the item's type"],
  [0xc004000b, "the value is out of the item's range"],
  [0x8002000a, "the value is out of the item's range"],
]);

function writeMessage(hr) {
  return WRITE_ERRORS.get(hresult(hr)) || `the device did not take the write (${formatHresult(hr)})`;
}

// Whether a browser request comes from the page itself: an Origin, when sent, names this host.
function sameOrigin(request) {
  const origin = request.headers.origin;
  if (origin === undefined) return true;
  try {
    return new URL(origin).host === request.headers.host;
  } catch {
    return false;
  }
}

const LOGIN_SCHEMA = {
  body: {
    type: "object",
    required: ["user", "password"],
    additionalProperties: false,
    properties: { user: { type: "string", maxLength: 64 }, password: { type: "string", maxLength: 1024 } },
  },
};
const ACK_SCHEMA = {
  body: {
    type: "object",
    required: ["source", "condition", "comment"],
    additionalProperties: false,
    properties: { source: { type: "string", maxLength: 1024 }, condition: { type: "string", maxLength: 256 }, comment: { type: "string", maxLength: 1024 } },
  },
};
const WRITE_SCHEMA = {
  body: {
    type: "object",
    required: ["id", "value"],
    additionalProperties: false,
    properties: { id: { type: "string", maxLength: 1024 }, value: { type: "string", maxLength: 4096 } },
  },
};

// feed: PlantFeed; watch: ServerWatch; users: the gateway's Users; log(text).
// alarms: AlarmFeed.
async function createWebServer({ feed, watch, alarms, link, users, log, listen }) {
  const sessions = new Sessions();
  const app = Fastify({ logger: false, bodyLimit: 16384 });
  await app.register(require("@fastify/cookie"));
  await app.register(require("@fastify/websocket"), { options: { maxPayload: 4096 } });

  const pages = new Map(Object.entries(FILES).map(([url, [file, type]]) => [url, { body: fs.readFileSync(path.join(PAGE_DIR, file)), type }]));
  for (const [url, page] of pages) {
    app.get(url, (_, reply) =>
      reply
        .type(`${page.type}; charset=utf-8`)
        .header("Content-Security-Policy", "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'")
        .header("X-Content-Type-Options", "nosniff")
        .send(page.body),
    );
  }

  const sessionOf = (request) => sessions.find(request.cookies[COOKIE]);
  // State-changing requests: same origin, the session's cookie and its CSRF token.
  const requireUser = async (request, reply) => {
    if (!sameOrigin(request)) return reply.code(403).send({ error: "request from another site" });
    const session = sessions.authorize(request.cookies[COOKIE], request.headers["x-csrf-token"]);
    if (!session) return reply.code(401).send({ error: "log in first" });
    request.user = session.user;
  };

  app.get("/api/session", (request) => {
    const session = sessionOf(request);
    return session ? { user: session.user, csrf: session.csrf } : { user: null };
  });

  app.post("/api/login", { schema: LOGIN_SCHEMA }, async (request, reply) => {
    if (!sameOrigin(request)) return reply.code(403).send({ error: "request from another site" });
    const { user, password } = request.body;
    if (!(await users.verify(user, password))) {
      log(`web: login refused for ${JSON.stringify(user)}`);
      return reply.code(401).send({ error: "wrong user name or password" });
    }
    sessions.end(request.cookies[COOKIE]);
    const { id, session } = sessions.create(user);
    reply.setCookie(COOKIE, id, { httpOnly: true, sameSite: "strict", path: "/", maxAge: LIFETIME_MS / 1000 });
    log(`web: ${user} logged in`);
    return { user, csrf: session.csrf };
  });

  app.post("/api/logout", { preHandler: requireUser }, async (request, reply) => {
    sessions.end(request.cookies[COOKIE]);
    reply.clearCookie(COOKIE, { path: "/" });
    return { user: null };
  });

  app.post("/api/write", { schema: WRITE_SCHEMA, preHandler: requireUser }, async (request, reply) => {
    const { id, value } = request.body;
    const description = feed.description(id);
    if (!description || description.error !== undefined) return reply.code(404).send({ error: `no item ${id}` });
    let variant;
    try {
      variant = writeValue(description.canonicalType, value);
    } catch (error) {
      if (error instanceof WriteValueError) return reply.code(400).send({ error: error.message });
      throw error;
    }
    try {
      const hr = await link.write(id, variant);
      if (!succeeded(hr)) return reply.code(409).send({ error: writeMessage(hr) });
    } catch (error) {
      if (error instanceof NotConnectedError) return reply.code(503).send({ error: "TessalyRun is not connected" });
      return reply.code(502).send({ error: error.message });
    }
    log(`web: ${request.user} wrote ${JSON.stringify(value)} to ${JSON.stringify(id)}`);
    return { ok: true };
  });

  app.post("/api/ack", { schema: ACK_SCHEMA, preHandler: requireUser }, async (request, reply) => {
    const { source, condition, comment } = request.body;
    let hr;
    try {
      hr = await alarms.acknowledge(request.user, comment, source, condition);
    } catch (error) {
      return reply.code(503).send({ error: error.message });
    }
    if (hr === null) return reply.code(404).send({ error: `no condition ${condition} of ${source} to acknowledge` });
    if (!succeeded(hr)) return reply.code(409).send({ error: `the server refused the acknowledgement (${formatHresult(hr)})` });
    log(`web: ${request.user} acknowledged ${JSON.stringify(condition)} of ${JSON.stringify(source)}`);
    return { ok: true };
  });

  app.post("/api/counters/clear", { preHandler: requireUser }, async (request, reply) => {
    try {
      await watch.clearCounters();
    } catch (error) {
      return reply.code(502).send({ error: error.message });
    }
    log(`web: ${request.user} cleared the counters`);
    return { ok: true };
  });

  const sockets = new Set();
  const broadcast = (message) => {
    const text = JSON.stringify(message);
    for (const socket of sockets) socket.send(text);
  };
  feed.on("tree", (tree) => broadcast(tree));
  feed.on("values", (items) => broadcast({ type: "values", items }));
  feed.on("link", (connected) => broadcast({ type: "link", connected }));
  watch.on("status", (status) => broadcast({ type: "server", ...status }));
  alarms.on("alarms", (list) => broadcast({ type: "alarms", connected: alarms.connected, list }));

  app.get("/live", { websocket: true }, (socket, request) => {
    if (!sameOrigin(request)) {
      socket.close(1008, "another site");
      return;
    }
    sockets.add(socket);
    socket.send(JSON.stringify({ type: "link", connected: feed.connected }));
    socket.send(JSON.stringify(feed.treeMessage()));
    socket.send(JSON.stringify({ type: "values", items: feed.snapshot() }));
    socket.send(JSON.stringify({ type: "alarms", connected: alarms.connected, list: alarms.list() }));
    if (watch.last) socket.send(JSON.stringify({ type: "server", ...watch.last }));
    feed.viewer(1);
    watch.viewer(1);
    socket.on("close", () => {
      sockets.delete(socket);
      feed.viewer(-1);
      watch.viewer(-1);
    });
  });

  await app.listen({ host: listen.host, port: listen.port });
  const host = listen.host.includes(":") ? `[${listen.host}]` : listen.host;
  return { app, url: `http://${host}:${app.server.address().port}/` };
}

module.exports = { createWebServer, sameOrigin };

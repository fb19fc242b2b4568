// Logged-in users of the page: a random session id in an HttpOnly cookie and a CSRF token of its own.
"use strict";

const crypto = require("node:crypto");

const COOKIE = "tessaly_session";
const LIFETIME_MS = 8 * 3600 * 1000;

function sameText(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

class Sessions {
  constructor(now = () => Date.now()) {
    this.sessions = new Map(); // id -> { user, csrf, expires }
    this.now = now;
  }

  create(user) {
    const id = crypto.randomBytes(32).toString("base64url");
    const session = { user, csrf: crypto.randomBytes(32).toString("base64url"), expires: this.now() + LIFETIME_MS };
    this.sessions.set(id, session);
    return { id, session };
  }

  // The live session behind a cookie value, or null.
  find(id) {
    const session = typeof id === "string" ? this.sessions.get(id) : undefined;
    if (!session) return null;
    if (session.expires <= this.now()) {
      this.sessions.delete(id);
      return null;
    }
    return session;
  }

  // The session when the request carries both its cookie and its CSRF token, else null.
  authorize(id, csrf) {
    const session = this.find(id);
    return session && typeof csrf === "string" && sameText(csrf, session.csrf) ? session : null;
  }

  end(id) {
    this.sessions.delete(id);
  }
}

module.exports = { Sessions, COOKIE, LIFETIME_MS };

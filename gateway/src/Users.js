// The gateway's user file: names with scrypt hashes of their passwords, never the passwords.
"use strict";

const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { promisify } = require("node:util");

const scrypt = promisify(crypto.scrypt);
const KEY_LENGTH = 64;
const SALT_LENGTH = 16;
const COST = { N: 16384, r: 8, p: 1 };
const NAME = /^[A-Za-z0-9_.@-]{1,64}$/;

class UserFileError extends Error {}

// The file holds { "users": { NAME: { "salt": base64, "hash": base64, "N", "r", "p" } } }.
class Users {
  constructor(file) {
    this.file = file;
  }

  load() {
    let text;
    try {
      text = fs.readFileSync(this.file, "utf8");
    } catch (error) {
      if (error.code === "ENOENT") return {};
      throw new UserFileError(`${this.file}: ${error.message}`);
    }
    let data;
    try {
      data = JSON.parse(text);
    } catch (error) {
      throw new UserFileError(`${this.file}: not a user file (${error.message})`);
    }
    if (!data || typeof data.users !== "object" || Array.isArray(data.users)) {
      throw new UserFileError(`${this.file}: not a user file (no "users" object)`);
    }
    return data.users;
  }

  // Written whole to a new file that then takes the old one's place, readable by its owner only.
  save(users) {
    fs.mkdirSync(path.dirname(this.file), { recursive: true, mode: 0o700 });
    const temporary = `${this.file}.${process.pid}.new`;
    fs.writeFileSync(temporary, JSON.stringify({ users }, null, 2) + "\n", { mode: 0o600 });
    fs.renameSync(temporary, this.file);
  }

  names() {
    return Object.keys(this.load()).sort();
  }

  async add(name, password) {
    if (!NAME.test(name)) throw new UserFileError(`"${name}" is not a user name (1 to 64 of A-Z a-z 0-9 _ . @ -)`);
    if (typeof password !== "string" || password.length === 0) throw new UserFileError("the password is empty");
    const users = this.load();
    const salt = crypto.randomBytes(SALT_LENGTH);
    const hash = await scrypt(password, salt, KEY_LENGTH, COST);
    users[name] = { salt: salt.toString("base64"), hash: hash.toString("base64"), ...COST };
    this.save(users);
  }

  // False when there was no such user.
  remove(name) {
    const users = this.load();
    if (!Object.hasOwn(users, name)) return false;
    delete users[name];
    this.save(users);
    return true;
  }

  // Whether the password is the user's. A broken or missing file lets no one in.
  async verify(name, password) {
    let users;
    try {
      users = this.load();
    } catch (error) {
      console.error(`tessaly-ua: ${error.message}`);
      return false;
    }
    const entry = Object.hasOwn(users, name) ? users[name] : null;
    if (!entry || typeof password !== "string") return false;
    try {
      const expected = Buffer.from(entry.hash, "base64");
      const hash = await scrypt(password, Buffer.from(entry.salt, "base64"), expected.length, { N: entry.N, r: entry.r, p: entry.p });
      return expected.length === KEY_LENGTH && crypto.timingSafeEqual(hash, expected);
    } catch {
      return false;
    }
  }
}

module.exports = { Users, UserFileError };

// The diagnostics page: one WebSocket brings the address space, item values and server status;
// writes and counter clears go as JSON requests with the session's CSRF token.
"use strict";

const state = {
  tree: { branches: [], leaves: [] },
  values: new Map(), // item ID -> { value, qualityName, level, time }
  rows: new Map(), // item ID -> its row in the tree
  leafLine: new Map(), // item ID -> line (top branch)
  changes: new Map(), // line -> data changes since the last sample
  linePlot: [], // [{ time, perLine: Map }]
  server: null,
  alarms: [],
  alarmsConnected: false,
  session: { user: null },
  writing: null,
};
const PLOT_MS = 5 * 60 * 1000;
const $ = (selector) => document.querySelector(selector);

function element(tag, attributes = {}, ...children) {
  const e = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes)) {
    if (key === "class") e.className = value;
    else if (key.startsWith("data-")) e.setAttribute(key, value);
    else e[key] = value;
  }
  for (const child of children) e.append(child);
  return e;
}

function say(text) {
  $("#message").textContent = text || "";
}

// Local wall time to the millisecond: 15:55:36.879.
function timeText(iso) {
  if (!iso) return "";
  const t = new Date(iso);
  const two = (n) => String(n).padStart(2, "0");
  return `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}.${String(t.getMilliseconds()).padStart(3, "0")}`;
}

function valueText(value) {
  if (value === null || value === undefined) return "";
  if (Array.isArray(value)) return "[" + value.join(", ") + "]";
  return String(value);
}

// ---- plant view
function buildTree() {
  const { branches, leaves } = state.tree;
  const root = $("#tree");
  root.textContent = "";
  state.rows.clear();
  state.leafLine.clear();
  const holders = new Map([["", root]]);
  const lineOf = new Map([["", ""]]);
  for (const branch of branches) {
    const details = element("details", { open: !branch.id.startsWith("__"), "data-branch": branch.id }, element("summary", {}, branch.name));
    (holders.get(branch.parent) || root).append(details);
    holders.set(branch.id, details);
    lineOf.set(branch.id, branch.parent ? lineOf.get(branch.parent) : branch.id);
  }
  for (const leaf of leaves) {
    const row = element(
      "div",
      { class: "leaf" + (leaf.writable ? " writable" : ""), "data-item": leaf.id },
      element("span", { class: "name", title: leaf.id }, leaf.name),
      element("span", { class: "value" }),
      element("span", { class: "quality" }),
      element("span", { class: "time" }),
    );
    if (leaf.writable) row.querySelector(".name").addEventListener("click", () => openWrite(leaf.id));
    (holders.get(leaf.parent) || root).append(row);
    state.rows.set(leaf.id, row);
    state.leafLine.set(leaf.id, lineOf.get(leaf.parent) || "");
    showValue(leaf.id);
  }
  applyFilter();
}

function showValue(id) {
  const row = state.rows.get(id);
  const item = state.values.get(id);
  if (!row || !item) return;
  row.querySelector(".value").textContent = valueText(item.value);
  const quality = row.querySelector(".quality");
  quality.textContent = item.qualityName;
  quality.className = "quality " + item.level;
  row.querySelector(".time").textContent = timeText(item.time);
}

function applyFilter() {
  const text = $("#filter").value.trim().toLowerCase();
  for (const [id, row] of state.rows) row.hidden = text !== "" && !id.toLowerCase().includes(text);
  for (const details of [...document.querySelectorAll("#tree details")].reverse()) {
    const visible = [...details.children].some((child) => child.tagName !== "SUMMARY" && !child.hidden);
    details.hidden = !visible;
    if (text !== "" && visible) details.open = true;
  }
}

function openWrite(id) {
  if (!state.session.user) {
    say("Log in to write to " + id + ".");
    return;
  }
  state.writing = id;
  $("#write-id").textContent = id;
  $("#write-value").value = valueText(state.values.get(id)?.value);
  $("#write-error").textContent = "";
  $("#write").showModal();
}

async function post(url, body) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-CSRF-Token": state.session.csrf || "" },
    body: JSON.stringify(body || {}),
  });
  const answer = await response.json().catch(() => ({ error: `HTTP ${response.status}` }));
  if (!response.ok) throw new Error(answer.error || answer.message || `HTTP ${response.status}`);
  return answer;
}

async function submitWrite(event) {
  if (event.submitter?.value !== "ok") return;
  event.preventDefault();
  try {
    await post("/api/write", { id: state.writing, value: $("#write-value").value });
    $("#write").close();
    say("Written to " + state.writing + ".");
  } catch (error) {
    $("#write-error").textContent = error.message;
  }
}

// ---- alarms view
function showAlarms() {
  const body = $("#alarm-list tbody");
  body.textContent = "";
  $("#alarms-state").textContent = state.alarmsConnected ? `${state.alarms.length} active or unacknowledged condition(s)` : "TessalyRun's event server is not connected";
  for (const alarm of state.alarms) {
    const status = `${alarm.active ? "active" : "inactive"}, ${alarm.acked ? "acknowledged" : "unacknowledged"}`;
    const ack = element("button", { type: "button", hidden: alarm.acked }, "Acknowledge");
    ack.addEventListener("click", () => openAck(alarm));
    body.append(
      element(
        "tr",
        { class: alarm.acked ? "" : "unacked", "data-alarm": `${alarm.source}/${alarm.condition}` },
        element("td", {}, alarm.time ? new Date(alarm.time).toLocaleDateString() + " " + timeText(alarm.time) : ""),
        element("td", {}, alarm.source),
        element("td", {}, alarm.subCondition && alarm.subCondition !== alarm.condition ? `${alarm.condition} (${alarm.subCondition})` : alarm.condition),
        element("td", { class: "number" }, String(alarm.severity)),
        element("td", {}, alarm.message),
        element("td", { class: "state " + (alarm.active ? "bad" : "uncertain") }, status),
        element("td", {}, ack),
      ),
    );
  }
}

function openAck(alarm) {
  if (!state.session.user) {
    say("Log in to acknowledge.");
    return;
  }
  state.acking = alarm;
  $("#ack-what").textContent = `${alarm.condition} of ${alarm.source}`;
  $("#ack-comment").value = "";
  $("#ack-error").textContent = "";
  $("#ack").showModal();
}

async function submitAck(event) {
  if (event.submitter?.value !== "ok") return;
  event.preventDefault();
  const { source, condition } = state.acking;
  try {
    await post("/api/ack", { source, condition, comment: $("#ack-comment").value });
    $("#ack").close();
    say(`Acknowledged ${condition} of ${source}.`);
  } catch (error) {
    $("#ack-error").textContent = error.message;
  }
}

// ---- line health view
function lineHealth() {
  const lines = new Map();
  const branchLine = new Map();
  for (const branch of state.tree.branches) {
    if (branch.parent === "" && !branch.id.startsWith("__")) lines.set(branch.id, { name: branch.name, devices: new Map() });
    if (branch.parent !== "" && lines.has(branch.parent)) lines.get(branch.parent).devices.set(branch.id, { name: branch.name });
    branchLine.set(branch.id, branch.parent === "" ? branch.id : branchLine.get(branch.parent));
  }
  const deviceOf = (parent) => {
    for (let id = parent; id; id = state.tree.branches.find((b) => b.id === id)?.parent) {
      const line = lines.get(branchLine.get(id));
      if (line?.devices.has(id)) return line.devices.get(id);
    }
    return null;
  };
  for (const leaf of state.tree.leaves) {
    const line = lines.get(branchLine.get(leaf.parent));
    if (!line) continue;
    for (const group of [line, deviceOf(leaf.parent)].filter(Boolean)) {
      const item = state.values.get(leaf.id);
      group.items = (group.items || 0) + 1;
      if (!item) continue;
      group.good = (group.good || 0) + (item.level === "good" ? 1 : 0);
      group.bad = (group.bad || 0) + (item.level === "bad" ? 1 : 0);
      const rank = { good: 0, uncertain: 1, bad: 2 }[item.level];
      if (group.worstRank === undefined || rank > group.worstRank) Object.assign(group, { worstRank: rank, worst: item.qualityName, level: item.level });
      if (item.time && (!group.last || item.time > group.last)) group.last = item.time;
    }
  }
  return lines;
}

function showHealth() {
  const body = $("#lines tbody");
  body.textContent = "";
  const lines = lineHealth();
  const latest = state.linePlot[state.linePlot.length - 1];
  const row = (group, cls, id, gap, rate) =>
    element(
      "tr",
      { class: cls, "data-health": id },
      element("td", {}, group.name),
      element("td", { class: "number" }, String(group.items || 0)),
      element("td", { class: "number" }, String(group.good || 0)),
      element("td", { class: "number" }, String(group.bad || 0)),
      element("td", { class: group.level || "" }, group.worst || ""),
      element("td", {}, timeText(group.last)),
      element("td", { class: "number" }, gap),
      element("td", { class: "number" }, rate),
    );
  for (const [id, line] of lines) {
    const gaps = state.linePlot.map((s) => s.gaps?.get(id) || 0);
    body.append(row(line, "line", id, gaps.length ? Math.max(...gaps).toFixed(1) : "", latest ? (latest.perLine.get(id) || 0).toFixed(1) : ""));
    for (const [deviceId, device] of line.devices) body.append(row(device, "device", deviceId, "", ""));
  }
  showLineTraffic(lines);
  plot($("#poll-plot"), [...lines.keys()].map((id) => ({ name: lines.get(id).name, points: state.linePlot.map((s) => [s.time, s.pollTimes?.get(id) ?? 0]) })));
  plot($("#line-plot"), [...lines.keys()].map((id) => ({ name: lines.get(id).name, points: state.linePlot.map((s) => [s.time, s.perLine.get(id) || 0]) })));
  const traffic = state.server?.traffic || [];
  const tbody = $("#traffic tbody");
  tbody.textContent = "";
  const counters = new Map((state.server?.status?.counters || []).map((c) => [c.name, c.value]));
  for (const [key, name] of [["reads", "TagDeviceReads"], ["writes", "TagDeviceWrite"], ["updates", "TagCacheUpdates"]]) {
    const last = traffic[traffic.length - 1];
    tbody.append(element("tr", {}, element("td", {}, name), element("td", { class: "number" }, last ? last[key].toFixed(1) : ""), element("td", { class: "number" }, String(counters.get(name) ?? ""))));
  }
  plot($("#traffic-plot"), [
    { name: "TagCacheUpdates/s", points: traffic.map((s) => [Date.parse(s.time), s.updates]) },
    { name: "TagDeviceReads/s", points: traffic.map((s) => [Date.parse(s.time), s.reads]) },
  ]);
}

// The server's counter items of a line (its name) or of a device on it: __Counters.Lines.<line>[.Devices.<device>].
const TRAFFIC = ["Exchanges", "Failures", "Retries", "Suspensions", "BytesSent", "BytesReceived", "BytesPerSecond", "LastPollTime", "LongestPollTime"];
function trafficPrefix(lineName, deviceName) {
  return `__Counters.Lines.${lineName}.` + (deviceName ? `Devices.${deviceName}.` : "");
}
function trafficValue(prefix, counter) {
  const item = state.values.get(prefix + counter);
  return item && item.level === "good" && typeof item.value === "number" ? item.value : null;
}

function showLineTraffic(lines) {
  const body = $("#line-traffic tbody");
  body.textContent = "";
  let any = false;
  const row = (name, cls, id, prefix) => {
    const cells = TRAFFIC.map((counter) => {
      const value = trafficValue(prefix, counter);
      any = any || value !== null;
      const text = value === null ? "" : counter === "BytesPerSecond" ? value.toFixed(1) : String(value);
      const warn = (counter === "Failures" || counter === "Suspensions") && value > 0 ? " bad" : "";
      return element("td", { class: "number" + warn, "data-figure": counter }, text);
    });
    return element("tr", { class: cls, "data-traffic": id }, element("td", {}, name), ...cells);
  };
  for (const [id, line] of lines) {
    body.append(row(line.name, "line", id, trafficPrefix(line.name)));
    for (const [deviceId, device] of line.devices) body.append(row(device.name, "device", deviceId, trafficPrefix(line.name, device.name)));
  }
  $("#no-line-counters").hidden = any || lines.size === 0;
}

const COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e"];

function plot(canvas, series) {
  const g = canvas.getContext("2d");
  const { width, height } = canvas;
  g.clearRect(0, 0, width, height);
  const now = Date.now();
  const max = Math.max(1, ...series.flatMap((s) => s.points.map((p) => p[1])));
  g.fillStyle = "#555";
  g.font = "11px sans-serif";
  g.fillText(max.toFixed(1), 2, 12);
  g.fillText("-5 min", 2, height - 3);
  series.forEach((s, i) => {
    g.strokeStyle = g.fillStyle = COLOURS[i % COLOURS.length];
    g.fillText(s.name, width - 160, 14 + 13 * i);
    g.beginPath();
    s.points.forEach(([t, v], j) => {
      const x = width - ((now - t) / PLOT_MS) * width;
      const y = height - 4 - (v / max) * (height - 20);
      if (j === 0) g.moveTo(x, y);
      else g.lineTo(x, y);
    });
    g.stroke();
  });
}

// Once a second: the data changes of each line since the last sample, and its longest quiet gap.
function sampleLines() {
  const now = Date.now();
  const perLine = new Map(state.changes);
  state.changes.clear();
  const gaps = new Map();
  for (const [line, seen] of state.lastChange || []) gaps.set(line, (now - seen) / 1000);
  const pollTimes = new Map();
  for (const branch of state.tree.branches) {
    if (branch.parent !== "" || branch.id.startsWith("__")) continue;
    const last = trafficValue(trafficPrefix(branch.name), "LastPollTime");
    if (last !== null) pollTimes.set(branch.id, last);
  }
  state.linePlot.push({ time: now, perLine, gaps, pollTimes });
  while (state.linePlot.length && now - state.linePlot[0].time > PLOT_MS) state.linePlot.shift();
  if (!$("#health").hidden) showHealth();
}

// ---- server view
function showServer() {
  const status = state.server?.status;
  const tbody = $("#status tbody");
  tbody.textContent = "";
  if (!status) {
    tbody.append(element("tr", {}, element("td", {}, state.server?.error || "waiting for the server's status")));
    return;
  }
  const rows = [
    ["state", status.stateName],
    ["start time", new Date(status.startTime).toLocaleString()],
    ["version", status.version],
    ["vendor", status.vendor],
    ["clients", String(status.clients)],
    ["bandwidth", status.bandWidth === 0xffffffff ? "not available" : String(status.bandWidth)],
    ["counters cleared", new Date(status.clearedTime).toLocaleString()],
  ];
  for (const [name, value] of rows) tbody.append(element("tr", { "data-status": name }, element("th", {}, name), element("td", {}, value)));
  const counters = $("#counters tbody");
  counters.textContent = "";
  const nonzero = $("#nonzero").checked;
  for (const c of status.counters) {
    if (nonzero && c.value === 0) continue;
    counters.append(element("tr", { "data-counter": c.name }, element("td", {}, "0x" + c.id.toString(16).toUpperCase().padStart(2, "0")), element("td", {}, c.name), element("td", { class: "number" }, String(c.value))));
  }
}

// ---- live connection
function connect() {
  const socket = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/live`);
  socket.onmessage = (event) => {
    const message = JSON.parse(event.data);
    if (message.type === "tree") {
      state.tree = message;
      buildTree();
    } else if (message.type === "values") {
      const now = Date.now();
      state.lastChange = state.lastChange || new Map();
      for (const item of message.items) {
        state.values.set(item.id, item);
        showValue(item.id);
        const line = state.leafLine.get(item.id);
        if (line) {
          state.changes.set(line, (state.changes.get(line) || 0) + 1);
          state.lastChange.set(line, now);
        }
      }
    } else if (message.type === "link") {
      $("#link").textContent = message.connected ? "connected" : "TessalyRun not connected";
      $("#link").className = "badge " + (message.connected ? "good" : "bad");
    } else if (message.type === "alarms") {
      state.alarms = message.list;
      state.alarmsConnected = message.connected;
      showAlarms();
    } else if (message.type === "server") {
      state.server = message;
      showServer();
    }
  };
  socket.onclose = () => {
    $("#link").textContent = "gateway not reached";
    $("#link").className = "badge bad";
    setTimeout(connect, 2000);
  };
}

// ---- session
function showSession() {
  const user = state.session.user;
  $("#login").hidden = Boolean(user);
  $("#logged-in").hidden = !user;
  $("#user-name").textContent = user || "";
}

async function login(event) {
  event.preventDefault();
  try {
    state.session = await post("/api/login", { user: $("#login-user").value, password: $("#login-password").value });
    $("#login-password").value = "";
    say("");
  } catch (error) {
    say(error.message);
  }
  showSession();
}

async function logout() {
  await post("/api/logout").catch(() => {});
  state.session = { user: null };
  showSession();
}

function showView(name) {
  for (const button of document.querySelectorAll("nav button")) button.classList.toggle("active", button.dataset.view === name);
  for (const view of document.querySelectorAll(".view")) view.hidden = view.id !== name;
  if (name === "health") showHealth();
  if (name === "server") showServer();
}

document.addEventListener("DOMContentLoaded", async () => {
  for (const button of document.querySelectorAll("nav button")) button.addEventListener("click", () => showView(button.dataset.view));
  $("#filter").addEventListener("input", applyFilter);
  $("#write-form").addEventListener("submit", submitWrite);
  $("#ack-form").addEventListener("submit", submitAck);
  $("#login").addEventListener("submit", login);
  $("#logout").addEventListener("click", logout);
  $("#nonzero").addEventListener("change", showServer);
  $("#clear-counters").addEventListener("click", () => post("/api/counters/clear").then(() => say("Counters cleared."), (error) => say(error.message)));
  state.session = await fetch("/api/session").then((r) => r.json());
  showSession();
  connect();
  setInterval(sampleLines, 1000);
});

"""The soak run: plcsim lines, the server, the clients, the fault driver, the memory mover, the RSS
samples, and the checks at the end."""
import collections
import json
import os
import re
import selectors
import signal
import subprocess
import sys
import time

import dbus

from soakbench import plant
from soakbench.bus import CALL_TIMEOUT, COM, DA_CLASS, NAME, OPC, hresult, method
from soakbench.plc import Plc
from soakbench.truth import Truth

GRACE = 15.0  # seconds an unexplained value waits for the announcement of a write
SETTLE_LIMIT = float(os.environ.get("SOAK_SETTLE", "180"))  # seconds the server gets to drop the objects of the vanished clients
RSS_PERIOD = 5.0
COUNTER_LINE = re.compile(r"^0x([0-9A-F]+)\s+(\S+)\s+(\d+)$")
OBJECT_CLASS = re.compile(r"^C[A-Z]\w+$")  # live object counts; totals end in "(Total)"
GAUGES = ("Tags", "RequestedTags", "DormantTags", "CallbacksLost", "CallbacksFailed", "CallsRefused")


def filetime_text(filetime):
    seconds = (int(filetime) - 116444736000000000) / 1e7
    return time.strftime("%H:%M:%S", time.gmtime(seconds)) + f".{int(seconds * 1000) % 1000:03d}Z"


class ClientProcess:
    def __init__(self, bench, seed):
        self.seed = seed
        self.log_path = os.path.join(bench.work, f"client-{seed}.err")
        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen([sys.executable, bench.main_script, "--client", str(seed)],
                                        stdout=subprocess.PIPE, stderr=self.log, env=bench.client_env)
        self.buffer = b""
        self.killed = False


class Bench:
    def __init__(self, options, main_script):
        self.options = options
        self.main_script = main_script
        self.work = options.work
        self.bin = options.bin
        self.rng = plant.new_rng(options.seed)
        self.client_env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
        self.truth = Truth()
        self.operations = collections.Counter()  # (kind, result) -> count
        self.bus_errors = collections.Counter()  # (kind, D-Bus error) -> count
        self.callbacks = collections.Counter()
        self.not_good = 0
        self.faults = collections.Counter()  # fault kind -> times switched on
        self.faults_on = {}  # (line, station, fault) -> time it goes off
        self.next_fault = 0.0
        self.moves = 0
        self.clients = {}
        self.selector = selectors.DefaultSelector()
        self.next_seed = options.seed * 1000 + 1
        self.vanished = collections.Counter()
        self.client_failures = []
        self.rss = []  # (seconds since start, KiB)
        self.status_failures = []
        self.plcs = {}
        self.server_pid = None

    # ---- start ------------------------------------------------------------------------------
    def start(self):
        for line, stations in plant.LINES.items():
            self.plcs[line] = Plc(os.path.join(self.bin, "plcsim"), os.path.join(self.work, line), stations,
                                  os.path.join(self.work, f"{line}.err"))
        for item in plant.CHECKED:
            words = self.plcs[item.line].get(item.station, item.area, item.element, item.kind.words)
            self.truth.add(item.item_id, item.kind.decode(words))
            self.move(item)
        self.bus = dbus.SessionBus()
        hr, self.monitor = self.call(DA_CLASS, COM + "IClassFactory", "CreateInstance", "IOPCServer")
        if int(hr) != 0:
            raise RuntimeError(f"CreateInstance of the monitor's server object: {hresult(hr):#x}")
        daemon = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        self.server_pid = int(daemon.GetConnectionUnixProcessID(NAME, dbus_interface="org.freedesktop.DBus"))
        self.start_counters = self.object_counters()
        self.started = time.monotonic()
        self.sample_rss()

    def call(self, path, interface, name, *args):
        return method(self.bus, path, interface, name)(*args, timeout=CALL_TIMEOUT)

    def object_counters(self):
        """The server's live object counts by class, from tessaly-client's counter table."""
        out = subprocess.run([os.path.join(self.bin, "tessaly-client"), "manager", "counters"],
                             capture_output=True, text=True, timeout=CALL_TIMEOUT)
        if out.returncode != 0:
            raise RuntimeError(f"tessaly-client manager counters: {out.stderr.strip()}")
        table = {}
        for line in out.stdout.splitlines():
            match = COUNTER_LINE.match(line)
            if match:
                table[match.group(2)] = int(match.group(3))
        self.gauges = {name: table.get(name) for name in GAUGES}
        counts = {name: value for name, value in table.items() if OBJECT_CLASS.match(name)}
        if "COPCServer" not in counts:
            raise RuntimeError("tessaly-client manager counters shows no object counters:\n" + out.stdout)
        return counts

    # ---- the plant's memory and faults -----------------------------------------------------------
    def move(self, item):
        """Puts a drawn value into plcsim's memory; the truth knows it before the server can."""
        value = item.draw(self.rng)
        self.truth.add(item.item_id, value)
        self.plcs[item.line].set(item.station, item.area, item.element, item.kind.encode(value))
        self.moves += 1

    def switch_faults(self, now):
        for key, off_at in list(self.faults_on.items()):
            if now >= off_at:
                line, station, fault = key
                self.plcs[line].fault(station, fault, False)
                del self.faults_on[key]
        if now >= self.next_fault:
            self.next_fault = now + self.rng.uniform(0.0, 2 * self.options.fault_period)
            line, station = self.rng.choice(plant.STATIONS)
            fault = self.rng.choice(plant.FAULTS)
            if (line, station, fault) not in self.faults_on:
                self.plcs[line].fault(station, fault, True)
                self.faults_on[(line, station, fault)] = now + self.rng.uniform(2.0, 10.0)
                self.faults[fault] += 1

    def all_faults_off(self):
        for line, station, fault in self.faults_on:
            self.plcs[line].fault(station, fault, False)
        self.faults_on.clear()

    # ---- clients ----------------------------------------------------------------------------
    def spawn(self):
        client = ClientProcess(self, self.next_seed)
        self.next_seed += 1
        os.set_blocking(client.process.stdout.fileno(), False)
        self.selector.register(client.process.stdout, selectors.EVENT_READ, client)
        self.clients[client.process.pid] = client

    def kill(self, client, why):
        if client.process.poll() is None:
            client.killed = True
            client.process.kill()
            self.vanished[why] += 1

    def reap(self):
        for pid, client in list(self.clients.items()):
            if client.process.poll() is None:
                continue
            self.drain(client)
            self.selector.unregister(client.process.stdout)
            client.process.stdout.close()
            client.log.close()
            del self.clients[pid]
            with open(client.log_path) as log:
                tail = log.read()[-2000:]
            if not client.killed:
                self.client_failures.append(f"client {client.seed} ended with {client.process.returncode}:\n{tail}")
            elif not tail:
                os.remove(client.log_path)  # a long run starts hundreds of clients

    def drain(self, client):
        try:
            chunk = os.read(client.process.stdout.fileno(), 1 << 16)
            while chunk:
                client.buffer += chunk
                chunk = os.read(client.process.stdout.fileno(), 1 << 16)
        except BlockingIOError:
            pass
        *lines, client.buffer = client.buffer.split(b"\n")
        for line in lines:
            self.take(json.loads(line))

    def take(self, message):
        if "op" in message:
            self.operations[(message["op"], message["r"])] += 1
            if message["r"] == "bus":
                self.bus_errors[(message["op"], message["e"])] += 1
        elif "w" in message:
            self.truth.add(message["w"], message["v"])
        elif "s" in message:
            self.truth.observe(time.monotonic(), message)
        elif "cb" in message:
            self.callbacks[message["cb"]] += 1
        elif "bad" in message:
            self.not_good += message["bad"]

    # ---- server watch -----------------------------------------------------------------------
    def rss_kib(self):
        try:
            with open(f"/proc/{self.server_pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            return None
        return None

    def sample_rss(self):
        kib = self.rss_kib()
        if kib is not None:
            self.rss.append((time.monotonic() - self.started, kib))

    def probe_status(self):
        try:
            hr, _ = self.call(self.monitor, OPC + "IOPCServer", "GetStatus")
            if int(hr) != 0:
                self.status_failures.append(f"GetStatus answered {hresult(hr):#x}")
        except dbus.DBusException as error:
            self.status_failures.append(f"GetStatus: {error.get_dbus_name()}: {error.get_dbus_message()}")

    # ---- the run ----------------------------------------------------------------------------
    def run(self):
        duration = self.options.minutes * 60.0
        end = self.started + duration
        next_move = next_rss = next_probe = next_settle = time.monotonic()
        next_kill = time.monotonic() + self.rng.uniform(3.0, self.options.kill_period * 2)
        next_progress = time.monotonic() + 60.0
        while True:
            now = time.monotonic()
            if now >= end:
                break
            while len(self.clients) < self.options.clients:
                self.spawn()
            for key, _ in self.selector.select(timeout=0.05):
                self.drain(key.data)
            self.reap()
            if now >= next_move:
                self.move(self.rng.choice(plant.CHECKED))
                next_move = now + self.rng.uniform(0.0, 2 * self.options.move_period)
            self.switch_faults(now)
            if now >= next_kill and self.clients:
                self.kill(self.rng.choice(list(self.clients.values())), "SIGKILL")
                next_kill = now + self.rng.uniform(0.0, 2 * self.options.kill_period)
            if now >= next_rss:
                self.sample_rss()
                next_rss = now + RSS_PERIOD
            if now >= next_probe:
                self.probe_status()
                next_probe = now + 10.0
            if now >= next_settle:
                self.truth.settle(now, GRACE)
                next_settle = now + 5.0
            if now >= next_progress:
                self.progress(now)
                next_progress = now + 60.0

    def progress(self, now):
        done = sum(self.operations.values())
        rss = self.rss[-1][1] / 1024 if self.rss else 0
        print(f"soak: {(now - self.started) / 60:.0f} of {self.options.minutes:g} min: {done} operations, "
              f"{sum(self.callbacks.values())} callbacks, {self.truth.checked} good values checked, "
              f"{len(self.truth.violations)} violations, {len(self.faults_on)} faults on, RSS {rss:.1f} MiB",
              flush=True)

    def finish(self):
        """Stops the clients (they vanish without releasing) and waits for the server to drop their
        objects; the counts at which it stopped."""
        for client in list(self.clients.values()):
            self.kill(client, "at the end")
        for client in list(self.clients.values()):
            client.process.wait()
        self.reap()
        self.all_faults_off()
        self.truth.settle(time.monotonic() + GRACE, GRACE)
        deadline = time.monotonic() + SETTLE_LIMIT
        while True:
            counts = self.object_counters()
            if counts == self.start_counters or time.monotonic() > deadline:
                break
            time.sleep(2.0)
        self.end_counters = counts
        self.sample_rss()
        self.probe_status()
        return counts

    def save_stacks(self):
        """The server's thread stacks into the work folder (with gdb, when it is there): what the
        server was doing when a check failed."""
        path = os.path.join(self.work, "TessalyRun-stacks.txt")
        try:
            with open(path, "w") as out:
                subprocess.run(["gdb", "-p", str(self.server_pid), "-batch", "-ex", "thread apply all bt"],
                               stdout=out, stderr=subprocess.STDOUT, timeout=120)
            print(f"soak: the server's thread stacks are in {path}")
        except (OSError, subprocess.TimeoutExpired):
            pass

    def stop(self):
        for client in list(self.clients.values()):
            if client.process.poll() is None:
                client.process.kill()
                client.process.wait()
        if self.server_pid:
            try:
                os.kill(self.server_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            for _ in range(300):
                if not os.path.exists(f"/proc/{self.server_pid}"):
                    break
                time.sleep(0.1)
        for plc in self.plcs.values():
            plc.stop()

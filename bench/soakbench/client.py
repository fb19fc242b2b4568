"""One soak client: a process of its own on the bus that does random OPC DA work in a random order.

It creates server objects, adds groups and items (good and bad IDs), advises its sink and takes the
callbacks, reads from cache and device, writes values it draws, removes what it made, and now and
then drops its bus connection without releasing anything. It tells the bench what it does as JSON
lines on standard output:

    {"op": KIND, "r": "ok" | "refused" | "bus"}      a call: succeeded, answered with a failure, D-Bus error
    {"w": ITEM, "v": VALUE}                           a value it is about to write (before the call)
    {"s": ITEM, "v": VALUE, "vt": VARTYPE, "q": QUALITY, "t": FILETIME, "k": HOW}
                                                      a good value of a checked item
    {"cb": METHOD}                                    a callback its sink took
    {"bad": N}                                        values seen with a quality that is not good

The bench may SIGKILL it at any time: that is one of the ways a client vanishes.
"""
import json
import os
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from soakbench import plant
from soakbench.bus import CALL_TIMEOUT, COM, DA_CLASS, OPC, failed, hresult, method
from soakbench.plant import VT_BSTR

SINK_PATH = "/tessaly/soak/sink"
S_OK = 0
QUALITY_GOOD = 0xC0
SOURCE_CACHE, SOURCE_DEVICE = 1, 2


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def plain(value):
    for kind, python in ((dbus.Boolean, bool), (dbus.Double, float), (dbus.String, str)):
        if isinstance(value, kind):
            return python(value)
    if isinstance(value, int):
        return int(value)
    return None  # arrays: not checked


class Sink(dbus.service.Object):
    """The client's IOPCDataCallback: it hands every call to the client and answers S_OK."""

    def __init__(self, connection, client):
        super().__init__(connection, SINK_PATH)
        self.client = client

    @dbus.service.method(OPC + "IOPCDataCallback", in_signature="uuiiaua(qv)aqatai", out_signature="i")
    def OnDataChange(self, transaction, group, mq, me, handles, values, qualities, times, errors):
        self.client.seen("OnDataChange", handles, values, qualities, times, errors)
        return S_OK

    @dbus.service.method(OPC + "IOPCDataCallback", in_signature="uuiiaua(qv)aqatai", out_signature="i")
    def OnReadComplete(self, transaction, group, mq, me, handles, values, qualities, times, errors):
        self.client.seen("OnReadComplete", handles, values, qualities, times, errors)
        return S_OK

    @dbus.service.method(OPC + "IOPCDataCallback", in_signature="uuiauai", out_signature="i")
    def OnWriteComplete(self, transaction, group, me, handles, errors):
        report(cb="OnWriteComplete")
        return S_OK

    @dbus.service.method(OPC + "IOPCDataCallback", in_signature="uu", out_signature="i")
    def OnCancelComplete(self, transaction, group):
        report(cb="OnCancelComplete")
        return S_OK


class Group:
    def __init__(self, server, handle, path, client_handle):
        self.server, self.handle, self.path, self.client_handle = server, handle, path, client_handle
        self.items = {}  # server handle -> item ID
        self.point = None  # connection point path, once found
        self.cookie = None  # advise cookie


class Client:
    def __init__(self, rng, address):
        self.rng = rng
        self.address = address
        self.names = {}  # client item handle -> item ID (unique for the client's whole life)
        self.next_handle = 1
        self.transaction = 1
        self.connect()

    # ---- connection -------------------------------------------------------------------------
    def connect(self):
        self.bus = dbus.bus.BusConnection(self.address)
        self.sink = Sink(self.bus, self)
        self.servers = []  # server object paths
        self.groups = []

    def drop_connection(self):
        """Vanishes from the server's view: the connection closes with everything still held."""
        self.sink.remove_from_connection()
        self.bus.close()
        report(op="close connection", r="ok")
        self.connect()

    # ---- calls ------------------------------------------------------------------------------
    def call(self, kind, path, interface, name, *args):
        """One bus call; reports it and returns its out arguments (a tuple), or None on a bus error."""
        try:
            out = method(self.bus, path, interface, name)(*args, timeout=CALL_TIMEOUT)
        except dbus.DBusException as error:
            report(op=kind, r="bus", e=error.get_dbus_name())
            return None
        out = out if isinstance(out, tuple) else (out,)
        report(op=kind, r="refused" if failed(out[0]) else "ok")
        return out

    def serve(self, seconds):
        """Takes the callbacks that came in for a while."""
        context = GLib.MainContext.default()
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if not context.iteration(False):
                time.sleep(0.01)

    def seen(self, method, handles, values, qualities, times, errors):
        report(cb=method)
        bad = 0
        for handle, value, quality, stamp, error in zip(handles, values, qualities, times, errors):
            bad += self.note(method, int(handle), value, int(quality), int(stamp), error)
        if bad:
            report(bad=bad)

    def note(self, how, handle, value, quality, stamp, error):
        """Reports a good value of a checked item; 1 when the value is not good."""
        if hresult(error) != S_OK or quality & QUALITY_GOOD != QUALITY_GOOD:
            return 1
        item_id = self.names.get(handle)
        if item_id in plant.BY_ID:
            report(s=item_id, v=plain(value[1]), q=quality, t=stamp, k=how, vt=int(value[0]))
        return 0

    # ---- the actions ------------------------------------------------------------------------
    def new_server(self):
        out = self.call("CreateInstance", DA_CLASS, COM + "IClassFactory", "CreateInstance", "IOPCServer")
        if out and not failed(out[0]):
            self.servers.append(str(out[1]))

    def release_server(self):
        if self.servers:
            server = self.servers.pop(self.rng.randrange(len(self.servers)))
            self.call("Release server", server, COM + "IUnknown", "Release")
            self.groups = [g for g in self.groups if g.server != server]

    def add_group(self):
        if not self.servers:
            return self.new_server()
        server = self.rng.choice(self.servers)
        client_handle = self.next_handle
        self.next_handle += 1
        name = self.rng.choice(["", f"soak{os.getpid()}_{client_handle}", "Shared"])
        rate = self.rng.choice([100, 250, 500, 1000, 2000])
        out = self.call("AddGroup", server, OPC + "IOPCServer", "AddGroup", name, self.rng.random() < 0.8,
                        dbus.UInt32(rate), dbus.UInt32(client_handle), dbus.Array([], "i"), dbus.Array([], "d"),
                        dbus.UInt32(0), "IOPCItemMgt")
        if out and not failed(out[0]):
            self.groups.append(Group(server, int(out[1]), str(out[3]), client_handle))

    def group(self):
        return self.rng.choice(self.groups) if self.groups else None

    def add_items(self):
        group = self.group()
        if group is None:
            return self.add_group()
        ids = plant.pick_item_ids(self.rng, self.rng.randint(1, 8))
        handles = []
        for item_id in ids:
            handles.append(self.next_handle)
            self.names[self.next_handle] = item_id
            self.next_handle += 1
        definitions = dbus.Array([("", item_id, self.rng.random() < 0.9, dbus.UInt32(h), dbus.ByteArray(b""), 0, 0)
                                  for item_id, h in zip(ids, handles)], signature="(ssbuayqq)")
        out = self.call("AddItems", group.path, OPC + "IOPCItemMgt", "AddItems", definitions)
        if out and len(out) == 3:
            for item_id, result, error in zip(ids, out[1], out[2]):
                if not failed(error):
                    group.items[int(result[0])] = item_id

    def remove_items(self):
        group = self.group()
        if group is None or not group.items:
            return
        chosen = self.rng.sample(sorted(group.items), self.rng.randint(1, len(group.items)))
        if self.rng.random() < 0.2:
            chosen.append(0xFFFF0000 + self.rng.randrange(100))  # a handle the server never gave
        self.call("RemoveItems", group.path, OPC + "IOPCItemMgt", "RemoveItems", dbus.Array(chosen, "u"))
        for handle in chosen:
            group.items.pop(handle, None)

    def advise(self):
        group = self.group()
        if group is None or group.cookie is not None:
            return
        if group.point is None:
            out = self.call("FindConnectionPoint", group.path, COM + "IConnectionPointContainer",
                            "FindConnectionPoint", "IOPCDataCallback")
            if not out or failed(out[0]):
                return
            group.point = str(out[1])
        out = self.call("Advise", group.point, COM + "IConnectionPoint", "Advise", dbus.ObjectPath(SINK_PATH))
        if out and not failed(out[0]):
            group.cookie = int(out[1])

    def unadvise(self):
        group = self.group()
        if group is None or group.cookie is None:
            return
        self.call("Unadvise", group.point, COM + "IConnectionPoint", "Unadvise", dbus.UInt32(group.cookie))
        group.cookie = None

    def set_state(self):
        group = self.group()
        if group is None:
            return
        self.call("SetState", group.path, OPC + "IOPCGroupStateMgt", "SetState",
                  dbus.Array([self.rng.choice([100, 500, 1000])], "u"), dbus.Array([self.rng.random() < 0.7], "b"),
                  dbus.Array([], "i"), dbus.Array([], "d"), dbus.Array([], "u"), dbus.Array([], "u"))

    def handles(self, group):
        chosen = self.rng.sample(sorted(group.items), self.rng.randint(1, len(group.items)))
        if self.rng.random() < 0.1:
            chosen.append(0x7FFFFFF0)  # one bad handle among good ones
        return chosen

    def sync_read(self):
        group = self.group()
        if group is None or not group.items:
            return
        source = self.rng.choice([SOURCE_CACHE, SOURCE_DEVICE])
        kind = "Read cache" if source == SOURCE_CACHE else "Read device"
        out = self.call(kind, group.path, OPC + "IOPCSyncIO", "Read", dbus.UInt32(source),
                        dbus.Array(self.handles(group), "u"))
        if out and len(out) == 3:
            bad = 0
            for state, error in zip(out[1], out[2]):
                client, stamp, quality, _, value = state
                bad += self.note(kind, int(client), value, int(quality), int(stamp), error)
            if bad:
                report(bad=bad)

    def write_values(self, group):
        """Handles and values for a write: drawn values for writable checked items (announced),
        now and then a value that cannot convert or does not match its type."""
        handles, values = [], []
        for handle in self.handles(group):
            item = plant.BY_ID.get(group.items.get(handle))
            roll = self.rng.random()
            if item is None or not item.writable or roll < 0.1:
                handles.append(handle)
                values.append(self.rng.choice([(VT_BSTR, dbus.String("not a number")),
                                               (plant.VT_I2, dbus.String("wrong type")),
                                               (plant.VT_R4, dbus.Double(1e300))]))
                continue
            value = item.draw(self.rng)
            report(w=item.item_id, v=value)
            handles.append(handle)
            values.append((item.kind.vt, wire_value(item.kind.vt, value)))
        return dbus.Array(handles, "u"), dbus.Array([dbus.Struct(v, signature="qv") for v in values], "(qv)")

    def sync_write(self):
        group = self.group()
        if group is None or not group.items:
            return
        handles, values = self.write_values(group)
        self.call("Write sync", group.path, OPC + "IOPCSyncIO", "Write", handles, values)

    def async_read(self):
        group = self.group()
        if group is None or not group.items:
            return
        self.transaction += 1
        self.call("Read async", group.path, OPC + "IOPCAsyncIO2", "Read", dbus.Array(self.handles(group), "u"),
                  dbus.UInt32(self.transaction))

    def async_write(self):
        group = self.group()
        if group is None or not group.items:
            return
        handles, values = self.write_values(group)
        self.transaction += 1
        self.call("Write async", group.path, OPC + "IOPCAsyncIO2", "Write", handles, values,
                  dbus.UInt32(self.transaction))

    def refresh(self):
        group = self.group()
        if group is None:
            return
        self.transaction += 1
        self.call("Refresh2", group.path, OPC + "IOPCAsyncIO2", "Refresh2",
                  dbus.UInt32(self.rng.choice([SOURCE_CACHE, SOURCE_DEVICE])), dbus.UInt32(self.transaction))

    def remove_group(self):
        group = self.group()
        if group is None:
            return
        self.groups.remove(group)
        if group.cookie is not None and self.rng.random() < 0.5:
            self.call("Unadvise", group.point, COM + "IConnectionPoint", "Unadvise", dbus.UInt32(group.cookie))
        if group.point is not None and self.rng.random() < 0.7:
            self.call("Release point", group.point, COM + "IUnknown", "Release")
        force = self.rng.random() < 0.3
        if not force:
            self.call("Release group", group.path, COM + "IUnknown", "Release")
        self.call("RemoveGroup", group.server, OPC + "IOPCServer", "RemoveGroup", dbus.UInt32(group.handle), force)

    def status(self):
        if self.servers:
            self.call("GetStatus", self.rng.choice(self.servers), OPC + "IOPCServer", "GetStatus")

    ACTIONS = [  # (weight, action)
        (3, new_server), (1, release_server), (5, add_group), (8, add_items), (3, remove_items), (5, advise),
        (1, unadvise), (2, set_state), (8, sync_read), (4, sync_write), (5, async_read), (3, async_write),
        (3, refresh), (3, remove_group), (2, status), (0.3, drop_connection),
    ]

    def run(self):
        weights = [w for w, _ in self.ACTIONS]
        while True:
            _, action = self.rng.choices(self.ACTIONS, weights)[0]
            action(self)
            self.serve(self.rng.uniform(0.05, 0.6))


def wire_value(vt, value):
    return {plant.VT_BOOL: dbus.Boolean, plant.VT_I2: dbus.Int16, plant.VT_UI2: dbus.UInt16,
            plant.VT_R4: dbus.Double, plant.VT_UI4: dbus.UInt32}[vt](value)


def main(seed):
    DBusGMainLoop(set_as_default=True)
    Client(plant.new_rng(seed), os.environ["DBUS_SESSION_BUS_ADDRESS"]).run()

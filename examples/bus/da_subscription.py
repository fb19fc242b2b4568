#!/usr/bin/python3
"""An OPC DA subscription client of Tessaly written from the bus contract alone (python3-dbus and
python3-gi, nothing of ours).

It starts plcsim as Line1 of the demo plant (PumpStation, station 1, and TankFarm, station 2), adds
an active group with four of the pump's items, exports its own IOPCDataCallback object, advises it
and checks what arrives against what it does in plcsim's memory:

- the initial OnDataChange carries every item, and every item comes good with plcsim's value and a
  time stamp of now;
- each change made in plcsim's memory gives one callback, with only the changed item;
- a synchronous read from the device returns plcsim's values, a synchronous write changes them;
- an asynchronous read and write complete at the sink with the transaction id given;
- Refresh2 sends every active item, from the cache and from the device;
- a second client that never answers its sink loses callbacks, and the server's counter
  "CallbacksLost" (an item under __Counters, with the CreateCounters setting on) shows it.

    python3 examples/bus/da_subscription.py --plcsim PATH --line LINK [--quiet]

LINK is the pseudo-terminal link that the registry maps COM1: to (`tessaly-reg add
'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' /v COM1: /d LINK`); the server's configuration is the demo
plant, examples/plant.txt. It talks to the session bus; TessalyRun is started by D-Bus activation
(`TessalyRun /RegServer`). Exits non-zero, saying why, when the server answers otherwise.
"""
import argparse
import os
import struct
import subprocess
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "com.dalmoret.Tessaly35"
DA_CLASS = "/com/dalmoret/Tessaly35/class/F25BA388D0CA4274876B94094C6558B7"
OPC = "com.dalmoret.OPC."
SINK_PATH = "/tessaly/example/sink"
CALLBACK = OPC + "IOPCDataCallback"

S_OK, S_FALSE = 0, 1
OPC_E_INVALIDHANDLE = 0xC0040001
QUALITY_GOOD = 0xC0
SOURCE_CACHE, SOURCE_DEVICE = 1, 2
VT_I2, VT_R4, VT_BOOL, VT_UI4 = 2, 4, 11, 19
CLIENT_GROUP = 77
WAIT = 60.0  # seconds: generous, the machine may be loaded

# FILETIME: 100 ns units since 1601-01-01 UTC.
EPOCH_AS_FILETIME = 116444736000000000


def unix_time(filetime):
    return (int(filetime) - EPOCH_AS_FILETIME) / 1e7


class Item:
    """One item of the group: its ID, client handle, type, and how plcsim holds it."""

    def __init__(self, handle, item_id, vt, area, element, words, decode):
        self.handle, self.item_id, self.vt = handle, item_id, vt
        self.area, self.element, self.words, self.decode = area, element, words, decode
        self.server = 0  # the server handle, from AddItems


def float_words(words):
    return int(words[1] + words[0], 16).to_bytes(4, "big")


ITEMS = [
    Item(1, "Line1.PumpStation.Running", VT_BOOL, 2, "0", 1, lambda w: w[0] == "1"),
    Item(2, "Line1.PumpStation.Motor.Current", VT_R4, 3, "2004", 2,
         lambda w: struct.unpack(">f", float_words(w))[0]),
    Item(3, "Line1.PumpStation.Valve.Position", VT_I2, 3, "2006", 1,
         lambda w: int(w[0], 16) - (0x10000 if int(w[0], 16) & 0x8000 else 0)),
    Item(4, "Line1.PumpStation.RunHours", VT_UI4, 3, "2000", 2, lambda w: int(w[1] + w[0])),
]
RUNNING, CURRENT, POSITION, RUN_HOURS = ITEMS
BY_HANDLE = {item.handle: item for item in ITEMS}

quiet = False


def fail(text):
    sys.exit(f"da_subscription: {text}")


def expect(what, actual, wanted):
    if actual != wanted:
        fail(f"{what}: got {actual!r}, the contract says {wanted!r}")
    if not quiet:
        print(f"{what}: {actual!r}")


def hresult(value):
    return int(value) & 0xFFFFFFFF


class Plc:
    """plcsim serving Line1, driven through its command lines."""

    def __init__(self, program, line):
        self.process = subprocess.Popen([program, "--pty", line, "--station", "1:4", "--station", "2:9"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True, bufsize=1)
        if self.process.stdout.readline().strip() != "ready":
            self.stop()
            fail("plcsim did not start")

    def command(self, text):
        self.process.stdin.write(text + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline().strip()
        if answer.startswith("error") or not answer:
            fail(f"plcsim {text!r}: {answer!r}")
        return answer

    def set(self, item, *words):
        self.command(f"set 1 {item.area} {item.element} {' '.join(words)}")

    def value(self, item):
        return item.decode(self.command(f"get 1 {item.area} {item.element} {item.words}").split())

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()  # plcsim ends on SIGTERM and removes its link
        self.process.wait(timeout=WAIT)


def plain(value):
    """A bus value as the Python value it stands for."""
    for kind, python in ((dbus.Boolean, bool), (dbus.Double, float), (dbus.String, str)):
        if isinstance(value, kind):
            return python(value)
    return int(value) if isinstance(value, int) else value


class Entry:
    def __init__(self, vt, value, quality, stamp, error):
        self.vt, self.value, self.quality = int(vt), plain(value), int(quality)
        self.time, self.error = int(stamp), hresult(error)

    def good(self):
        return self.error == S_OK and (self.quality & QUALITY_GOOD) == QUALITY_GOOD


class Callback:
    def __init__(self, method, transaction, group, master_quality, master_error, items):
        self.method, self.transaction, self.group = method, int(transaction), int(group)
        self.master_quality, self.master_error = hresult(master_quality), hresult(master_error)
        self.items = items  # client handle -> Entry (errors only for OnWriteComplete)


def entries(handles, values, qualities, times, errors):
    return {int(h): Entry(v[0], v[1], q, t, e) for h, v, q, t, e in zip(handles, values, qualities, times, errors)}


class DataCallback(dbus.service.Object):
    """The client's IOPCDataCallback: it notes every call and answers S_OK at once."""

    def __init__(self, bus):
        super().__init__(bus, SINK_PATH)
        self.calls = []

    @dbus.service.method(CALLBACK, in_signature="uuiiaua(qv)aqatai", out_signature="i")
    def OnDataChange(self, transaction, group, master_quality, master_error, handles, values, qualities,
                     times, errors):
        self.calls.append(Callback("OnDataChange", transaction, group, master_quality, master_error,
                                   entries(handles, values, qualities, times, errors)))
        return S_OK

    @dbus.service.method(CALLBACK, in_signature="uuiiaua(qv)aqatai", out_signature="i")
    def OnReadComplete(self, transaction, group, master_quality, master_error, handles, values, qualities,
                       times, errors):
        self.calls.append(Callback("OnReadComplete", transaction, group, master_quality, master_error,
                                   entries(handles, values, qualities, times, errors)))
        return S_OK

    @dbus.service.method(CALLBACK, in_signature="uuiauai", out_signature="i")
    def OnWriteComplete(self, transaction, group, master_error, handles, errors):
        self.calls.append(Callback("OnWriteComplete", transaction, group, S_OK, master_error,
                                   {int(h): hresult(e) for h, e in zip(handles, errors)}))
        return S_OK

    @dbus.service.method(CALLBACK, in_signature="uu", out_signature="i")
    def OnCancelComplete(self, transaction, group):
        self.calls.append(Callback("OnCancelComplete", transaction, group, S_OK, S_OK, {}))
        return S_OK


def wait_for(sink, wanted, what, since):
    """Serves the sink until a call from index since on satisfies wanted; that call's index."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + WAIT
    seen = since
    while True:
        for index in range(seen, len(sink.calls)):
            if wanted(sink.calls[index]):
                return index
        seen = len(sink.calls)
        if time.monotonic() > deadline:
            fail(f"no {what} within {WAIT:.0f} s")
        context.iteration(True)


def carries(item, value):
    """A data change whose entry for item is good with this value."""
    def test(call):
        entry = call.items.get(item.handle)
        return call.method == "OnDataChange" and entry is not None and entry.good() and entry.value == value
    return test


def check_entry(what, entry, item, value, started):
    if not entry.good() or entry.quality != QUALITY_GOOD:
        fail(f"{what} {item.item_id}: quality {entry.quality:#x}, error {entry.error:#x}")
    expect(f"{what} {item.item_id} type", entry.vt, item.vt)
    expect(f"{what} {item.item_id} value", entry.value, value)
    stamp = unix_time(entry.time)
    if not started - 5 <= stamp <= time.time() + 5:
        fail(f"{what} {item.item_id}: time stamp {time.ctime(stamp)} is not of now")


def check_stuck_client(stuck, bus, opc):
    """A client whose sink never answers, subscribed to an item that changes at every poll: its
    queue fills and the server counts what it drops."""
    hr, server = interface(stuck, DA_CLASS, "com.dalmoret.COM.IClassFactory").CreateInstance("IOPCServer")
    expect("stuck client: CreateInstance", hresult(hr), S_OK)
    hr, _, _, group = interface(stuck, server, OPC + "IOPCServer").AddGroup(
        "Stuck", True, 10, 1, dbus.Array([], "i"), dbus.Array([], "d"), 0, "IOPCItemMgt")
    expect("stuck client: AddGroup", hresult(hr), S_OK)
    counting = dbus.Array([("", "Line2.Boiler.Simulation.ReadCounter", True, 1, dbus.ByteArray(b""), 0, 0)],
                          signature="(ssbuayqq)")
    expect("stuck client: AddItems", hresult(interface(stuck, group, OPC + "IOPCItemMgt").AddItems(counting)[0]), S_OK)
    hr, point = interface(stuck, group, "com.dalmoret.COM.IConnectionPointContainer").FindConnectionPoint(
        "IOPCDataCallback")
    hr, _ = interface(stuck, point, "com.dalmoret.COM.IConnectionPoint").Advise(dbus.ObjectPath(SINK_PATH))
    expect("stuck client: Advise", hresult(hr), S_OK)

    hr, _, _, watch = opc.AddGroup("Counters", True, 1000, 2, dbus.Array([], "i"), dbus.Array([], "d"), 0,
                                   "IOPCItemMgt")
    lost_item = dbus.Array([("", "__Counters.Performance_counters.CallbacksLost", True, 1, dbus.ByteArray(b""), 0, 0)],
                           signature="(ssbuayqq)")
    hr, results, errors = interface(bus, watch, OPC + "IOPCItemMgt").AddItems(lost_item)
    expect("AddItems __Counters.Performance_counters.CallbacksLost", hresult(hr), S_OK)
    handle = dbus.Array([results[0][0]], "u")
    deadline = time.monotonic() + WAIT
    while True:
        hr, states, errors = interface(bus, watch, OPC + "IOPCSyncIO").Read(SOURCE_DEVICE, handle)
        lost = int(states[0][4][1]) if hresult(hr) == S_OK else 0
        if lost > 0:
            break
        if time.monotonic() > deadline:
            fail(f"the stuck client lost no callback within {WAIT:.0f} s (CallbacksLost {lost}, read {hresult(hr):#x})")
        time.sleep(0.2)
    if not quiet:
        print(f"stuck client: CallbacksLost {lost}")


def interface(bus, path, name):
    return dbus.Interface(bus.get_object(NAME, path), name)


def variant(vt, value):
    return dbus.Struct((dbus.UInt16(vt), value), signature="qv")


def main():
    global quiet
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plcsim", required=True, help="the plcsim program")
    parser.add_argument("--line", required=True, help="the link that COM1: is mapped to")
    parser.add_argument("--quiet", action="store_true")
    options = parser.parse_args()
    quiet = options.quiet
    started = time.time()

    plc = Plc(options.plcsim, options.line)
    try:
        run(plc, started)
    finally:
        plc.stop()


def run(plc, started):
    plc.set(RUNNING, "0")
    plc.set(CURRENT, "0000", "4148")  # 12.5 A
    plc.set(POSITION, "0159")          # 345
    plc.set(RUN_HOURS, "5678", "1234")  # 12345678 h in BCD

    # A client that never serves its connection: made before the main loop is set, so nothing ever
    # dispatches the calls that come in on it.
    stuck = dbus.bus.BusConnection(os.environ["DBUS_SESSION_BUS_ADDRESS"])
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    sink = DataCallback(bus)

    hr, server = interface(bus, DA_CLASS, "com.dalmoret.COM.IClassFactory").CreateInstance("IOPCServer")
    expect("CreateInstance", hresult(hr), S_OK)
    opc = interface(bus, server, OPC + "IOPCServer")
    hr, server_group, revised, group = opc.AddGroup("Subscription", True, 100, CLIENT_GROUP,
                                                    dbus.Array([], "i"), dbus.Array([], "d"), 0, "IOPCItemMgt")
    expect("AddGroup", hresult(hr), S_OK)
    expect("revised rate", int(revised), 100)
    definitions = dbus.Array([("", item.item_id, True, item.handle, dbus.ByteArray(b""), 0, 0) for item in ITEMS],
                             signature="(ssbuayqq)")
    hr, results, errors = interface(bus, group, OPC + "IOPCItemMgt").AddItems(definitions)
    expect("AddItems", hresult(hr), S_OK)
    for item, result in zip(ITEMS, results):
        item.server = int(result[0])
        expect(f"canonical type of {item.item_id}", int(result[1]), item.vt)

    hr, point = interface(bus, group, "com.dalmoret.COM.IConnectionPointContainer").FindConnectionPoint(
        "IOPCDataCallback")
    expect("FindConnectionPoint", hresult(hr), S_OK)
    hr, cookie = interface(bus, point, "com.dalmoret.COM.IConnectionPoint").Advise(dbus.ObjectPath(SINK_PATH))
    expect("Advise", hresult(hr), S_OK)

    # The initial update carries every item, whatever state it is in yet; the first reads of the
    # PLC follow as changes unless they were in it already.
    first = wait_for(sink, lambda call: call.method == "OnDataChange", "initial OnDataChange", 0)
    initial = sink.calls[first]
    expect("initial update: transaction, group", (initial.transaction, initial.group), (0, CLIENT_GROUP))
    expect("initial update: items", sorted(initial.items), sorted(BY_HANDLE))
    latest = {}
    for item in ITEMS:
        index = wait_for(sink, carries(item, plc.value(item)), f"first value of {item.item_id}", first)
        latest[item.handle] = sink.calls[index].items[item.handle]
        check_entry("subscribed", latest[item.handle], item, plc.value(item), started)
    settled = len(sink.calls)

    # Each change in the PLC's memory: one callback with that item alone, in the order made.
    changes = [(RUNNING, ["1"]), (CURRENT, ["0000", "4154"]), (RUNNING, ["0"]), (CURRENT, ["0000", "4160"]),
               (RUNNING, ["1"])]
    for item, words in changes:
        plc.set(item, *words)
        value = plc.value(item)
        index = wait_for(sink, carries(item, value), f"callback for {item.item_id} = {value!r}", len(sink.calls))
        call = sink.calls[index]
        expect(f"change of {item.item_id}: items in the callback", sorted(call.items), [item.handle])
        expect("change: master quality, error", (call.master_quality, call.master_error), (S_OK, S_OK))
        check_entry("change", call.items[item.handle], item, value, started)
        if call.items[item.handle].time <= latest[item.handle].time:
            fail(f"change of {item.item_id}: the time stamp did not move on")
        latest[item.handle] = call.items[item.handle]
    for item in (RUNNING, CURRENT):
        reported = [call.items[item.handle].value for call in sink.calls[settled:]
                    if call.method == "OnDataChange" and item.handle in call.items]
        made = [item.decode(words) for it, words in changes if it is item]
        expect(f"every change of {item.item_id} once", reported, made)

    handles = dbus.Array([item.server for item in ITEMS], "u")
    sync = interface(bus, group, OPC + "IOPCSyncIO")
    # A synchronous device read sees what the PLC holds now, before any poll has.
    plc.set(POSITION, "FE0C")  # -500
    hr, states, errors = sync.Read(SOURCE_DEVICE, handles)
    expect("Read from device", (hresult(hr), [hresult(e) for e in errors]), (S_OK, [S_OK] * len(ITEMS)))
    for item, state in zip(ITEMS, states):
        client, stamp, quality, _, value = state
        expect(f"device read {item.item_id}: client handle", int(client), item.handle)
        check_entry("device read", Entry(value[0], value[1], quality, stamp, S_OK), item, plc.value(item), started)

    hr, errors = sync.Write(dbus.Array([POSITION.server, RUNNING.server], "u"),
                            dbus.Array([variant(VT_I2, dbus.Int16(-120)), variant(VT_BOOL, dbus.Boolean(False))],
                                       "(qv)"))
    expect("Write", (hresult(hr), [hresult(e) for e in errors]), (S_OK, [S_OK, S_OK]))
    expect("plcsim after Write: position, running", (plc.value(POSITION), plc.value(RUNNING)), (-120, False))

    asynchronous = interface(bus, group, OPC + "IOPCAsyncIO2")
    hr, cancel, errors = asynchronous.Read(handles, 4711)
    expect("async Read", (hresult(hr), [hresult(e) for e in errors]), (S_OK, [S_OK] * len(ITEMS)))
    call = sink.calls[wait_for(sink, lambda c: c.method == "OnReadComplete" and c.transaction == 4711,
                               "OnReadComplete 4711", 0)]
    expect("OnReadComplete: group, master quality, error", (call.group, call.master_quality, call.master_error),
           (CLIENT_GROUP, S_OK, S_OK))
    expect("OnReadComplete: items", sorted(call.items), sorted(BY_HANDLE))
    for item in ITEMS:
        check_entry("async read", call.items[item.handle], item, plc.value(item), started)

    # One bad handle among good ones: its error at once, the good one completes alone.
    hr, cancel, errors = asynchronous.Read(dbus.Array([0xFFFFFF, POSITION.server], "u"), 4712)
    expect("async Read with a bad handle", (hresult(hr), [hresult(e) for e in errors]),
           (S_FALSE, [OPC_E_INVALIDHANDLE, S_OK]))
    call = sink.calls[wait_for(sink, lambda c: c.method == "OnReadComplete" and c.transaction == 4712,
                               "OnReadComplete 4712", 0)]
    expect("OnReadComplete 4712: items", sorted(call.items), [POSITION.handle])

    hr, cancel, errors = asynchronous.Write(dbus.Array([POSITION.server], "u"),
                                            dbus.Array([variant(VT_I2, dbus.Int16(250))], "(qv)"), 4713)
    expect("async Write", (hresult(hr), [hresult(e) for e in errors]), (S_OK, [S_OK]))
    call = sink.calls[wait_for(sink, lambda c: c.method == "OnWriteComplete" and c.transaction == 4713,
                               "OnWriteComplete 4713", 0)]
    expect("OnWriteComplete: group, master error, errors", (call.group, call.master_error, call.items),
           (CLIENT_GROUP, S_OK, {POSITION.handle: S_OK}))
    expect("plcsim after async Write: position", plc.value(POSITION), 250)

    for source, transaction in ((SOURCE_CACHE, 4714), (SOURCE_DEVICE, 4715)):
        if source == SOURCE_CACHE:
            # The cache holds the write once the next poll has read it back.
            wait_for(sink, carries(POSITION, 250), "the written position from the poll", 0)
        hr, cancel = asynchronous.Refresh2(source, transaction)
        expect(f"Refresh2 from {'cache' if source == SOURCE_CACHE else 'device'}", hresult(hr), S_OK)
        call = sink.calls[wait_for(sink, lambda c: c.method == "OnDataChange" and c.transaction == transaction,
                                   f"refresh {transaction}", 0)]
        expect(f"refresh {transaction}: group, items", (call.group, sorted(call.items)),
               (CLIENT_GROUP, sorted(BY_HANDLE)))
        for item in ITEMS:
            check_entry(f"refresh {transaction}", call.items[item.handle], item, plc.value(item), started)

    check_stuck_client(stuck, bus, opc)
    expect("Unadvise", hresult(interface(bus, point, "com.dalmoret.COM.IConnectionPoint").Unadvise(cookie)), S_OK)
    expect("RemoveGroup", hresult(opc.RemoveGroup(server_group, False)), S_OK)
    print(f"{len(sink.calls)} callbacks: initial update, {len(changes)} changes, reads, writes, refreshes and a stuck client "
          "as the contract says")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""A caller of the Tessaly server on a system bus that runs the shipped bus policy; the test runs
it under the account whose rights it checks (python3-dbus and python3-gi, nothing of ours).

    policy_caller.py nonmember   browses and reads; every call that writes, subscribes,
                                 acknowledges, holds, clears, reloads or shuts down is refused by
                                 the bus with AccessDenied, and the server still serves afterwards
    policy_caller.py member      writes to the PLC and reads it back, subscribes and receives the
                                 callback, and reaches the management methods
    policy_caller.py closed      without the public-read setting even reading is refused

Exits non-zero, saying what, when the bus or the server answers otherwise.
"""
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "com.dalmoret.Tessaly35"
CLASS = "/com/dalmoret/Tessaly35/class/"
DA_CLASS = CLASS + "F25BA388D0CA4274876B94094C6558B7"
AE_CLASS = CLASS + "9238908924614942B3397629A41C32A3"
MANAGER_CLASS = CLASS + "B3734E7C852A4BF1BAC6847CF1F3F70A"
OPC = "com.dalmoret.OPC."
COM = "com.dalmoret.COM."
ACCESS_DENIED = "org.freedesktop.DBus.Error.AccessDenied"
SINK_PATH = "/tessaly/policy/sink"

S_OK = 0
QUALITY_GOOD = 0xC0
SOURCE_CACHE, SOURCE_DEVICE = 1, 2
OPC_FLAT = 3
VT_I2 = 2
POSITION = "Line1.PumpStation.Valve.Position"  # on plcsim
RAMP = "Line2.Boiler.Simulation.Ramp"          # simulated by the server
WAIT = 60.0  # seconds: generous, the machine may be loaded

failures = []


def hresult(value):
    return int(value) & 0xFFFFFFFF


def check(what, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {what}{': ' + detail if detail else ''}")
    if not ok:
        failures.append(what)


def interface(bus, path, name):
    # The signatures come from the server's introspection, which every caller may ask for.
    return dbus.Interface(bus.get_object(NAME, path), name)


def variant(vt, value):
    return dbus.Struct((dbus.UInt16(vt), value), signature="qv")


def create(bus, clsid_path, iid):
    hr, path = interface(bus, clsid_path, COM + "IClassFactory").CreateInstance(iid)
    if hresult(hr) != S_OK:
        sys.exit(f"policy_caller: CreateInstance({iid}) answered {hresult(hr):#x}")
    return path


class Group:
    """A group of the caller's own with the two items, for reads and writes."""

    def __init__(self, bus, server):
        hr, _, _, self.path = interface(bus, server, OPC + "IOPCServer").AddGroup(
            "Policy", True, 100, 7, dbus.Array([], "i"), dbus.Array([], "d"), dbus.UInt32(0), "IOPCItemMgt")
        if hresult(hr) != S_OK:
            sys.exit(f"policy_caller: AddGroup answered {hresult(hr):#x}")
        items = dbus.Array([("", item, True, handle, dbus.ByteArray(b""), dbus.UInt16(0), dbus.UInt32(0))
                            for handle, item in ((1, POSITION), (2, RAMP))], signature="(ssbuayqq)")
        hr, results, _ = interface(bus, self.path, OPC + "IOPCItemMgt").AddItems(items)
        if hresult(hr) != S_OK:
            sys.exit(f"policy_caller: AddItems answered {hresult(hr):#x}")
        self.position, self.ramp = (dbus.UInt32(result[0]) for result in results)
        self.sync = interface(bus, self.path, OPC + "IOPCSyncIO")

    def read(self, source, handle):
        """The item's value when the read is good, else None. The cache holds a good value only
        after the item's first poll: a cache read waits for it."""
        deadline = time.monotonic() + WAIT
        while True:
            hr, states, errors = self.sync.Read(dbus.UInt32(source), dbus.Array([handle], "u"))
            if hresult(hr) == S_OK and hresult(errors[0]) == S_OK and (int(states[0][2]) & QUALITY_GOOD) == QUALITY_GOOD:
                return states[0][4][1]
            if source == SOURCE_DEVICE or time.monotonic() > deadline:
                return None
            time.sleep(0.1)


def refused(call):
    """The D-Bus error name the call got, or None when the server answered it."""
    try:
        call()
    except dbus.exceptions.DBusException as error:
        return error.get_dbus_name()
    return None


def reads(bus):
    """What a reader does, each returning True when the server answered it as it should."""
    server = create(bus, DA_CLASS, "IOPCServer")
    group = Group(bus, server)
    browse = interface(bus, server, OPC + "IOPCBrowseServerAddressSpace")

    def browsed():
        hr, enumerator = browse.BrowseOPCItemIDs(dbus.UInt32(OPC_FLAT), "", dbus.UInt16(0), dbus.UInt32(0))
        hr, names = interface(bus, enumerator, OPC + "IEnumString").Next(dbus.UInt32(100000))
        return POSITION in names and RAMP in names

    manager = create(bus, MANAGER_CLASS, "IOPCTKManager")
    return server, group, manager, [
        ("IOPCServer.GetStatus", lambda: hresult(interface(bus, server, OPC + "IOPCServer").GetStatus()[0]) == S_OK),
        ("browse the address space flat", browsed),
        ("IOPCSyncIO.Read of a PLC item from the device", lambda: group.read(SOURCE_DEVICE, group.position) is not None),
        ("IOPCSyncIO.Read of a simulated item from the cache", lambda: group.read(SOURCE_CACHE, group.ramp) is not None),
        ("IOPCEventServer.GetStatus",
         lambda: hresult(interface(bus, create(bus, AE_CLASS, "IOPCEventServer"), OPC + "IOPCEventServer")
                         .GetStatus()[0]) == S_OK),
        ("IOPCTKManager.get_HoldDA", lambda: hresult(interface(bus, manager, OPC + "IOPCTKManager").get_HoldDA()[0]) == S_OK),
    ]


def closed(bus):
    # Even the first step of a read, asking a class object for a server, is refused.
    factory = dbus.Interface(bus.get_object(NAME, DA_CLASS, introspect=False), COM + "IClassFactory")
    error = refused(lambda: factory.CreateInstance("IOPCServer"))
    check("CreateInstance is refused", error == ACCESS_DENIED, str(error))


def nonmember(bus):
    server, group, manager, steps = reads(bus)
    for what, step in steps:
        check(what, step())

    events = interface(bus, create(bus, AE_CLASS, "IOPCEventServer"), OPC + "IOPCEventServer")
    tk = interface(bus, manager, OPC + "IOPCTKManager")
    hr, component = tk.GetComponentManager()
    check("IOPCTKManager.GetComponentManager", hresult(hr) == S_OK, f"{hresult(hr):#x}")
    counters = interface(bus, component, OPC + "IOPCTKComponentManager")
    hr, point = interface(bus, group.path, COM + "IConnectionPointContainer").FindConnectionPoint("IOPCDataCallback")
    check("FindConnectionPoint", hresult(hr) == S_OK)
    position = dbus.Array([group.position], "u")
    value = dbus.Array([variant(VT_I2, dbus.Int16(-1))], "(qv)")
    before = group.read(SOURCE_DEVICE, group.position)

    forbidden = [
        ("IOPCSyncIO.Write", lambda: group.sync.Write(position, value)),
        ("IOPCAsyncIO2.Write", lambda: interface(bus, group.path, OPC + "IOPCAsyncIO2").Write(position, value, dbus.UInt32(1))),
        ("IConnectionPoint.Advise", lambda: interface(bus, point, COM + "IConnectionPoint").Advise(dbus.ObjectPath(SINK_PATH))),
        ("IOPCEventServer.CreateEventSubscription",
         lambda: events.CreateEventSubscription(True, dbus.UInt32(0), dbus.UInt32(0), dbus.UInt32(1), "IOPCEventSubscriptionMgt")),
        ("IOPCEventServer.AckCondition",
         lambda: events.AckCondition("intruder", "", dbus.Array(["Line1.PumpStation"], "s"), dbus.Array(["HiHi"], "s"),
                                     dbus.Array([0], "t"), dbus.Array([0], "u"))),
        ("IOPCTKManager.put_HoldDA", lambda: tk.put_HoldDA(dbus.Int32(-1))),
        ("IOPCTKManager.put_HoldAE", lambda: tk.put_HoldAE(dbus.Int32(-1))),
        ("IOPCTKComponentManager.ClearCounters", lambda: counters.ClearCounters(dbus.UInt32(0))),
        ("IOPCTKComponentManager.ClearTagPerformanceCounts", lambda: counters.ClearTagPerformanceCounts()),
        ("IOPCTKComponentManager.ConfigurationChanged", lambda: counters.ConfigurationChanged()),
        ("IOPCTKComponentManager.ShutdownOPCServerRequest", lambda: counters.ShutdownOPCServerRequest("intruder")),
    ]
    for what, call in forbidden:
        error = refused(call)
        check(f"{what} is refused", error == ACCESS_DENIED, str(error))

    # The same server, with the objects made before, is still there and unchanged.
    check("the group reads on after the refusals", group.read(SOURCE_DEVICE, group.position) == before)
    check("IOPCTKManager.get_HoldDA after the refusals", hresult(tk.get_HoldDA()[0]) == S_OK)
    check("the status after the refusals", hresult(interface(bus, server, OPC + "IOPCServer").GetStatus()[0]) == S_OK)


class DataCallback(dbus.service.Object):
    """The member's IOPCDataCallback: it notes the items of every data change."""

    def __init__(self, bus):
        super().__init__(bus, SINK_PATH)
        self.changes = []

    @dbus.service.method(OPC + "IOPCDataCallback", in_signature="uuiiaua(qv)aqatai", out_signature="i")
    def OnDataChange(self, transaction, group, master_quality, master_error, handles, values, qualities, times,
                     errors):
        self.changes.append({int(h): v[1] for h, v in zip(handles, values)})
        return S_OK

    @dbus.service.method(OPC + "IOPCDataCallback", in_signature="uuiiaua(qv)aqatai", out_signature="i")
    def OnReadComplete(self, transaction, group, master_quality, master_error, handles, values, qualities, times,
                       errors):
        return S_OK

    @dbus.service.method(OPC + "IOPCDataCallback", in_signature="uuiauai", out_signature="i")
    def OnWriteComplete(self, transaction, group, master_error, handles, errors):
        return S_OK

    @dbus.service.method(OPC + "IOPCDataCallback", in_signature="uu", out_signature="i")
    def OnCancelComplete(self, transaction, group):
        return S_OK


def member(bus):
    sink = DataCallback(bus)
    server, group, manager, steps = reads(bus)
    for what, step in steps:
        check(what, step())

    hr, point = interface(bus, group.path, COM + "IConnectionPointContainer").FindConnectionPoint("IOPCDataCallback")
    hr, _ = interface(bus, point, COM + "IConnectionPoint").Advise(dbus.ObjectPath(SINK_PATH))
    check("IConnectionPoint.Advise", hresult(hr) == S_OK, f"{hresult(hr):#x}")

    for written in (-123, 321):
        hr, errors = group.sync.Write(dbus.Array([group.position], "u"),
                                      dbus.Array([variant(VT_I2, dbus.Int16(written))], "(qv)"))
        check(f"IOPCSyncIO.Write {written}", (hresult(hr), [hresult(e) for e in errors]) == (S_OK, [S_OK]))
        check(f"the PLC holds {written}", group.read(SOURCE_DEVICE, group.position) == written)

    # The server calls the member's sink (the server's user may call sinks on the system bus).
    context = GLib.MainContext.default()
    GLib.timeout_add(200, lambda: True)  # wakes the loop, so that the deadline is seen without calls
    deadline = time.monotonic() + WAIT
    while not any(change.get(1) == 321 for change in sink.changes) and time.monotonic() < deadline:
        context.iteration(True)
    check("OnDataChange with the written value", any(change.get(1) == 321 for change in sink.changes),
          f"{len(sink.changes)} data changes")

    # Management reaches the server: setting the hold to what it is changes nothing.
    tk = interface(bus, manager, OPC + "IOPCTKManager")
    hr, hold = tk.get_HoldDA()
    check("IOPCTKManager.put_HoldDA reaches the server", refused(lambda: tk.put_HoldDA(dbus.Int32(hold))) is None)
    hr, component = tk.GetComponentManager()
    counters = interface(bus, component, OPC + "IOPCTKComponentManager")
    error = refused(lambda: counters.ClearCounters(dbus.UInt32(0)))
    check("IOPCTKComponentManager.ClearCounters reaches the server", error is None, str(error))


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in ("nonmember", "member", "closed"):
        sys.exit(__doc__)
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SystemBus()
    mode = sys.argv[1]
    if mode == "nonmember":
        nonmember(bus)
    elif mode == "member":
        member(bus)
    else:
        closed(bus)
    if failures:
        sys.exit(f"policy_caller {mode}: {len(failures)} failed: {', '.join(failures)}")


if __name__ == "__main__":
    main()

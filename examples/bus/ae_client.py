#!/usr/bin/python3
"""An OPC AE client of Tessaly written from the bus contract alone (python3-dbus and GLib, nothing of ours).

Creates the AE server object, subscribes with an IOPCEventSink object of its own, and drives the demo
plant's Tank1 level through plcsim: a HI alarm, then HI_HI, which needs an acknowledgement; it
refreshes, acknowledges, and lowers the level again, checking each condition event on the way; last
it writes a value through the DA server and expects the tracking and simple events of that write.
Prints what it sees and exits non-zero when the server answers otherwise than the contract says.

    python3 examples/bus/ae_client.py PLC_COMMANDS [--quiet]

PLC_COMMANDS is the command input of the plcsim that serves Line1 of examples/plant.txt (a FIFO),
with both tanks at a normal level and the pump stopped; the server runs with TrackingWrites 3. It talks to the session bus; TessalyRun is started by D-Bus
activation (`TessalyRun /RegServer`).
"""
import sys
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "com.dalmoret.Tessaly35"
AE_CLASS = "/com/dalmoret/Tessaly35/class/9238908924614942B3397629A41C32A3"
DA_CLASS = "/com/dalmoret/Tessaly35/class/F25BA388D0CA4274876B94094C6558B7"
OPC = "com.dalmoret.OPC."
SINK_PATH = "/example/ae_client/sink"

SOURCE = "Line1.TankFarm.Tanks.Tank1.Level"
LEVEL_MEMORY = "set 2 3 400 "  # TankFarm (station 2): registers octal 400-401, low byte first; 4095 is 100 %
WRITTEN_ITEM = "Line1.PumpStation.Valve.Position"

CATEGORY_LIMIT = 0xEC000100
CATEGORY_ADVANCED_CONTROL = 0xEC00000A
CATEGORY_SYSTEM_MESSAGE = 0xEC000007
CV, LIMIT_VALUE, DEADBAND = 0xEA000002, 0xEA000003, 0xEA000006
ENABLED, ACTIVE, ACKED = 1, 2, 4
CHANGE_ACTIVE, CHANGE_ACK = 0x1, 0x2
OPC_S_INVALIDMAXSIZE = 0x00040202
OPC_S_ALREADYACKED = 0x00040200
S_FALSE = 1
VT_R8 = 5

DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
quiet = "--quiet" in sys.argv
arguments = [a for a in sys.argv[1:] if a != "--quiet"]
if len(arguments) != 1:
    sys.exit("usage: ae_client.py PLC_COMMANDS [--quiet]")
plc_commands = arguments[0]


def interface(path, name):
    return dbus.Interface(bus.get_object(NAME, path), name)


def hresult(value):
    return int(value) & 0xFFFFFFFF


def expect(what, actual, wanted):
    if actual != wanted:
        sys.exit(f"{what}: got {actual!r}, the contract says {wanted!r}")
    if not quiet:
        print(f"{what}: {actual!r}")


def plc(command):
    with open(plc_commands, "w") as commands:
        commands.write(command + "\n")


FIELDS = ("change_mask", "new_state", "source", "time", "message", "event_type", "category", "severity",
          "condition", "subcondition", "quality", "reserved", "ack_required", "active_time", "cookie",
          "attributes", "actor")


class EventSink(dbus.service.Object):
    """The client's IOPCEventSink: the server calls it on this connection."""

    def __init__(self):
        super().__init__(bus, SINK_PATH)
        self.batches = []

    @dbus.service.method(OPC + "IOPCEventSink", in_signature="ubba(qqstsuuussqqbtua(qv)s)", out_signature="i")
    def OnEvent(self, subscription, refresh, last_refresh, events):
        decoded = []
        for event in events:
            fields = dict(zip(FIELDS, event))
            fields["attributes"] = [(int(vt), value) for vt, value in fields["attributes"]]
            decoded.append(fields)
        self.batches.append({"subscription": int(subscription), "refresh": bool(refresh),
                             "last_refresh": bool(last_refresh), "events": decoded})
        if not quiet:
            for event in decoded:
                print(f"  event{' (refresh)' if refresh else ''}: {event['source']} {event['condition']} "
                      f"{event['subcondition']} state {int(event['new_state']):#x} \"{event['message']}\"")
        return 0


def wait_for(what, found, seconds=60):
    """Serves the sink until found() gives something, which is returned."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.pending():
            context.iteration(False)
        result = found()
        if result:
            return result
        time.sleep(0.05)
    sys.exit(f"{what}: nothing came within {seconds} s")


sink = EventSink()
cursor = [0, 0]  # the next batch and event that next_event looks at


def next_event(what, wanted):
    """The first event not looked at yet (refreshes aside) for which wanted() holds."""
    def found():
        while cursor[0] < len(sink.batches):
            batch = sink.batches[cursor[0]]
            while cursor[1] < len(batch["events"]):
                event = batch["events"][cursor[1]]
                cursor[1] += 1
                if not batch["refresh"] and wanted(event):
                    return event
            cursor[0], cursor[1] = cursor[0] + 1, 0
        return None
    return wait_for(what, found)


def level_event(subcondition, active):
    def wanted(event):
        return (event["source"] == SOURCE and event["condition"] == "LIMIT_EXCEEDED"
                and event["subcondition"] == subcondition and bool(event["new_state"] & ACTIVE) == active)
    return wanted


def alarm_values(event):
    """CV, the limit exceeded and the deadband, in the order they were selected."""
    return [float(value) if vt == VT_R8 else None for vt, value in event["attributes"]]


hr, server = interface(AE_CLASS, "com.dalmoret.COM.IClassFactory").CreateInstance("IOPCEventServer")
expect("CreateInstance", hresult(hr), 0)
events = interface(server, OPC + "IOPCEventServer")
hr, status = events.GetStatus()
expect("GetStatus", hresult(hr), 0)
expect("server state (1 running)", int(status[3]), 1)

hr, subscription, buffer_time, max_size = events.CreateEventSubscription(True, 100, 0, 7, "IOPCEventSubscriptionMgt")
expect("CreateEventSubscription with max size 0", hresult(hr), OPC_S_INVALIDMAXSIZE)
expect("revised buffer time and max size", (int(buffer_time), int(max_size)), (100, 10000))
management = interface(subscription, OPC + "IOPCEventSubscriptionMgt")
expect("SelectReturnedAttributes", hresult(management.SelectReturnedAttributes(
    CATEGORY_LIMIT, dbus.Array([CV, LIMIT_VALUE, DEADBAND], "u"))), 0)
hr, point = interface(subscription, "com.dalmoret.COM.IConnectionPointContainer").FindConnectionPoint("IOPCEventSink")
expect("FindConnectionPoint", hresult(hr), 0)
hr, cookie = interface(point, "com.dalmoret.COM.IConnectionPoint").Advise(dbus.ObjectPath(SINK_PATH))
expect("Advise", hresult(hr), 0)

plc(LEVEL_MEMORY + "AC 0D")  # 3500 of 4095: 85.5 %, above HI (85)
high = next_event("the HI alarm", level_event("HI", True))
expect("HI category", int(high["category"]), CATEGORY_LIMIT)
expect("HI event type (condition)", int(high["event_type"]), 4)
expect("HI severity", int(high["severity"]), 500)
expect("HI message", str(high["message"]), "Tank level Tank level high")
expect("HI state (enabled, active, acked: no ack required)", int(high["new_state"]), ENABLED | ACTIVE | ACKED)
expect("HI ack required", bool(high["ack_required"]), False)
values = alarm_values(high)
expect("HI limit and deadband", values[1:], [85.0, 2.5])
if not 85.0 <= values[0] <= 86.0:
    sys.exit(f"HI current value: got {values[0]!r}, the level is about 85.5 %")

plc(LEVEL_MEMORY + "A0 0F")  # 4000: 97.7 %, above HI_HI (95)
full = next_event("the HI_HI alarm", level_event("HI_HI", True))
expect("HI_HI severity", int(full["severity"]), 800)
expect("HI_HI message", str(full["message"]), "Tank level Tank nearly full")
expect("HI_HI state (enabled, active, not acked)", int(full["new_state"]), ENABLED | ACTIVE)
expect("HI_HI ack required", bool(full["ack_required"]), True)
expect("HI_HI change includes the ack state", int(full["change_mask"]) & CHANGE_ACK, CHANGE_ACK)

# The condition's state and a refresh tell the same.
hr, state = events.GetConditionState(SOURCE, "LIMIT_EXCEEDED", dbus.Array([CV], "u"))
expect("GetConditionState", hresult(hr), 0)
expect("condition state", (int(state[0]), str(state[2]), int(state[4])), (ENABLED | ACTIVE, "HI_HI", 800))
expect("sub-condition last active is the event's active time", int(state[9]), int(full["active_time"]))
refreshed_from = len(sink.batches)
expect("Refresh", hresult(management.Refresh(cookie)), 0)
wait_for("the refresh", lambda: [b for b in sink.batches[refreshed_from:] if b["refresh"] and b["last_refresh"]])
refreshed = [e for b in sink.batches[refreshed_from:] if b["refresh"] for e in b["events"]]
ours = [e for e in refreshed if e["source"] == SOURCE and e["condition"] == "LIMIT_EXCEEDED"]
expect("Tank1's condition in the refresh", len(ours), 1)
expect("its refreshed sub-condition and cookie", (str(ours[0]["subcondition"]), int(ours[0]["cookie"])),
       ("HI_HI", int(full["cookie"])))
# Every active or unacknowledged condition and nothing else: Tank1's level and the stopped pump.
expect("refreshed conditions", sorted((str(e["source"]), str(e["condition"])) for e in refreshed),
       [("Line1.PumpStation.Running", "DIGITAL_EXCEPTION"), (SOURCE, "LIMIT_EXCEEDED")])
refresh_batches = [b for b in sink.batches[refreshed_from:] if b["refresh"]]
expect("only the refresh's last batch says so", [b["last_refresh"] for b in refresh_batches],
       [False] * (len(refresh_batches) - 1) + [True])

hr, errors = events.AckCondition("ae_client", "seen by the example", [SOURCE], ["LIMIT_EXCEEDED"],
                                 dbus.Array([full["active_time"]], "t"), dbus.Array([full["cookie"]], "u"))
expect("AckCondition", (hresult(hr), [hresult(e) for e in errors]), (0, [0]))
acked = next_event("the acknowledgement", lambda e: e["source"] == SOURCE and int(e["change_mask"]) & CHANGE_ACK)
expect("acknowledged state", int(acked["new_state"]), ENABLED | ACTIVE | ACKED)
hr, errors = events.AckCondition("ae_client", "", [SOURCE], ["LIMIT_EXCEEDED"],
                                 dbus.Array([full["active_time"]], "t"), dbus.Array([full["cookie"]], "u"))
expect("a second AckCondition", (hresult(hr), [hresult(e) for e in errors]), (S_FALSE, [OPC_S_ALREADYACKED]))

plc(LEVEL_MEMORY + "D0 07")  # 2000: 48.8 %, normal
normal = next_event("the return to normal", lambda e: e["source"] == SOURCE and int(e["change_mask"]) & CHANGE_ACTIVE
                    and not int(e["new_state"]) & ACTIVE)
expect("normal state (enabled, acked)", int(normal["new_state"]), ENABLED | ACKED)
expect("normal message", str(normal["message"]), "Tank level Tank level normal")
expect("normal sub-condition", str(normal["subcondition"]), "")

# A write through the DA server, tracked in both ways.
hr, da = interface(DA_CLASS, "com.dalmoret.COM.IClassFactory").CreateInstance("IOPCServer")
expect("CreateInstance DA", hresult(hr), 0)
opc = interface(da, OPC + "IOPCServer")
hr, handle, revised, group = opc.AddGroup("", False, 1000, 1, dbus.Array([], "i"), dbus.Array([], "d"), 0, "IOPCItemMgt")
expect("AddGroup", hresult(hr), 0)
items = dbus.Array([("", WRITTEN_ITEM, True, 1, dbus.ByteArray(b""), 0, 0)], signature="(ssbuayqq)")
hr, results, errors = interface(group, OPC + "IOPCItemMgt").AddItems(items)
expect("AddItems", hresult(hr), 0)
hr, errors = interface(group, OPC + "IOPCSyncIO").Write(
    dbus.Array([results[0][0]], "u"), dbus.Array([dbus.Struct((VT_R8, dbus.Double(34.5, variant_level=1)))],
                                                 signature="(qv)"))
expect("Write", (hresult(hr), [hresult(e) for e in errors]), (0, [0]))
for category, event_type in ((CATEGORY_ADVANCED_CONTROL, 2), (CATEGORY_SYSTEM_MESSAGE, 1)):
    tracked = next_event(f"the write's event of category {category:#x}", lambda e: int(e["category"]) == category)
    expect("its type, severity and message", (int(tracked["event_type"]), int(tracked["severity"]),
                                              str(tracked["message"])), (event_type, 100, "Write operation succeeded."))
opc.RemoveGroup(handle, False)
print("HI, HI_HI, refresh, acknowledgement, return to normal and tracked write as the contract says")

#!/usr/bin/python3
"""An OPC DA client of Tessaly written from the bus contract alone (python3-dbus, nothing of ours).

Creates the DA server object, reads its status, walks the whole address space, adds a group with a
generated name and items with good and bad IDs, and removes the group again. Prints what it sees and
exits non-zero when the server answers otherwise than the contract says.

    python3 examples/bus/da_client.py ITEM_ID [--quiet]

It talks to the session bus; TessalyRun is started by D-Bus activation (`TessalyRun /RegServer`).
"""
import sys

import dbus

NAME = "com.dalmoret.Tessaly35"
DA_CLASS = "/com/dalmoret/Tessaly35/class/F25BA388D0CA4274876B94094C6558B7"
OPC = "com.dalmoret.OPC."
OPC_E_UNKNOWNITEMID = 0xC0040007
OPC_E_INVALIDITEMID = 0xC0040008
E_NOINTERFACE = 0x80004002
S_FALSE = 1

bus = dbus.SessionBus()
quiet = "--quiet" in sys.argv
arguments = [a for a in sys.argv[1:] if a != "--quiet"]
if len(arguments) != 1:
    sys.exit("usage: da_client.py ITEM_ID [--quiet]")
good_item = arguments[0]


def interface(path, name):
    return dbus.Interface(bus.get_object(NAME, path), name)


def hresult(value):
    return int(value) & 0xFFFFFFFF


def expect(what, actual, wanted):
    if actual != wanted:
        sys.exit(f"{what}: got {actual!r}, the contract says {wanted!r}")
    if not quiet:
        print(f"{what}: {actual!r}")


def enum_strings(path):
    if path == "/":
        return []
    hr, names = interface(path, OPC + "IEnumString").Next(100000)
    return [str(n) for n in names]


hr, server = interface(DA_CLASS, "com.dalmoret.COM.IClassFactory").CreateInstance("IOPCServer")
expect("CreateInstance", hresult(hr), 0)
unknown = interface(server, "com.dalmoret.COM.IUnknown")
expect("QueryInterface IOPCBrowseServerAddressSpace", hresult(unknown.QueryInterface("IOPCBrowseServerAddressSpace")), 0)
expect("QueryInterface IOPCCommon", hresult(unknown.QueryInterface("IOPCCommon")), E_NOINTERFACE)

opc = interface(server, OPC + "IOPCServer")
hr, status = opc.GetStatus()
expect("GetStatus", hresult(hr), 0)
expect("server state (1 running)", int(status[3]), 1)
expect("version", tuple(int(v) for v in status[6:9]), (3, 50, 1))

browse = interface(server, OPC + "IOPCBrowseServerAddressSpace")


def walk(prefix):
    """Every leaf's item ID below the current browse position."""
    hr, leaves = browse.BrowseOPCItemIDs(2, "", 0, 0)
    found = []
    for leaf in enum_strings(leaves):
        hr, item_id = browse.GetItemID(leaf)
        found.append(str(item_id))
    hr, branches = browse.BrowseOPCItemIDs(1, "", 0, 0)
    for branch in enum_strings(branches):
        expect_ok = hresult(browse.ChangeBrowsePosition(2, branch))
        if expect_ok != 0:
            sys.exit(f"ChangeBrowsePosition down to {prefix}{branch}: {expect_ok:#x}")
        found += walk(prefix + branch + ".")
        browse.ChangeBrowsePosition(1, "")
    return found


tree = walk("")
hr, flat = browse.BrowseOPCItemIDs(3, "", 0, 0)
if sorted(tree) != sorted(enum_strings(flat)):
    sys.exit("the tree walk and the flat listing differ")
if not quiet:
    print(f"browsed {len(tree)} items, the same branch by branch as flat")
if good_item not in tree:
    sys.exit(f"{good_item} is not in the address space")

hr, handle, revised, group = opc.AddGroup("", True, 1000, 1, dbus.Array([], "i"), dbus.Array([], "d"), 0, "IOPCItemMgt")
expect("AddGroup", hresult(hr), 0)
expect("generated group name", str(interface(group, OPC + "IOPCGroupStateMgt").GetState()[3]), "$Group_0")

items = dbus.Array([("", good_item, True, 1, dbus.ByteArray(b""), 0, 0),
                    ("", "No.Such.Item", True, 2, dbus.ByteArray(b""), 0, 0),
                    ("", "Bad..ItemID", True, 3, dbus.ByteArray(b""), 0, 0)], signature="(ssbuayqq)")
hr, results, errors = interface(group, OPC + "IOPCItemMgt").AddItems(items)
expect("AddItems", hresult(hr), S_FALSE)
expect("per-item errors", [hresult(e) for e in errors], [0, OPC_E_UNKNOWNITEMID, OPC_E_INVALIDITEMID])
if int(results[0][0]) == 0 or int(results[0][1]) == 0:
    sys.exit(f"the good item has no server handle or canonical type: {results[0]!r}")
expect("RemoveGroup", hresult(opc.RemoveGroup(handle, False)), 0)
print(f"{len(tree)} items browsed; group, items and removal as the contract says")

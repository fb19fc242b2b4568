#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_bus_args (fuzz/bus/corpus), one file per case, in the input form
FuzzMessage.h describes. Run from anywhere: python3 fuzz/bus/seeds.py"""
import math
import os
import struct

CALLS = ["variant", "sync-write", "async-write", "add-items", "validate-items", "group-set-state",
         "add-group", "subscription-set-state", "set-filter", "ack-condition", "data-callback",
         "on-event", "condition-state", "sync-read", "item-attributes", "server-status",
         "event-server-status", "item-results"]
BASIC = "ybnqiuxtdsog"
DEVIATE = 0xE0
VT = dict(EMPTY=0, NULL=1, I2=2, I4=3, R4=4, R8=5, CY=6, DATE=7, BSTR=8, ERROR=10, BOOL=11, VARIANT=12,
          I1=16, UI1=17, UI2=18, UI4=19, I8=20, UI8=21, INT=22, UINT=23, ARRAY=0x2000, BYREF=0x4000)


def y(v): return struct.pack("<B", v & 0xFF)
def b(v): return y(1 if v else 0)
def n(v): return struct.pack("<h", v)
def q(v): return struct.pack("<H", v)
def i(v): return struct.pack("<i", v)
def u(v): return struct.pack("<I", v)
def x(v): return struct.pack("<q", v)
def t(v): return struct.pack("<Q", v)
def d(v): return struct.pack("<d", v)
def s(text): data = text.encode("latin-1"); return y(len(data)) + data
def a(*elements): return y(len(elements)) + b"".join(elements)
def top(value): return y(0) + value                       # a value of the expected type
def other(type_bytes, value): return y(DEVIATE) + type_bytes + value  # one of another type
def basic(code): return y(BASIC.index(code))               # a type byte for a basic type
VARIANT_TYPE = y(0x90)                                      # the type byte for v


def qv(vt, value, content_type=None):
    """A VARIANT: its VARTYPE, then the variant carrying the expected type, or content_type."""
    if content_type is None:
        return q(vt) + y(0) + value
    return q(vt) + y(DEVIATE) + content_type + value


SEEDS = {
    # Every scalar VARTYPE in its own D-Bus form, with values at and beyond their limits.
    "variant": {
        "i1-fits": qv(VT["I1"], n(-128)),
        "i1-too-big": qv(VT["I1"], n(200)),
        "i2": qv(VT["I2"], n(-32768)),
        "ui1": qv(VT["UI1"], y(255)),
        "ui2": qv(VT["UI2"], q(65535)),
        "i4": qv(VT["I4"], i(-2**31)),
        "ui4": qv(VT["UI4"], u(2**32 - 1)),
        "int": qv(VT["INT"], i(7)),
        "uint": qv(VT["UINT"], u(7)),
        "i8": qv(VT["I8"], x(-2**63)),
        "ui8": qv(VT["UI8"], t(2**64 - 1)),
        "r4": qv(VT["R4"], d(1.5)),
        "r4-too-big": qv(VT["R4"], d(1e300)),
        "r4-nan": qv(VT["R4"], d(math.nan)),
        "r8-inf": qv(VT["R8"], d(-math.inf)),
        "date": qv(VT["DATE"], d(45000.25)),
        "cy": qv(VT["CY"], x(12345678)),
        "bstr": qv(VT["BSTR"], s("Tank 1 \xe9t\xe9")),
        "bool": qv(VT["BOOL"], b(True)),
        "error": qv(VT["ERROR"], i(-2147352572)),
        "empty": qv(VT["EMPTY"], s("")),
        "null": qv(VT["NULL"], s("")),
        # Arrays, of plain elements and of VARIANTs (whose elements may not be arrays).
        "array-i2": qv(VT["ARRAY"] | VT["I2"], a(n(1), n(-2), n(3))),
        "array-r4": qv(VT["ARRAY"] | VT["R4"], a(d(0.5), d(3e38), d(-1e39))),
        "array-bstr": qv(VT["ARRAY"] | VT["BSTR"], a(s("a"), s(""), s("\x00\xff"))),
        "array-variant": qv(VT["ARRAY"] | VT["VARIANT"], a(qv(VT["I4"], i(5)), qv(VT["BSTR"], s("x")))),
        "array-variant-nested": qv(VT["ARRAY"] | VT["VARIANT"],
                                   a(qv(VT["ARRAY"] | VT["VARIANT"], a(qv(VT["I2"], n(1)))))),
        "array-empty": qv(VT["ARRAY"] | VT["EMPTY"], a(s(""))),
        # VARTYPEs without a D-Bus form, and D-Bus types that disagree with the VARTYPE.
        "vt-variant": qv(VT["VARIANT"], s("v")),
        "vt-byref": qv(VT["BYREF"] | VT["I4"], s("p")),
        "vt-unknown": qv(0x00FF, s("?")),
        "i4-as-string": qv(VT["I4"], s("12"), basic("s")),
        "bstr-as-int": qv(VT["BSTR"], i(12), basic("i")),
        "array-as-scalar": qv(VT["ARRAY"] | VT["I4"], i(1), basic("i")),
        "variant-in-variant": qv(VT["I4"], y(0) + basic("i") + i(3), VARIANT_TYPE),
    },
    "sync-write": {
        "two-values": top(a(u(1), u(2))) + top(a(qv(VT["I2"], n(10)), qv(VT["R8"], d(2.5)))),
        "one-refused": top(a(u(1), u(2))) + top(a(qv(VT["I2"], n(10)), qv(VT["UI1"], s("bad"), basic("s")))),
    },
    "async-write": {
        "value": top(a(u(7))) + top(a(qv(VT["BSTR"], s("on")))) + top(u(99)),
    },
    "add-items": {
        "item": top(a(s("") + s("Line1.PLC1.V2000") + b(True) + u(1) + a() + q(VT["I2"]) + q(0))),
    },
    "validate-items": {
        "item-blob": top(a(s("path") + s("X") + b(False) + u(2) + a(y(1), y(2)) + q(0xFFFF) + q(1))) + top(b(True)),
    },
    "group-set-state": {
        "every-one": top(a(u(1000))) + top(a(b(True))) + top(a(i(-60))) + top(a(d(5.0))) + top(a(u(1033))) + top(a(u(4))),
        "two-rates": top(a(u(1), u(2))) + top(a()) + top(a()) + top(a(d(1e300))) + top(a()) + top(a()),
    },
    "add-group": {
        "group": top(s("G1")) + top(b(True)) + top(u(500)) + top(u(1)) + top(a(i(0))) + top(a(d(math.nan))) + top(u(0)) + top(s("IOPCItemMgt")),
    },
    "subscription-set-state": {
        "state": top(a(b(False))) + top(a(u(1000))) + top(a()) + top(u(3)),
    },
    "set-filter": {
        "filter": top(u(7)) + top(a(u(1), u(2))) + top(u(1)) + top(u(1000)) + top(a(s("Area*"))) + top(a()),
    },
    "ack-condition": {
        "two": top(s("operator")) + top(s("ok")) + top(a(s("Tank1"), s("Tank2"))) + top(a(s("Level"))) + top(a(t(1))) + top(a(u(1), u(2))),
    },
    "data-callback": {
        "change": top(u(0)) + top(u(1)) + top(i(0)) + top(i(0)) + top(a(u(10))) + top(a(qv(VT["BOOL"], b(True)))) + top(a(q(0xC0))) + top(a(t(1))) + top(a(i(0))),
    },
    "on-event": {
        "event": top(u(1)) + top(b(False)) + top(b(True)) + top(a(
            q(3) + q(1) + s("Tank1") + t(1) + s("High") + u(4) + u(1) + u(500) + s("Level") + s("HI") + q(0xC0)
            + q(0) + b(True) + t(1) + u(9) + a(qv(VT["R8"], d(98.5)), qv(VT["I4"], s("x"), basic("s"))) + s("op"))),
    },
    "condition-state": {
        "state": top(i(0)) + top(q(7) + q(0) + s("HI") + s("v>90") + u(500) + s("High") + q(0xC0) + q(0) + t(0) + t(1)
                             + t(1) + t(0) + s("") + s("") + a(s("HI")) + a(s("v>90")) + a(u(500)) + a(s("High"))
                             + a(qv(VT["UI2"], q(3))) + a(i(0))),
        "lengths-differ": top(i(0)) + top(q(0) * 2 + s("") * 2 + u(0) + s("") + q(0) * 2 + t(0) * 4 + s("") * 2
                                      + a(s("A"), s("B")) + a(s("a")) + a(u(1), u(2)) + a(s(""), s(""))
                                      + a(qv(VT["I4"], i(1))) + a()),
    },
    "sync-read": {
        "states": top(i(0)) + top(a(u(1) + t(2) + q(0xC0) + q(0) + qv(VT["ARRAY"] | VT["UI2"], a(q(1), q(2))))) + top(a(i(0))),
    },
    "item-attributes": {
        "attributes": top(i(0)) + top(a(s("") + s("Line1.PLC1.V2000") + b(True) + u(1) + u(2) + u(3) + a() + q(2)
                                         + q(2) + u(1) + qv(VT["ARRAY"] | VT["R8"], a(d(0), d(100))))),
    },
    "server-status": {
        "status": top(i(0)) + top(t(1) + t(2) + t(3) + u(1) + u(2) + u(0xFFFFFFFF) + q(3) + q(50) + q(1) + q(0) + s("Tessaly")),
    },
    "item-results": {
        "two": top(i(1)) + top(a(u(1) + q(VT["I2"]) + q(0) + u(3) + a(), u(0) + q(0) + q(0) + u(0) + a(y(7)))) + top(a(i(0), i(-1073479673))),
    },
    "event-server-status": {
        "status": top(i(0)) + top(t(1) + t(2) + t(3) + u(1) + q(3) + q(50) + q(1) + q(0) + s("Tessaly")),
    },
}


# The lone VARIANTs are the call's one argument.
SEEDS["variant"] = {name: top(value) for name, value in SEEDS["variant"].items()}
SEEDS["variant"]["not-a-struct"] = other(basic("s"), s("plain"))


def main():
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
    os.makedirs(folder, exist_ok=True)
    for call, cases in SEEDS.items():
        for name, body in cases.items():
            with open(os.path.join(folder, f"{call}-{name}"), "wb") as f:
                f.write(y(CALLS.index(call)) + body)


if __name__ == "__main__":
    main()

"""The items of the demo plant (examples/plant.txt) that the soak reads, writes and checks.

Every checked item lives in plcsim's memory without a conversion, so a value the server reports can
be compared with the values plcsim held: each item knows its line, station, memory area, element
(octal, as plcsim's commands take it), how many words it covers and how its words make its value.
"""
import random
import struct

VT_I2, VT_R4, VT_BSTR, VT_BOOL, VT_UI2, VT_UI4 = 2, 4, 8, 11, 18, 19


class Kind:
    """How an item's value is held in plcsim's words and drawn at random."""

    def __init__(self, vt, words, decode, encode, draw):
        self.vt, self.words, self.decode, self.encode, self.draw = vt, words, decode, encode, draw


def _signed(word):
    value = int(word, 16)
    return value - 0x10000 if value & 0x8000 else value


def _float32(value):
    return struct.unpack(">f", struct.pack(">f", value))[0]


def _float_words(value):
    text = struct.pack(">f", value).hex().upper()
    return [text[4:], text[:4]]  # low word first


BOOL = Kind(VT_BOOL, 1, lambda w: w[0] == "1", lambda v: ["1" if v else "0"], lambda r: r.random() < 0.5)
INT16 = Kind(VT_I2, 1, lambda w: _signed(w[0]), lambda v: [f"{v & 0xFFFF:04X}"], lambda r: r.randint(-32768, 32767))
UINT16 = Kind(VT_UI2, 1, lambda w: int(w[0], 16), lambda v: [f"{v:04X}"], lambda r: r.randint(0, 65535))
FLOAT = Kind(VT_R4, 2, lambda w: struct.unpack(">f", bytes.fromhex(w[1] + w[0]))[0], _float_words,
             lambda r: _float32(r.uniform(-1000.0, 1000.0)))
BCD32 = Kind(VT_UI4, 2, lambda w: int(w[1] + w[0]), lambda v: [f"{v % 10000:04d}", f"{v // 10000:04d}"],
             lambda r: r.randint(0, 99999999))
# The booster station's device parameters swap the words of 32-bit values: high word first.
FLOAT_SWAPPED = Kind(VT_R4, 2, lambda w: struct.unpack(">f", bytes.fromhex(w[0] + w[1]))[0],
                     lambda v: list(reversed(_float_words(v))), lambda r: _float32(r.uniform(-1000.0, 1000.0)))
BCD16 = Kind(VT_UI2, 1, lambda w: int(w[0]), lambda v: [f"{v:04d}"], lambda r: r.randint(0, 9999))
BCD32_SWAPPED = Kind(VT_UI4, 2, lambda w: int(w[0] + w[1]), lambda v: [f"{v // 10000:04d}", f"{v % 10000:04d}"],
                     lambda r: r.randint(0, 99999999))


class Item:
    def __init__(self, item_id, line, station, area, element, kind, writable=True):
        self.item_id, self.line, self.station, self.area = item_id, line, station, area
        self.element, self.kind, self.writable = element, kind, writable

    def draw(self, rng):
        return self.kind.draw(rng)


# Line1: PumpStation (station 1, CPU type 4) and TankFarm (station 2, CPU type 9), DirectNET.
# Line2: BoosterStation (station 1, CPU type 2) and Boiler (station 2, CPU type 4), K-sequence.
LINES = {"line1": ["1:4", "2:9"], "line2": ["1:2", "2:4"]}

CHECKED = [
    Item("Line1.PumpStation.Running", "line1", 1, 2, "0", BOOL),
    Item("Line1.PumpStation.Fault", "line1", 1, 2, "1", BOOL),
    Item("Line1.PumpStation.RunHours", "line1", 1, 3, "2000", BCD32),
    Item("Line1.PumpStation.Motor.Current", "line1", 1, 3, "2004", FLOAT),
    Item("Line1.PumpStation.Valve.Position", "line1", 1, 3, "2006", INT16),
    Item("Line1.PumpStation.Valve.Open", "line1", 1, 1, "0", BOOL),
    Item("Line1.PumpStation.StationStatus", "line1", 1, 3, "3000", UINT16),
    Item("Line1.PumpStation.Station.DisplayCode", "line1", 1, 3, "3104", BCD16),
    Item("Line1.TankFarm.Tanks.Tank1.Alarms.HighSwitch", "line1", 2, 0, "0", BOOL, writable=False),
    Item("Line2.BoosterStation.Running", "line2", 1, 2, "0", BOOL),
    Item("Line2.BoosterStation.RunHours", "line2", 1, 3, "2000", BCD32_SWAPPED),
    Item("Line2.BoosterStation.Motor.Current", "line2", 1, 3, "2004", FLOAT_SWAPPED),
    Item("Line2.BoosterStation.Valve.Position", "line2", 1, 3, "2006", INT16),
    Item("Line2.Boiler.Burner.FuelValve", "line2", 2, 1, "10", BOOL),
    Item("Line2.Boiler.Burner.BurnerOn", "line2", 2, 2, "10", BOOL),
]
BY_ID = {item.item_id: item for item in CHECKED}

# Items read and subscribed for load only: simulation signals, statics, conversions, arrays, a
# read-only item (whose writes are refused) and counters that change at every poll.
UNCHECKED = [
    "Line1.PumpStation.Motor.Speed",
    "Line1.TankFarm.Tanks.Tank1.Level",
    "Line1.TankFarm.Tanks.Tank1.Temperature",
    "Line1.TankFarm.Tanks.Tank2.Level",
    "Line2.Boiler.Simulation.ReadCounter",
    "Line2.Boiler.Simulation.Noise",
    "Line2.Boiler.Simulation.Ramp",
    "Line2.Boiler.Simulation.StaticName",
    "Line2.Boiler.Simulation.StaticTable",
    "Line1.PumpStation.Station.Setpoints",
    "Line1.PumpStation.Station.OperatorText",
    "Line1.PumpStation.Station.LockedSetpoint",
    "Line2.Boiler.Burner.Flame.Sensors.SteamPressure",
]

# Item IDs the server must refuse, each with an error of its own.
BAD = [
    "No.Such.Item",
    "Bad..ItemID",
    "",
    "Line1",
    "Line1.PumpStation",
    "Line1.PumpStation.Running.",
    "Line9.PumpStation.Running",
    ".Line1.PumpStation.Running",
    "Line1.PumpStation.Running" + "x" * 300,
    "Line1.Pump\u00e9Station.R\u00fcnning",
    "Line1.PumpStation.Valve.Position'; DROP TABLE items; --",
    "%s%s%s%n",
]

STATIONS = [(line, int(station.split(":")[0])) for line, stations in LINES.items() for station in stations]
FAULTS = ["silent", "lrc", "noise", "slow"]


def pick_item_ids(rng, count):
    """A random mix of checked, load-only and bad item IDs."""
    ids = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.6:
            ids.append(rng.choice(CHECKED).item_id)
        elif roll < 0.85:
            ids.append(rng.choice(UNCHECKED))
        else:
            ids.append(rng.choice(BAD))
    return ids


def new_rng(seed):
    return random.Random(seed)

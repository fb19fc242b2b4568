#!/usr/bin/env python3
"""Writes the per-table seeds of fuzz_config (fuzz/config/corpus/*.seed) from the whole configuration
files beside them (fuzz/config/corpus/*.txt). An input of fuzz_config is one byte that picks the table
to read, then the file; each seed holds the file's first line and the one section it is for, in the
file's own encoding and line ends. A file without a section header becomes a header-less table file
and the data items table. Run from anywhere: python3 fuzz/config/seeds.py"""
import codecs
import os

# The tables in load order, as the reader numbers them; one more choice reads a header-less file.
TABLES = ["Conversions", "SimulationSignals", "DigitalAlarmDefinitions", "LimitAlarmDefinitions",
          "DeviceParameters", "Template1FoldersRoot", "Template1Folders", "Template1DataItemsRoot",
          "Template1DataItems", "Template2FoldersRoot", "Template2Folders", "Template2DataItemsRoot",
          "Template2DataItems", "Ports", "Devices", "Folders", "DataItemsRoot", "DataItems"]
PLAIN_ROWS = len(TABLES)

here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
for old in os.listdir(here):
    if old.endswith(".seed"):
        os.remove(os.path.join(here, old))

for name in sorted(os.listdir(here)):
    if not name.endswith(".txt"):
        continue
    raw = open(os.path.join(here, name), "rb").read()

    def write(choice, data):
        label = TABLES[choice] if choice < PLAIN_ROWS else "plain"
        with open(os.path.join(here, f"{name[:-4]}-{label}.seed"), "wb") as out:
            out.write(bytes([choice]) + data)

    wide = raw.startswith(codecs.BOM_UTF16_LE)
    try:
        text = raw[2:].decode("utf-16-le", "surrogatepass") if wide else raw.decode("latin-1")
    except UnicodeDecodeError:  # a file broken on purpose (an odd number of UTF-16 bytes): kept whole
        text = ""
    lines = text.splitlines(keepends=True)

    def encode(part):
        return codecs.BOM_UTF16_LE + part.encode("utf-16-le", "surrogatepass") if wide else part.encode("latin-1")

    headers = [i for i, line in enumerate(lines) if line.startswith("#")]
    if not headers:
        write(PLAIN_ROWS, raw)
        write(TABLES.index("DataItems"), raw)
        continue
    for start, end in zip(headers, headers[1:] + [len(lines)]):
        table = lines[start][1:].strip().upper()
        for choice, known in enumerate(TABLES):
            if known.upper() == table:
                write(choice, encode("".join(lines[:min(1, headers[0])] + lines[start:end])))

#!/usr/bin/env python3
"""Builds the call-stack symbol layout file (zlvlayout.sym) from nm and objdump output.

Usage: make_symbols.py OUTPUT MODULE [MODULE ...]

Each MODULE is an ELF file (the program or a shared library).  Its functions
come from `nm --defined-only` (text symbols, mangled names) and its source lines
from `objdump --dwarf=decodedline`; addresses are module-relative (link
addresses of a position-independent module).
"""
import hashlib
import os
import struct
import subprocess
import sys


def run(args):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, text=True, errors="replace").stdout


def read_symbols(module):
    symbols = set()
    for line in run(["nm", "--defined-only", module]).splitlines():
        parts = line.split(None, 2)
        if len(parts) != 3 or parts[1] not in "TtWwi":
            continue
        try:
            address = int(parts[0], 16)
        except ValueError:
            continue
        symbols.add((address, parts[2]))
    return sorted(symbols)


def read_lines(module):
    lines = set()
    current = None  # full path of the file the following records belong to
    paths = {}      # (current, name) -> (directory, file name)
    output = subprocess.run(["objdump", "--dwarf=decodedline", module], check=True, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL).stdout.decode("utf-8", "replace")
    for text in output.splitlines():
        parts = text.split()
        if len(parts) >= 3 and parts[1].isdigit() and parts[2].startswith("0x"):
            name = parts[0]
            key = (current, name)
            split = paths.get(key)
            if split is None:
                path = name
                if current is not None and not name.startswith("/"):
                    if os.path.basename(current) == name:
                        path = current
                    elif "/" not in name:
                        path = os.path.join(os.path.dirname(current), name)
                split = paths[key] = os.path.split(path)
            lines.add((int(parts[2], 16), split[0], split[1], int(parts[1])))
            continue
        if not text.endswith(":") or text.startswith("Contents of"):
            continue
        current = text[4:-1] if text.startswith("CU: ") else text[:-1]
    return sorted(lines)


class Writer:
    def __init__(self):
        self.data = bytearray(b"Sym1")
        self.texts = {}

    def text(self, value):
        raw = value.encode("utf-8", "replace")[:65535]
        if raw not in self.texts:
            self.texts[raw] = len(self.data)
            self.data += struct.pack("<H", len(raw)) + raw
        return self.texts[raw]

    def table(self, count, records):
        offset = len(self.data)
        self.data += struct.pack("<I", count) + records
        return offset


def build(modules):
    w = Writer()
    entries = []
    for module in modules:
        name_offset = w.text(os.path.basename(module))
        lines = read_lines(module)
        line_records = bytearray()
        for address, directory, file_name, number in lines:
            line_records += struct.pack("<QIII", address, w.text(file_name), w.text(directory), number)
        symbols = read_symbols(module)
        symbol_records = bytearray()
        for address, name in symbols:
            symbol_records += struct.pack("<QI", address, w.text(name))
        lines_offset = w.table(len(lines), line_records)
        symbols_offset = w.table(len(symbols), symbol_records)
        entries.append((name_offset, lines_offset, symbols_offset))
    modules_offset = len(w.data)
    w.data += struct.pack("<I", len(entries))
    for entry in entries:
        w.data += struct.pack("<III", *entry)
    w.data += struct.pack("<I", modules_offset)
    w.data += hashlib.sha256(bytes(w.data)).digest()
    return bytes(w.data)


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    data = build(sys.argv[2:])
    tmp = sys.argv[1] + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, sys.argv[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())

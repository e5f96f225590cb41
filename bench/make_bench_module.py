#!/usr/bin/env python3
"""Writes a module to go with a generated MAP file, for the process benchmarks:

    bench/make_bench_module.py App.map App.exe

A PE32 image (machine 0x14C, image base 0x400000) of 1 KB on disk whose one
code section, .text from RVA 0x1000, spans every segment the MAP file's class
list names (the TLS segment at 0 aside): what vornapdb needs to place every
unit, procedure, line and public.  The section's bytes beyond its first 512
are not in the file (virtual size only), so reading the module costs nothing
next to the MAP file.  The same MAP file gives the same bytes.
"""
import re
import struct
import sys

IMAGE_BASE = 0x400000
SECTION_RVA = 0x1000
FILE_ALIGN = 0x200
SECTION_ALIGN = 0x1000


def span_end(map_path):
    """The RVA where the last of the MAP's segments ends."""
    end = 0
    with open(map_path, "rb") as f:
        for raw in f:
            line = raw.decode("latin-1")
            if line.startswith("Detailed map"):
                break
            m = re.match(r"\s*([0-9A-Fa-f]{4}):([0-9A-Fa-f]{8})\s+([0-9A-Fa-f]{8})H\s", line)
            if not m:
                continue
            start, length = int(m.group(2), 16), int(m.group(3), 16)
            if start < IMAGE_BASE:  # the TLS segment, at 0
                continue
            end = max(end, start - IMAGE_BASE + length)
    if end <= SECTION_RVA:
        sys.exit("make_bench_module: no segment above the image base in " + map_path)
    return end


def section_header(name, virtual_size, rva, raw_size, raw_offset, characteristics):
    return struct.pack("<8sIIIIIIHHI", name, virtual_size, rva, raw_size, raw_offset, 0, 0, 0, 0,
                       characteristics)


def pe32_headers(sections, size_of_code, size_of_data, size_of_image, directories=b""):
    """The DOS stub, COFF and optional headers and the section table, padded
    to FILE_ALIGN: a GUI PE32 image whose entry point is the first section's
    start.  `directories` is the start of the data directory table."""
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = struct.pack("<4sHHIIIHH", b"PE\0\0", 0x14C, len(sections), 0x5A1DBA89, 0, 0, 0xE0, 0x0102)
    optional = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x10B, 14, 0,              # magic, linker version
        size_of_code, size_of_data, 0,  # sizes of code, initialised, uninitialised data
        SECTION_RVA, SECTION_RVA, SECTION_RVA,  # entry point, base of code, base of data
        IMAGE_BASE, SECTION_ALIGN, FILE_ALIGN,
        6, 0, 0, 0, 6, 0,          # OS, image, subsystem versions
        0, size_of_image, FILE_ALIGN, 0,  # Win32 version, image size, headers' size, checksum
        2, 0x8140,                 # GUI subsystem; NX, dynamic base, TS aware
        0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    optional += directories + bytes(16 * 8 - len(directories))
    headers = bytes(dos) + coff + optional + b"".join(sections)
    return headers + bytes(FILE_ALIGN - len(headers))


def module_bytes(end):
    virtual_size = end - SECTION_RVA
    size_of_image = (end + SECTION_ALIGN - 1) // SECTION_ALIGN * SECTION_ALIGN
    text = section_header(b".text", virtual_size, SECTION_RVA, FILE_ALIGN, FILE_ALIGN, 0x60000020)
    headers = pe32_headers([text], FILE_ALIGN, 0, size_of_image)
    code = b"\xC3" + bytes(FILE_ALIGN - 1)  # ret
    return headers + code


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: make_bench_module.py MAP MODULE")
    with open(sys.argv[2], "wb") as f:
        f.write(module_bytes(span_end(sys.argv[1])))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Writes a module of a user's size to go with a generated MAP file, for the
vornapack benchmark (bench/pack_bench.sh):

    bench/make_pack_module.py App.map App.exe [CODE_BYTES]

A PE32 image (machine 0x14C, image base 0x400000) like bench/make_bench_module.py's,
whose code section .text from RVA 0x1000 spans every segment the MAP file's
class list names, but with CODE_BYTES (default 16 MiB) of that section in the
file, pseudo-random bytes from a fixed seed, and then a resource section
.rsrc holding one small raw-data resource (type 10, id 1, language 0x409),
where a Delphi linker puts the module's resources.  The checksum field is
0, as Delphi leaves it.  The same arguments give the same bytes.
"""
import random
import struct
import sys

from make_bench_module import IMAGE_BASE, SECTION_RVA, FILE_ALIGN, SECTION_ALIGN, span_end


def align(value, to):
    return (value + to - 1) // to * to


def resource_tree(rva):
    """Root -> type 10 -> id 1 -> language 0x409 -> 64 bytes of data."""
    def directory():  # no names, one id entry
        return struct.pack("<IIHHHH", 0, 0, 0, 0, 0, 1)

    data = bytes(range(64))
    tree = bytearray()
    tree += directory() + struct.pack("<II", 10, 0x80000000 | 0x18)
    tree += directory() + struct.pack("<II", 1, 0x80000000 | 0x30)
    tree += directory() + struct.pack("<II", 0x409, 0x48)
    tree += struct.pack("<IIII", rva + 0x58, len(data), 0, 0)
    tree += data
    return bytes(tree)


def module_bytes(end, code_bytes):
    text_virtual = end - SECTION_RVA
    code_raw = min(align(code_bytes, FILE_ALIGN), align(text_virtual, FILE_ALIGN))
    rsrc_rva = align(end, SECTION_ALIGN)
    tree = resource_tree(rsrc_rva)
    rsrc_raw = align(len(tree), FILE_ALIGN)
    size_of_image = rsrc_rva + align(len(tree), SECTION_ALIGN)
    dos = bytearray(0x40)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, 0x40)
    coff = struct.pack("<4sHHIIIHH", b"PE\0\0", 0x14C, 2, 0x5A1DBA89, 0, 0, 0xE0, 0x0102)
    optional = struct.pack(
        "<HBBIIIIIIIIIHHHHHHIIIIHHIIIIII",
        0x10B, 14, 0,              # magic, linker version
        code_raw, rsrc_raw, 0,     # sizes of code, initialised, uninitialised data
        SECTION_RVA, SECTION_RVA, SECTION_RVA,  # entry point, base of code, base of data
        IMAGE_BASE, SECTION_ALIGN, FILE_ALIGN,
        6, 0, 0, 0, 6, 0,          # OS, image, subsystem versions
        0, size_of_image, FILE_ALIGN, 0,  # Win32 version, image size, headers' size, checksum
        2, 0x8140,                 # GUI subsystem; NX, dynamic base, TS aware
        0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    directories = bytearray(16 * 8)
    struct.pack_into("<II", directories, 2 * 8, rsrc_rva, len(tree))  # the resource directory
    optional += bytes(directories)
    text = struct.pack("<8sIIIIIIHHI", b".text", text_virtual, SECTION_RVA, code_raw, FILE_ALIGN,
                       0, 0, 0, 0, 0x60000020)
    rsrc = struct.pack("<8sIIIIIIHHI", b".rsrc", len(tree), rsrc_rva, rsrc_raw, FILE_ALIGN + code_raw,
                       0, 0, 0, 0, 0x40000040)
    headers = bytes(dos) + coff + optional + text + rsrc
    headers += bytes(FILE_ALIGN - len(headers))
    code = bytearray(random.Random(20240601).randbytes(code_raw))
    code[0] = 0xC3  # ret
    return headers + bytes(code) + tree + bytes(rsrc_raw - len(tree))


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: make_pack_module.py MAP MODULE [CODE_BYTES]")
    code_bytes = int(sys.argv[3]) if len(sys.argv) == 4 else 16 << 20
    with open(sys.argv[2], "wb") as f:
        f.write(module_bytes(span_end(sys.argv[1]), code_bytes))


if __name__ == "__main__":
    main()

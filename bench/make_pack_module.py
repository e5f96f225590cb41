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

from make_bench_module import FILE_ALIGN, SECTION_ALIGN, SECTION_RVA, pe32_headers, section_header, span_end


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
    directories = struct.pack("<IIIIII", 0, 0, 0, 0, rsrc_rva, len(tree))  # the resource directory
    text = section_header(b".text", text_virtual, SECTION_RVA, code_raw, FILE_ALIGN, 0x60000020)
    rsrc = section_header(b".rsrc", len(tree), rsrc_rva, rsrc_raw, FILE_ALIGN + code_raw, 0x40000040)
    headers = pe32_headers([text, rsrc], code_raw, rsrc_raw, size_of_image, directories)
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

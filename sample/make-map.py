#!/usr/bin/env python3
"""Writes the sample's MAP file in the Pascal linker's layout from what the
GNU toolchain knows about the linked sample.exe.

Usage: make-map.py WORK [SOURCE.c]  (SOURCE defaults to sample.c)

Input (a folder made by build.sh): ld.map (GNU ld's link map), nm.txt
(nm of the unstripped exe), lines.txt (objdump --dwarf=decodedline),
headers.txt (objdump -h -p).  32-bit (i686) and 64-bit (x86_64) links are
both understood.  Output on stdout, CR LF line ends.

Segments: 0001 is .text (class CODE), 0002 .data (DATA), 0003 .bss (BSS);
offsets are relative to the section's start, so the RVA of a code address is
.text's RVA + offset.  Every object file that put bytes into a section is a
"unit" (M=...); the program's own object is the unit named after its source
file with a capital first letter (sample.c: Sample), whose line numbers come
from the DWARF line table of that source file.
"""
import re
import sys

work = sys.argv[1]
source = sys.argv[2] if len(sys.argv) > 2 else "sample.c"
stem = source.rsplit(".", 1)[0]
own_unit = stem[:1].upper() + stem[1:]
SEGMENTS = [(".text", "CODE", "(none)"), (".data", "DATA", "DGROUP"), (".bss", "BSS", "DGROUP")]

headers = open(f"{work}/headers.txt").read()
wide = "pei-x86-64" in headers  # C names carry no '_' in 64-bit COFF
image_base = int(re.search(r"^ImageBase\s+([0-9a-fA-F]+)", headers, re.M).group(1), 16)
entry_rva = int(re.search(r"^AddressOfEntryPoint\s+([0-9a-fA-F]+)", headers, re.M).group(1), 16)
section_va = {}
section_size = {}
for m in re.finditer(r"^\s*\d+\s+(\.\w+)\s+([0-9a-f]{8})\s+([0-9a-f]{16}|[0-9a-f]{8})", headers, re.M):
    section_size[m.group(1)] = int(m.group(2), 16)
    section_va[m.group(1)] = int(m.group(3), 16)  # absolute VMA


def unit_name(obj):
    """'.../libmingw32.a(lib32_libmingw32_a-gccmain.o)' -> 'gccmain', '.../sample.o' -> 'Sample'."""
    inner = re.search(r"\(([^)]*)\)$", obj)
    name = inner.group(1) if inner else obj.rsplit("/", 1)[-1]
    name = name.rsplit(".", 1)[0]
    name = name.split("-", 1)[1] if re.match(r"lib\w+_a-", name) else name
    name = re.sub(r"\W", "_", name)
    return own_unit if name == stem else name


# Input sections and global symbols per output section, from the GNU ld map.
units = {s: [] for s, _, _ in SEGMENTS}  # section -> [(start va, size, unit)]
symbols = []  # (va, name)
current = None
pending = None  # an input-section line whose address/size/file wrapped onto the next line
for line in open(f"{work}/ld.map"):
    line = line.rstrip("\n")
    head = re.match(r"^(\.\w+)\s", line)
    if head or (line and not line[0].isspace()):
        current = head.group(1) if head and head.group(1) in units else None
        continue
    if current is None:
        continue
    if pending is not None:
        m = re.match(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if m:
            units[current].append((int(m.group(1), 16), int(m.group(2), 16), unit_name(m.group(3))))
        pending = None
        continue
    m = re.match(r"^ (\.\w+|COMMON)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$", line)
    if m:
        units[current].append((int(m.group(2), 16), int(m.group(3), 16), unit_name(m.group(4))))
        continue
    if re.match(r"^ (\.\w+|COMMON)\s*$", line):
        pending = True
        continue
    m = re.match(r"^\s{16}0x([0-9a-f]+)\s+([A-Za-z_@?$][\w@?$.]*)\s*$", line)
    if m:
        symbols.append((int(m.group(1), 16), m.group(2)))

# The program's static procedures are not in the ld map; nm knows them.
sample_text = [u for u in units[".text"] if u[2] == own_unit and u[1] > 0]
for line in open(f"{work}/nm.txt"):
    m = re.match(r"^([0-9a-f]{8}|[0-9a-f]{16}) t ([A-Za-z_]\w*)$", line.strip())
    if m:
        va = int(m.group(1), 16)
        name = m.group(2)[1:] if m.group(2).startswith("_") and not wide else m.group(2)  # C names carry a '_' in 32-bit COFF
        if any(s <= va < s + n for s, n, _ in sample_text) and (va, name) not in symbols:
            symbols.append((va, name))


def segment_of(va):
    for number, (name, _, _) in enumerate(SEGMENTS, 1):
        start = section_va[name]
        if start <= va < start + max(section_size[name], 1):
            return number, va - start
    return None


out = []
out.append("")
out.append(" Start         Length     Name                   Class")
for number, (name, cls, _) in enumerate(SEGMENTS, 1):
    out.append(f" {number:04X}:00000000 {section_size[name]:08X}H {name:<23} {cls}")
out.append("")
out.append("")
out.append("Detailed map of segments")
out.append("")
for number, (name, cls, group) in enumerate(SEGMENTS, 1):
    start = section_va[name]
    for va, size, unit in units[name]:
        if size == 0 or va < start:
            continue
        out.append(f" {number:04X}:{va - start:08X} {size:08X} C={cls:<8} S={name:<8} G={group:<8} M={unit:<8} ACBP=A9")
publics = []
for va, name in symbols:
    seg = segment_of(va)
    if seg:
        publics.append((seg[0], seg[1], name))
out.append("")
out.append("")
out.append("  Address         Publics by Name")
out.append("")
for seg, off, name in sorted(publics, key=lambda p: (p[2].lower(), p[2])):
    out.append(f" {seg:04X}:{off:08X}       {name}")
out.append("")
out.append("")
out.append("  Address         Publics by Value")
out.append("")
for seg, off, name in sorted(publics, key=lambda p: (p[0], p[1], p[2])):
    out.append(f" {seg:04X}:{off:08X}       {name}")
out.append("")
out.append("")

# Line numbers of the source file, in address order.
entries = []
in_sample = False
for line in open(f"{work}/lines.txt"):
    if line.rstrip().endswith(":") and not line.startswith(" "):
        in_sample = line.rstrip().endswith(source + ":")
        continue
    m = re.match(r"^" + re.escape(source) + r"\s+(\d+)\s+0x([0-9a-f]+)", line)
    if in_sample and m:
        seg = segment_of(int(m.group(2), 16))
        if seg and seg[0] == 1 and (int(m.group(1)), seg[1]) not in entries:
            entries.append((int(m.group(1)), seg[1]))
entries.sort(key=lambda e: e[1])
out.append(f"Line numbers for {own_unit}({source}) segment .text")
out.append("")
for i in range(0, len(entries), 4):
    out.append("".join(f"{line:6d} 0001:{off:08X}" for line, off in entries[i:i + 4]))
out.append("")
out.append("Bound resource files")
out.append("")
out.append(f"{stem}.res")
out.append("")
out.append("")
entry = segment_of(image_base + entry_rva)
out.append(f"Program entry point at {entry[0]:04X}:{entry[1]:08X}")
sys.stdout.buffer.write(("\r\n".join(out) + "\r\n").encode("ascii"))

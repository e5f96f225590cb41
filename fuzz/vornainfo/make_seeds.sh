#!/usr/bin/env bash
# Rebuilds the seed corpus of fuzz_vornainfo_module from the sample module:
#   module-ucl:  byte 0x00 + the sample with its debug data embedded (UCL)
#   module-raw:  byte 0x00 + the same data embedded in the RAW container
#   bare-jdbg:   byte 0x01 + the sample's debug data alone
#   not-pe:      byte 0x00 + a few bytes that are no module
#   dump-x64, dump-x86-memory64:
#                byte 0x80 + a small minidump (module list, thread, exception,
#                stack memory in the memory list / the 64-bit memory list)
#   dump-with-module:
#                byte 0x81 + the length and bytes of the crashing test program
#                (tests/vornainfo/crashreport/crashdemo) packed with its MAP, then an x64
#                dump of it as "fuzz.exe": the exception in StoreValue, the
#                stack holding the return addresses of its callers
# Usage: fuzz/vornainfo/make_seeds.sh BUILD_DIR (a build with vornapack and
# the test programs, for the packing stages).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
out="$here/corpus/fuzz_vornainfo_module"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$here/../../sample/sample.exe" "$here/../../sample/sample.map" "$work/"
chmod u+w "$work"/*
touch "$work/sample.map"
"$build/bin/vornapack" "$work/sample.exe"
mkdir -p "$out"
{ printf '\x00'; cat "$work/sample.exe"; } >"$out/module-ucl"
# A small block of debug data: module Project1, unit Unit1 at 0, source
# Unit1.pas at 0x10, procedures Unit1.Foo (0x10) and Unit1.TForm1.Bar (0x20),
# lines 12, 13, 20 at 0x10, 0x18, 0x20; checksum stamped.
python3 - "$out/bare-small-jdbg" <<'PY'
import struct, sys
body = bytes.fromhex(
    "4A44424701" "22000000" "29000000" "30000000" "3B000000" "46000000" "01000000" "00000000" "01"
    "0008FFFFFFFF07" "100DFFFFFFFF07" "1008181000 03FFFFFFFF07".replace(" ", "")
    + "100C08010807FFFFFFFF07" "9A3DBBE9890B00" "9FDCE20200" "01FFC4C3DE9B84DACBD900" "D03C03"
    "01FEECC5D8C79B84E8CBD800")
assert len(body) == 108
total = sum(struct.unpack("<27I", body)) & 0xFFFFFFFF
data = body[:29] + struct.pack("<I", total) + body[33:]
open(sys.argv[1], "wb").write(b"\x01" + data)
PY
{ printf '\x00'; cat "$here/../../sample/sample.exe"; } >"$out/module-without-resource"
printf '\x00MZ\x90\x00\x03\x00\x00\x00PE\x00\x00' >"$out/not-pe"
crash="$here/../../tests/vornainfo/crashreport/crashdemo"
cp "$crash/crash.exe" "$crash/crash.map" "$work/"
chmod u+w "$work"/crash.*
touch "$work/crash.map"
"$build/bin/vornapack" "$work/crash.exe"
python3 - "$out" "$work/crash.exe" <<'PY'
import struct, sys
out, module_path = sys.argv[1], sys.argv[2]

def dump(arch, modules, stack_start, stack, ip, sp, fp=0, memory64=False):
    """A minidump: header, directory, system info, modules, context, thread
    list, exception, memory list; the stack is the only memory block."""
    x64 = arch == 9
    streams = []  # (type, offset, size)
    body = bytearray(32 + 12 * 6)
    def here():
        return len(body)
    def add(kind, data):
        streams.append((kind, here(), len(data)))
        body.extend(data)
    add(7, struct.pack("<H", arch) + bytes(54))
    names = []
    module_list = struct.pack("<I", len(modules))
    name_at = here() + 4 + 108 * len(modules)
    for path, base, size, stamp, checksum in modules:
        module_list += struct.pack("<QIIII", base, size, checksum, stamp, name_at) + bytes(108 - 24)
        name = path.encode("utf-16-le")
        names.append(struct.pack("<I", len(name)) + name + b"\0\0")
        name_at += len(names[-1])
    add(4, module_list)
    for n in names:
        body.extend(n)
    while len(body) % 16:
        body.append(0)
    context_at = here()
    if x64:
        context = bytearray(1232)
        struct.pack_into("<Q", context, 152, sp)
        struct.pack_into("<Q", context, 160, fp)
        struct.pack_into("<Q", context, 248, ip)
    else:
        context = bytearray(716)
        struct.pack_into("<I", context, 184, ip)
        struct.pack_into("<I", context, 196, sp)
        struct.pack_into("<I", context, 180, fp)
    body.extend(context)
    stack_bytes = b"".join(struct.pack("<Q" if x64 else "<I", v) for v in stack)
    add(3, struct.pack("<I", 1) + struct.pack("<IIIIQQIIII", 7, 0, 0, 0, 0, stack_start, len(stack_bytes), 0,
                                               len(context), context_at))
    add(6, struct.pack("<IIIIQQII", 7, 0, 0xC0000005, 0, 0, ip, 2, 0) + struct.pack("<15Q", 1, 0, *([0] * 13))
        + struct.pack("<II", len(context), context_at))
    if memory64:
        data_at = here() + 16 + 16
        add(9, struct.pack("<QQQQ", 1, data_at, stack_start, len(stack_bytes)))
    else:
        data_at = here() + 4 + 16
        add(5, struct.pack("<IQII", 1, stack_start, len(stack_bytes), data_at))
    body.extend(stack_bytes)
    struct.pack_into("<IIIIIIQ", body, 0, 0x504D444D, 0xA793, len(streams), 32, 0, 0, 0)
    for i, (kind, offset, size) in enumerate(streams):
        struct.pack_into("<III", body, 32 + 12 * i, kind, size, offset)
    return bytes(body)

with open(f"{out}/dump-x64", "wb") as f:
    f.write(b"\x80" + dump(9, [("C:\\app\\fuzz.exe", 0x140000000, 0x9000, 0, 0)], 0x22F000,
                           [0x140001644, 0, 0x14000166D], 0x140001610, 0x22F000))
with open(f"{out}/dump-x86-memory64", "wb") as f:
    f.write(b"\x80" + dump(0, [("fuzz.exe", 0x400000, 0x9000, 0, 0)], 0x12F000,
                           [0x4016CB, 0x12345678, 0x401719], 0x401620, 0x12F000, memory64=True))
module = open(module_path, "rb").read()
pe = struct.unpack_from("<I", module, 0x3C)[0]
stamp = struct.unpack_from("<I", module, pe + 8)[0]
size_of_image, _, checksum = struct.unpack_from("<III", module, pe + 24 + 56)
# The frames of StoreValue, Compute and Start as their prologs leave them
# (push rbp; mov rbp, rsp; sub rsp, 0x20): rbp points at the saved rbp, the
# return address above it.
stack = [0, 0, 0, 0, 0x22F050, 0x140001644, 0, 0, 0, 0, 0x22F080, 0x14000166D, 0, 0, 0, 0, 0x22F0B0, 0x1400016C4]
with open(f"{out}/dump-with-module", "wb") as f:
    f.write(b"\x81" + struct.pack("<I", len(module)) + module
            + dump(9, [("C:\\app\\fuzz.exe", 0x140000000, size_of_image, stamp, checksum)], 0x22F000, stack,
                   0x14000161E, 0x22F000, 0x22F020))
PY
ls -l "$out"

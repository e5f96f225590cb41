#!/usr/bin/env bash
# Rebuilds the seed corpus of fuzz_vornainfo_module from the sample module:
#   module-ucl:  byte 0x00 + the sample with its debug data embedded (UCL)
#   module-raw:  byte 0x00 + the same data embedded in the RAW container
#   bare-jdbg:   byte 0x01 + the sample's debug data alone
#   not-pe:      byte 0x00 + a few bytes that are no module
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
ls -l "$out"

# Steps shared by the scripts that build a mingw-w64 program together with its
# MAP file in the Pascal linker's layout (sample/build.sh,
# tests/vornainfo/crashreport/crashdemo/build.sh).  Sourced after T (the toolchain prefix)
# and work (the scratch folder) are set.

# What make-map.py reads of the link with debug information EXE: the DWARF
# line table, the symbols and the section headers, into $work.
dump_link() {
  $T-objdump --dwarf=decodedline "$1" >"$work/lines.txt"
  $T-nm "$1" >"$work/nm.txt"
  $T-objdump -h -p "$1" >"$work/headers.txt"
}

# The stripped link STRIPPED must carry the code of the link UNSTRIPPED that
# the MAP file describes, byte for byte.
check_same_code() {
  $T-objcopy -O binary --only-section=.text "$1" "$work/text.before"
  $T-objcopy -O binary --only-section=.text "$2" "$work/text.after"
  cmp -s "$work/text.before" "$work/text.after" || { echo "the stripped link changed the code" >&2; exit 1; }
}

# Puts $work/NAME.stripped.exe and $work/NAME.map here as NAME.exe and
# NAME.map, and says their sizes.
install_built() {
  cp "$work/$1.stripped.exe" "$1.exe"
  cp "$work/$1.map" "$1.map"
  echo "$1.exe: $(stat -c %s "$1.exe") bytes; $1.map: $(grep -c '' "$1.map") lines"
}

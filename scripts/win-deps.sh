#!/usr/bin/env bash
# Builds the libraries the Windows programs link, for both architectures,
# into build-deps/win64 and build-deps/win32 (git-ignored); skips what is
# already there.
#   UCL:         Debian's "ucl" source package, fetched with apt-get source
#                through a private apt configuration that lists the
#                machine's own Debian sources as deb-src (no system setting
#                changes), built with cmake/ucl/CMakeLists.txt.
#   GNU Nettle:  Debian's "nettle" source package the same way, its
#                hash functions only (no public-key part, so no GMP), built
#                with its own configure script for the mingw-w64 target.
#   googletest:  the sources Debian's googletest package installs in
#                /usr/src/googletest.
# The unpacked UCL source package is kept in build-deps/ucl-src: the release
# archives ship its source files.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
deps=$root/build-deps
mkdir -p "$deps"
jobs=$(nproc)
ucl_version=1.03+repack-6
nettle_version=3.8.1-2

# --- Debian source packages, through a private apt configuration
# fetch_source PACKAGE=VERSION DEST: unpacks the source package into DEST.
fetch_source() {
  local apt_dir=$deps/apt found=0 f
  rm -rf "$apt_dir" "$2"
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$2"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -e "$f" ] || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources/$(basename "$f")"
    found=1
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >"$apt_dir/sources/main.list" || true
    [ -s "$apt_dir/sources/main.list" ] && found=1
  fi
  [ "$found" = 1 ] || { echo "win-deps: no Debian apt sources found on this machine" >&2; exit 1; }
  local apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources"
                  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
                  -o Debug::NoLocking=1)
  apt-get "${apt_opts[@]}" -qq update
  (cd "$2" && apt-get "${apt_opts[@]}" -qq source "$1")
  rm -rf "$apt_dir"
}
if ! ls "$deps"/ucl-src/ucl-*/src/n2e_99.c >/dev/null 2>&1; then
  fetch_source "ucl=$ucl_version" "$deps/ucl-src"
fi
if ! ls "$deps"/nettle-src/nettle-*/sha256.c >/dev/null 2>&1; then
  fetch_source "nettle=$nettle_version" "$deps/nettle-src"
fi
nettle_src=$(ls -d "$deps"/nettle-src/nettle-*/ | head -1)
ucl_src=$(ls -d "$deps"/ucl-src/ucl-*/ | head -1)

for arch in win64 win32; do
  toolchain=$root/cmake/toolchains/mingw-$([ $arch = win64 ] && echo x86_64 || echo i686).cmake
  prefix=$deps/$arch
  if [ ! -f "$prefix/lib/libucl.a" ]; then
    cmake -S "$root/cmake/ucl" -B "$deps/build-ucl-$arch" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DUCL_SOURCE_DIR="$ucl_src" -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
    cmake --build "$deps/build-ucl-$arch" -j"$jobs" >/dev/null
    cmake --install "$deps/build-ucl-$arch" >/dev/null
  fi
  if [ ! -f "$prefix/lib/libnettle.a" ]; then
    host=$([ $arch = win64 ] && echo x86_64 || echo i686)-w64-mingw32
    rm -rf "$deps/build-nettle-$arch" && mkdir -p "$deps/build-nettle-$arch"
    (cd "$deps/build-nettle-$arch" &&
      "$nettle_src/configure" --host="$host" CC="$host-gcc-posix" --prefix="$prefix" --disable-shared \
        --disable-public-key --disable-assembler --disable-documentation --disable-openssl >/dev/null &&
      make -j"$jobs" libnettle.a >/dev/null &&
      make install-headers >/dev/null && install -m 644 libnettle.a "$prefix/lib/libnettle.a")
  fi
  if [ ! -f "$prefix/lib/libgtest.a" ]; then
    cmake -S /usr/src/googletest -B "$deps/build-gtest-$arch" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$deps/build-gtest-$arch" -j"$jobs" >/dev/null
    cmake --install "$deps/build-gtest-$arch" >/dev/null
  fi
done
echo "win-deps: UCL, Nettle and googletest for win64 and win32 in $deps"

#!/usr/bin/env bash
# Builds the libraries the Windows programs link, for both architectures,
# into build-deps/win64 and build-deps/win32 (git-ignored); skips what is
# already there.
#   UCL:         Debian's "ucl" source package, fetched with apt-get source
#                through a private apt configuration that lists the
#                machine's own Debian sources as deb-src (no system setting
#                changes), built with cmake/ucl/CMakeLists.txt.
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

# --- UCL sources
if ! ls "$deps"/ucl-src/ucl-*/src/n2e_99.c >/dev/null 2>&1; then
  apt_dir=$deps/apt
  rm -rf "$apt_dir" "$deps/ucl-src"
  mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$deps/ucl-src"
  found=0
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
  apt_opts=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources"
            -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
            -o Debug::NoLocking=1)
  apt-get "${apt_opts[@]}" -qq update
  (cd "$deps/ucl-src" && apt-get "${apt_opts[@]}" -qq source "ucl=$ucl_version")
  rm -rf "$apt_dir"
fi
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
  if [ ! -f "$prefix/lib/libgtest.a" ]; then
    cmake -S /usr/src/googletest -B "$deps/build-gtest-$arch" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -Dgtest_disable_pthreads=OFF >/dev/null
    cmake --build "$deps/build-gtest-$arch" -j"$jobs" >/dev/null
    cmake --install "$deps/build-gtest-$arch" >/dev/null
  fi
done
echo "win-deps: UCL and googletest for win64 and win32 in $deps"

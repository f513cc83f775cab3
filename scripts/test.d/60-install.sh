#!/usr/bin/env bash
# The installed library as a user meets it: installs the packaging build
# (scripts/package-build.sh; the test command's regular tree, which is
# configured as one, or else build-pkg) into a scratch root, moves the tree
# elsewhere, and builds two small user projects against the moved tree only,
# one with CMake's find_package, one with pkg-config on a plain compiler line
# (the .pc files name prefix=/usr; the moved tree is read with
# PKG_CONFIG_SYSROOT_DIR). Both make a mode-1 header and a signature that the
# openssl tool verifies. Also: no installed ELF file names a path of the build
# or source tree (readelf -d, and no such string in any installed file);
# every one of our libraries resolves inside the moved tree; find_package
# refuses another major version; a parent project that adds this one with
# add_subdirectory links quv::mobile_signing and quv::signing_c and keeps its
# build type.
#   60-install.sh [--build-only]    (only the packaging build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${QUV_JOBS:-$(nproc)}
start=$SECONDS
failed=0
fail() { echo "install: FAILED $*" >&2; failed=1; }
. scripts/lib/version.sh

. scripts/lib/packaging.sh
tree=$(packaging_tree)
if [ "${1:-}" = "--build-only" ]; then
  # The test command's regular tree is built by then: nothing to pre-build.
  [ "$tree" = build ] || bash scripts/package-build.sh "$tree"
  exit 0
fi
bash scripts/package-build.sh "$tree"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "-- install into a scratch root, then move it"
DESTDIR="$work/stage" cmake --install "$tree" >/dev/null
mv "$work/stage" "$work/moved"
prefix="$work/moved/usr"
libdir=$(find "$prefix/lib" -name 'libquv_mobile_signing.so.0' -printf '%h\n')
(cd "$work/moved" && find . -type f -o -type l | LC_ALL=C sort | sed 's/^/   /')

echo "-- no build or source path in the installed files"
elves=$(find "$work/moved" -type f -exec sh -c 'head -c 4 "$1" | grep -q "ELF" && echo "$1"' _ {} \;)
[ -n "$elves" ] || fail "no ELF file installed"
for elf in $elves; do
  dynamic=$(readelf -d "$elf")
  paths=$(sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p' <<<"$dynamic" | tr ':' '\n')
  for path in $paths; do
    case $path in
      '$ORIGIN'|'$ORIGIN/'*) ;;
      *) fail "${elf#"$work/moved"} has the search path $path" ;;
    esac
  done
  if grep -qF -e "$root" <<<"$dynamic"; then fail "${elf#"$work/moved"}: readelf -d names $root"; fi
done
if grep -rlF -e "$root" "$work/moved" >/dev/null; then
  fail "installed files that hold $root: $(grep -rlF -e "$root" "$work/moved" | tr '\n' ' ')"
fi
echo "   $(wc -w <<<"$elves") ELF files, RUNPATHs only \$ORIGIN-relative"

echo "-- the C interface and quv-sign carry the library's core: they load the layers, not the library"
for elf in "$libdir/libquv_signing_c.so.0" "$prefix/bin/quv-sign"; do
  needed=$(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  if grep -qx libquv_mobile_signing.so.0 <<<"$needed"; then fail "${elf#"$work/moved"} loads the library"; fi
  for layer in libhsmlib2.so.0 libClient.so.0; do
    resolved=$(env -u LD_LIBRARY_PATH ldd "$elf" | sed -n "s/^[[:space:]]*$layer => \([^ ]*\).*/\1/p")
    [ -n "$resolved" ] && [ "$(realpath -m "$resolved")" = "$(realpath -m "$libdir/quv_mobile_signing/$layer")" ] \
      || fail "${elf#"$work/moved"}: $layer resolves to [$resolved], not the library's private folder"
  done
done
echo "   both find libhsmlib2.so.0 and libClient.so.0 in the library's private folder"

# Inputs: a fresh key, a header prefix, a payload and data.
mkdir -p "$work/in"
(
  cd "$work/in"
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
  openssl pkey -in key.pem -pubout -out pub.pem
  openssl rand -out prefix.bin 128
  openssl rand -out payload.bin 3001
  openssl rand -out data.bin 4096
)
verify() {  # verify NAME OUT-DIR: the consumer's header and signature
  local name=$1 out=$2
  (
    cd "$out"
    openssl dgst -sha256 -verify "$work/in/pub.pem" -signature data.sig "$work/in/data.bin" >/dev/null || exit 11
    head -c 128 image.bin >signed.bin
    tail -c +645 image.bin >>signed.bin
    dd if=image.bin of=header.sig bs=1 skip=388 count=256 status=none
    cmp -s "$work/in/payload.bin" <(tail -c +645 image.bin) || exit 12
    openssl dgst -sha256 -verify "$work/in/pub.pem" -signature header.sig signed.bin >/dev/null || exit 13
  ) || { fail "$name: its signature or header does not verify ($?)"; return; }
  echo "   $name: header and signature verified by openssl"
}
run_consumer() {  # run_consumer NAME PROGRAM
  local name=$1 program=$2 out="$work/out-$1"
  mkdir -p "$out"
  # Only the moved tree: our libraries must resolve inside it.
  local unresolved
  unresolved=$(env -u LD_LIBRARY_PATH ldd "$program" | grep -E 'quv|hsmlib2|Client' | grep -vF "$work/moved/" || true)
  [ -z "$unresolved" ] || fail "$name: libraries found outside the moved tree: $unresolved"
  if env -u LD_LIBRARY_PATH "$program" "$work/in/key.pem" "$work/in/prefix.bin" "$work/in/payload.bin" \
      "$work/in/data.bin" "$out" >"$out/stdout" 2>"$out/stderr"; then
    grep -qx "quv_mobile_signing header $version ($version, $((version_major * 10000 + version_minor * 100 + version_patch)))" "$out/stdout" \
      || fail "$name: the version macros say: $(cat "$out/stdout")"
    verify "$name" "$out"
  else
    fail "$name: exited with $?: $(cat "$out/stderr")"
  fi
}

echo "-- a CMake project: find_package(quv_mobile_signing 0.4 CONFIG REQUIRED)"
cmake -S tests/consumer/cmake -B "$work/consumer-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer-cmake" >/dev/null
run_consumer cmake "$work/consumer-cmake/quv_consumer"
if cmake -S tests/consumer/cmake -B "$work/consumer-major" -DCMAKE_PREFIX_PATH="$prefix" \
    -DQUV_CONSUMER_VERSION=$((version_major + 1)).0 >"$work/major.log" 2>&1; then
  fail "find_package(quv_mobile_signing $((version_major + 1)).0) accepted version $version"
else
  echo "   find_package(quv_mobile_signing $((version_major + 1)).0) refused, as a new major version must be"
fi

echo "-- pkg-config on a plain compiler line"
# The files are canonical (prefix=/usr, as the packages install them); the
# moved tree stands in for / through the sysroot pkg-config puts before paths.
for pc in quv_mobile_signing quv_signing_c; do
  grep -qx 'prefix=/usr' "$libdir/pkgconfig/$pc.pc" || fail "$pc.pc: $(grep '^prefix=' "$libdir/pkgconfig/$pc.pc")"
done
# Only for these lines: the system's own .pc files stay visible to the rest.
moved_pc() { PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$work/moved" pkg-config "$@"; }
[ "$(moved_pc --modversion quv_mobile_signing)" = "$version" ] || fail "pkg-config --modversion"
[ "$(moved_pc --modversion quv_signing_c)" = "$version" ] || fail "pkg-config --modversion quv_signing_c"
# shellcheck disable=SC2046 # pkg-config prints word lists
g++ -std=c++17 -O2 -Wall -Wextra -Werror tests/consumer/consumer.cpp -o "$work/consumer-pc" \
  $(moved_pc --cflags --libs quv_mobile_signing) \
  -Wl,-rpath,"$(moved_pc --variable=libdir quv_mobile_signing)"
run_consumer pkg-config "$work/consumer-pc"
cmp -s "$work/out-cmake/image.bin" "$work/out-pkg-config/image.bin" \
  || fail "the two projects made different images"

echo "-- the installed quv-sign checks the image"
if out=$(env -u LD_LIBRARY_PATH "$prefix/bin/quv-sign" verify "$work/out-cmake/image.bin" \
    --pubkey "$work/in/pub.pem" 2>&1); then
  echo "   $out"
else
  fail "installed quv-sign verify: $out"
fi

echo "-- a parent project with add_subdirectory"
mkdir -p "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(quv_parent LANGUAGES C CXX)
add_subdirectory("$root" quv_mobile_signing)
add_executable(quv_consumer "$root/tests/consumer/consumer.cpp")
target_link_libraries(quv_consumer PRIVATE quv::mobile_signing)
add_executable(quv_c_consumer "$root/examples/c/sign_example.c")
target_link_libraries(quv_c_consumer PRIVATE quv::signing_c)
file(WRITE \${CMAKE_BINARY_DIR}/build-type.txt "[\${CMAKE_BUILD_TYPE}]")
CMAKE
if cmake -S "$work/parent" -B "$work/parent/build" -G Ninja -DQUV_BUILD_TESTS=OFF \
    -DQUV_BUILD_BENCHMARKS=OFF >"$work/parent.log" 2>&1; then
  [ "$(cat "$work/parent/build/build-type.txt")" = "[]" ] \
    || fail "the project set the parent's build type: $(cat "$work/parent/build/build-type.txt")"
  echo "   configured; quv::mobile_signing and quv::signing_c link; the parent's build type left alone"
else
  fail "a parent project cannot add this one: $(tail -20 "$work/parent.log")"
fi

[ "$failed" -eq 0 ] || { echo "-- install stage FAILED"; exit 1; }
echo "-- install stage passed in $((SECONDS - start)) s"

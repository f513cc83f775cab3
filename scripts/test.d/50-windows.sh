#!/usr/bin/env bash
# The Windows packages, x86 (the product) and x64: cross-builds the library DLL,
# our layers and tool with MinGW-w64 against a cached static OpenSSL for each
# architecture, packs each zip (windows/make-dist.sh), and from the unpacked zip
# checks the export tables, import library, version resource, stripping and
# runtime imports, builds the host programs against it (one loads the DLL at
# run time, one links the import library) and runs the host test under 32-bit
# and 64-bit Wine, requiring the same bytes as the Linux build. Meanwhile both
# zips are made a second time, by clean builds of a copy of the sources in
# another folder, and must come out byte for byte the same.
#   50-windows.sh [--build-only]    (only OpenSSL and the two cross builds)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${QUV_JOBS:-$(nproc)}
start=$SECONDS
step() { echo "-- $* [at $((SECONDS - start)) s]"; }
# Time stamps in the zips: the commit's (the second build's sources have no
# history of their own).
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
. scripts/lib/scratch.sh
. scripts/lib/test-build.sh
build_only=0
[ "${1:-}" != "--build-only" ] || build_only=1

# Both static OpenSSL builds (cached once made; the test command starts them
# at its own start) side by side from here on: each waits on its own
# configure and make steps much of the time. build_arch below waits for its
# architecture's build through the cache's lock.
# Each in a process group of its own, in this session (and so at this
# stage's priority: the test command pre-builds at the lowest).
openssl_jobs=()
set -m
for arch in i686 x86_64; do
  bash windows/build-openssl.sh "$arch" >/dev/null 2>&1 </dev/null &
  openssl_jobs+=($!)
done
set +m
trap 'for job in "${openssl_jobs[@]}"; do kill -- "-$job" 2>/dev/null || true; done; cleanup' EXIT

httplib_include=""
if [ -f platform/client/CMakeLists.txt ]; then
  step "cpp-httplib for the Client layer"
  httplib_include=$(bash windows/fetch-httplib.sh)
  echo "   $httplib_include"
fi

# cross_build ARCH DIR: the cross build of the whole project for ARCH in DIR.
cross_build() {
  local arch=$1 dir=$2 openssl_prefix
  openssl_prefix=$(bash windows/build-openssl.sh "$arch")
  echo "   $openssl_prefix"
  tree_build "$dir" -S . -DCMAKE_TOOLCHAIN_FILE="$root/windows/mingw-$arch.cmake" \
    -DQUV_MINGW_OPENSSL_ROOT="$openssl_prefix" \
    ${httplib_include:+-DQUV_HTTPLIB_INCLUDE_DIR="$httplib_include"} \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DQUV_BUILD_TESTS=OFF -DQUV_BUILD_BENCHMARKS=OFF
}
if [ "$build_only" -eq 1 ]; then
  cross_build i686 build-mingw
  cross_build x86_64 build-mingw64
  exit 0
fi

# The Linux library to compare with: the regular build's, or one made here.
if [ -f build/build.ninja ]; then
  linux_build=build
  cmake -S . -B build >/dev/null  # the same settings; picks up new folders
else
  linux_build=build-mingw/linux
  cmake -S . -B "$linux_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DQUV_BUILD_TESTS=OFF -DQUV_BUILD_BENCHMARKS=OFF >/dev/null
fi
# With it the command-line tool and the reference signing service, where they
# exist, for the comparison of quv-sign and for mode 3.
linux_targets=(quv_mobile_signing)
host_test_args=()
if [ -f tools/quv-sign/CMakeLists.txt ]; then
  linux_targets+=(quv-sign)
  host_test_args+=(--linux-cli "$linux_build/tools/quv-sign/quv-sign")
fi
if [ -f service/CMakeLists.txt ]; then
  linux_targets+=(quv-signing-service)
  host_test_args+=(--linux-service "$linux_build/service/quv-signing-service")
fi
step "Linux build to compare with ($linux_build)"
cmake --build "$linux_build" -j "$jobs" --target "${linux_targets[@]}"
cmake -S windows/host_test -B build-mingw/host-linux -G Ninja \
  "-DQUV_INCLUDE_DIRS=$root/include;$root/$linux_build/include" >/dev/null
cmake --build build-mingw/host-linux -j "$jobs"

. scripts/lib/version.sh

# build_arch ARCH DIR NAME: the cross build, its zip, and the host programs
# built against the unpacked zip; DIR/dist then holds what the host test runs.
build_arch() {
  local arch=$1 dir=$2 name=$3
  step "OpenSSL for $arch-w64-mingw32 and the cross build for $arch ($dir)"
  cross_build "$arch" "$dir"

  step "the zip ($dir/package/$name.zip)"
  bash windows/make-dist.sh "$dir" "$dir/package/$name" "$dir/package/$name.zip"
  rm -rf "$dir/unpacked"
  mkdir -p "$dir/unpacked"
  unzip -q "$dir/package/$name.zip" -d "$dir/unpacked"
  local unpacked="$dir/unpacked/$name"
  (cd "$unpacked" && find . -type f | LC_ALL=C sort | sed 's/^/   /')

  step "host programs against the unpacked zip"
  cmake -S windows/host_test -B "$dir/host-windows" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$root/windows/mingw-$arch.cmake" \
    "-DQUV_INCLUDE_DIRS=$root/$unpacked/include" >/dev/null
  cmake --build "$dir/host-windows" -j "$jobs"
  # A plain compiler line with the import library, as a host author would.
  "$arch-w64-mingw32-g++-posix" -std=c++17 -O2 -Wall -Wextra -Werror \
    -I "$unpacked/include" tests/consumer/consumer.cpp "$unpacked/lib/libquv_mobile_signing0.dll.a" \
    -o "$dir/quv_consumer.exe"

  rm -rf "$dir/dist"
  cp -r "$unpacked/bin" "$dir/dist"
  cp "$dir/host-windows/quv_host_test.exe" "$dir/quv_consumer.exe" "$dir/dist/"

  step "export tables, import library, version resource, stripping, runtime imports"
  bash windows/check-binaries.sh "$unpacked" "$dir/dist/quv_host_test.exe" "$dir/dist/quv_consumer.exe"
}

x86_name=quv_mobile_signing-$version-windows-x86
x64_name=quv_mobile_signing-$version-windows-x64
build_arch i686 build-mingw "$x86_name"

# The second builds (both architectures, one after the other) start once the
# first x86 zip is made: they fill the cores while the first x64 build waits
# on its single-threaded steps (configuring, packing, checking) and while the
# host tests wait on Wine. In their own process group, so that a failed stage
# stops all of it.
step "second clean builds of both zips, from a copy of the sources, in the background"
bash scripts/copy-sources.sh "$work/src"
second_build() {  # second_build ARCH NAME: $work/ARCH/NAME.zip
  local arch=$1 name=$2 dir=$work/$1 openssl_prefix
  openssl_prefix=$(bash windows/build-openssl.sh "$arch")
  cmake -S "$work/src" -B "$dir" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$work/src/windows/mingw-$arch.cmake" \
    -DQUV_MINGW_OPENSSL_ROOT="$openssl_prefix" \
    ${httplib_include:+-DQUV_HTTPLIB_INCLUDE_DIR="$httplib_include"} \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_UNITY_BUILD=ON -DQUV_BUILD_TESTS=OFF -DQUV_BUILD_BENCHMARKS=OFF
  cmake --build "$dir" -j "$jobs"
  bash "$work/src/windows/make-dist.sh" "$dir" "$dir/$name" "$dir/$name.zip"
}
export -f second_build
export work jobs httplib_include
setsid bash -c "second_build i686 $x86_name && second_build x86_64 $x64_name" >"$work/second.log" 2>&1 &
second=$!

build_arch x86_64 build-mingw64 "$x64_name"

# The two host tests side by side: each has its own Wine prefix, folders and
# service port, and each spends much of its time waiting.
step "host tests under 32-bit and 64-bit Wine"
run_host_test() {  # run_host_test WINEARCH DIR
  QUV_WINE_ARCH=$1 bash windows/run-host-test.sh --dist "$2/dist" --work "$2/host-run" \
    --linux-host build-mingw/host-linux/quv_host_test \
    --linux-library "$linux_build/libquv_mobile_signing.so.0" "${host_test_args[@]}" \
    >"$2/host-test.log" 2>&1
}
run_host_test win32 build-mingw & x86=$!
run_host_test win64 build-mingw64 & x64=$!
status=0
wait "$x86" || status=1
echo "x86:"; sed 's/^/  /' build-mingw/host-test.log
wait "$x64" || status=1
echo "x64:"; sed 's/^/  /' build-mingw64/host-test.log
[ "$status" -eq 0 ] || { echo "-- windows stage FAILED"; exit 1; }

step "the C host test under 32-bit Wine"
bash windows/run-c-host-test.sh --mingw-build build-mingw --dist build-mingw/dist --linux-build "$linux_build" --work build-mingw/c-host-run

step "reproducible: the second builds' zips, byte for byte"
if ! wait "$second"; then
  second=""
  echo "   the second build failed:"; tail -30 "$work/second.log" | sed 's/^/     /'
  echo "-- windows stage FAILED"; exit 1
fi
second=""
for pair in "i686 build-mingw $x86_name" "x86_64 build-mingw64 $x64_name"; do
  read -r arch dir name <<<"$pair"
  first=$dir/package/$name.zip other=$work/$arch/$name.zip
  if cmp -s "$first" "$other"; then
    echo "   $name.zip: identical ($(sha256sum "$first" | cut -c1-16))"
    continue
  fi
  status=1
  echo "   $name.zip differs between the two builds:"
  diff <(unzip -lv "$first") <(unzip -lv "$other") | head -20 | sed 's/^/     /' || true
  # Which files, and where in them.
  (cd "$dir/package/$name" && find . -type f) | LC_ALL=C sort | while read -r file; do
    if ! cmp -s "$dir/package/$name/$file" "$work/$arch/$name/$file"; then
      echo "     ${file#./}: $(cmp -l "$dir/package/$name/$file" "$work/$arch/$name/$file" | wc -l) bytes differ, first at byte $(cmp "$dir/package/$name/$file" "$work/$arch/$name/$file" | awk "{print \$5}" | tr -d ,)"
    fi
  done
done
[ "$status" -eq 0 ] || { echo "-- windows stage FAILED"; exit 1; }

echo "-- windows stage passed in $((SECONDS - start)) s"

#!/usr/bin/env bash
# The 32-bit Windows product: cross-builds the library DLL (and our layers and
# tool, where present) with MinGW-w64 against a cached static OpenSSL, checks
# the export table, version resource and runtime imports, then runs the host
# test program under Wine and requires the same bytes as the Linux build.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
jobs=${QUV_JOBS:-$(nproc)}
start=$SECONDS

echo "-- OpenSSL for i686-w64-mingw32"
openssl_prefix=$(bash windows/build-openssl.sh)
echo "   $openssl_prefix"

httplib_include=""
if [ -f platform/client/CMakeLists.txt ]; then
  echo "-- cpp-httplib's header for the Client layer"
  httplib_include=$(bash windows/fetch-httplib.sh)
  echo "   $httplib_include"
fi

echo "-- cross build (build-mingw)"
cmake -S . -B build-mingw -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/windows/mingw-i686.cmake" \
  -DQUV_MINGW_OPENSSL_ROOT="$openssl_prefix" \
  ${httplib_include:+-DQUV_HTTPLIB_INCLUDE_DIR="$httplib_include"} \
  -DCMAKE_BUILD_TYPE=Release -DQUV_BUILD_TESTS=OFF -DQUV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-mingw -j "$jobs"

echo "-- host test program (Windows and Linux builds)"
host_includes="-DQUV_INCLUDE_DIRS=$root/include;$root/build-mingw/include"
cmake -S windows/host_test -B build-mingw/host-windows -G Ninja "$host_includes" \
  -DCMAKE_TOOLCHAIN_FILE="$root/windows/mingw-i686.cmake" >/dev/null
cmake --build build-mingw/host-windows -j "$jobs"
cmake -S windows/host_test -B build-mingw/host-linux -G Ninja "$host_includes" >/dev/null
cmake --build build-mingw/host-linux -j "$jobs"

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
cmake --build "$linux_build" -j "$jobs" --target "${linux_targets[@]}"

echo "-- what a host ships (build-mingw/dist)"
bash windows/make-dist.sh build-mingw build-mingw/dist
cp build-mingw/host-windows/quv_host_test.exe build-mingw/dist/
ls build-mingw/dist

echo "-- export table, version resource, runtime imports"
bash windows/check-binaries.sh build-mingw/dist

echo "-- host test under Wine"
bash windows/run-host-test.sh --dist build-mingw/dist --work build-mingw/host-run \
  --linux-host build-mingw/host-linux/quv_host_test \
  --linux-library "$linux_build/libquv_mobile_signing.so.0" "${host_test_args[@]}"

echo "-- windows stage passed in $((SECONDS - start)) s"

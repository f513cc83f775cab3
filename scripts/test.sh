#!/usr/bin/env bash
# Builds and runs every test: the regular build, then the whole suite again
# under AddressSanitizer and UndefinedBehaviorSanitizer, then the extra stages
# of scripts/test.d (in name order). Fails on the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${QUV_JOBS:-$(nproc)}
begin=$SECONDS
mark=""
# Each stage's heading, with the time the one before took.
stage() {
  [ -z "$mark" ] || echo "   (took $((SECONDS - mark)) s)"
  mark=$SECONDS
  echo "== $1"
}

bash scripts/setup.sh

. scripts/lib/test-build.sh
build() {  # build DIR [cmake options...]
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "${test_build_options[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

stage build
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage tests
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan -DCMAKE_BUILD_TYPE=Debug -DQUV_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600

for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  stage "$(basename "$stage" .sh)"
  bash "$stage"
done
stage "all tests passed in $((SECONDS - begin)) s on $jobs jobs"

#!/usr/bin/env bash
# Builds and runs every test: the regular build (GCC), then the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer (clang), then the extra stages
# of scripts/test.d (in name order). Fails on the first failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=${QUV_JOBS:-$(nproc)}
begin=$SECONDS
mark=""
# The idle and busy time (in clock ticks) of the cores this command may run
# on: "IDLE TOTAL".
cpu_ticks() {
  awk -v list="$(awk '/^Cpus_allowed_list/ {print $2}' /proc/self/status)" '
    BEGIN { n = split(list, parts, ","); for (i = 1; i <= n; i++) {
              m = split(parts[i], r, "-"); for (c = r[1]; c <= (m > 1 ? r[2] : r[1]); c++) mine["cpu" c] = 1 } }
    ($1 in mine) { idle += $5 + $6; for (i = 2; i <= NF; i++) total += $i }
    END { print idle, total }' /proc/stat
}
# Each stage's heading, with the time the one before took and how much of the
# cores it left idle.
stage() {
  local ticks idle_share=""
  ticks=$(cpu_ticks)
  if [ -n "$mark" ]; then
    idle_share=$(awk -v a="$ticks" -v b="$mark_ticks" 'BEGIN { split(a, x, " "); split(b, y, " ");
      t = x[2] - y[2]; if (t > 0) printf ", cores %d%% idle", 100 * (x[1] - y[1]) / t }')
    echo "   (took $((SECONDS - mark)) s$idle_share)"
  fi
  mark=$SECONDS
  mark_ticks=$ticks
  echo "== $1"
}

bash scripts/setup.sh

. scripts/lib/test-build.sh
build() {  # build DIR [cmake options...]
  local dir=$1; shift
  tree_build "$dir" -S . "${test_build_options[@]}" "$@"
}
# The sanitizer tree is built with clang (the regular one with GCC): it
# compiles this unoptimised, instrumented code in less than half of GCC's time,
# and a second compiler's checks and warnings come with it.
asan_options=(-DCMAKE_BUILD_TYPE=Debug -DQUV_SANITIZE=address,undefined
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14)

stage build
build build -DCMAKE_BUILD_TYPE=RelWithDebInfo

# The later stages' builds (the sanitizer trees, the fuzz targets, the Windows
# OpenSSL and cross builds, the packaging build) are made in the background
# from here on, one after the other in the order the stages need them, at the
# lowest priority: they take the cores while the stage in front waits (on
# services, time-outs, Wine), which is much of every test stage. A stage that
# comes to a tree still being built waits for it on the tree's lock and then
# finds it built; one that failed here is built again, with its errors, by
# its stage. Stopped with the test command.
prebuild_log=$(mktemp "${TMPDIR:-/tmp}/quv-prebuild.XXXXXX")
prebuild() {
  build build-asan "${asan_options[@]}" || true
  for stage in scripts/test.d/*.sh; do
    bash "$stage" --build-only || true
  done
}
export -f prebuild build tree_build
export jobs
# A process group of its own (job control) but this session: a new session
# would be a scheduling group of its own, whose nice value counts only
# inside it, and the pre-builds would take half of the cores.
set -m
nice -n 19 bash -c "test_build_options=(${test_build_options[*]}); asan_options=(${asan_options[*]}); prebuild" \
  >"$prebuild_log" 2>&1 </dev/null &
prebuild_job=$!
set +m
trap 'kill -- -"$prebuild_job" 2>/dev/null || true; rm -f "$prebuild_log"' EXIT

stage tests
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
build build-asan "${asan_options[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600

for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  stage "$(basename "$stage" .sh)"
  bash "$stage"
done
stage "all tests passed in $((SECONDS - begin)) s on $jobs jobs"

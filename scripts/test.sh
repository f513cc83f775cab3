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

# What the regular build and its tests need first; the other sets (clang, the
# packaging tools, MinGW and Wine: most of the packages, which dpkg unpacks
# and configures one at a time, on one core) are installed in the background
# during the regular build, and the later builds and stages wait for them.
stage "packages for the regular build and its tests"
bash scripts/setup.sh build tests python
# cpp-httplib's split source is fetched (and cached) before apt works in the
# background, so that the build's configuration finds it at hand.
bash windows/fetch-httplib.sh >/dev/null
setup_log=$(mktemp "${TMPDIR:-/tmp}/quv-setup.XXXXXX")
setup_status=$(mktemp "${TMPDIR:-/tmp}/quv-setup-status.XXXXXX")
(
  status=0
  bash scripts/setup.sh >"$setup_log" 2>&1 </dev/null || status=$?
  echo "$status" >"$setup_status"
) &
setup_job=$!
prebuild_job=""
prebuild_log=""
# On the way out the pre-builds stop; a package installation still under way
# is let finish (a dpkg stopped half-way would leave the system's packages
# half configured).
finish() {
  [ -z "$prebuild_job" ] || kill -- -"$prebuild_job" 2>/dev/null || true
  if kill -0 "$setup_job" 2>/dev/null; then
    echo "(waiting for the package installation to finish)" >&2
    wait "$setup_job" 2>/dev/null || true
  fi
  rm -f "$setup_log" "$setup_status" ${prebuild_log:+"$prebuild_log"}
}
trap finish EXIT
# Waits for the background installation; fails with its output when it did.
setup_done() {
  while [ ! -s "$setup_status" ]; do sleep 1; done
  [ "$(cat "$setup_status")" = 0 ] && return 0
  echo "setup of the remaining package sets failed:" >&2
  cat "$setup_log" >&2
  return 1
}

. scripts/lib/test-build.sh
build() {  # build DIR [cmake options...]
  local dir=$1; shift
  tree_build "$dir" -S . "${test_build_options[@]}" "$@"
}
# The sanitizer tree is built with clang (the regular one with GCC): it
# compiles this unoptimised, instrumented code in less than half of GCC's time,
# and a second compiler's checks and warnings come with it.
asan_options=(-DCMAKE_BUILD_TYPE=Debug -DQUV_SANITIZE=address,undefined "${clang_options[@]}")

stage build
# The regular tree is configured as the packages' build (Release, for /usr),
# with the tests: they run on the files the packages hold, and the install
# and package stages make the packages from it (the packages stage compares
# them with a clean build without the tests).
. scripts/lib/packaging.sh
build build "${package_options[@]}"

# The later stages' builds (the sanitizer trees, the fuzz targets, the Windows
# OpenSSL and cross builds) are made in the background from here on, one
# after the other in the order the stages need them, at the lowest priority:
# they take the cores while the stage in front waits (on services, time-outs,
# Wine), which is much of every test stage. A stage that
# comes to a tree still being built waits for it on the tree's lock and then
# finds it built; one that failed here is built again, with its errors, by
# its stage. Stopped with the test command.
prebuild_log=$(mktemp "${TMPDIR:-/tmp}/quv-prebuild.XXXXXX")
prebuild() {
  setup_done >/dev/null 2>&1 || return 0
  build build-asan "${asan_options[@]}" || true
  for stage in scripts/test.d/*.sh; do
    bash "$stage" --build-only || true
  done
}
export -f prebuild build tree_build setup_done
export jobs setup_status setup_log
# A process group of its own (job control) but this session: a new session
# would be a scheduling group of its own, whose nice value counts only
# inside it, and the pre-builds would take half of the cores.
set -m
nice -n 19 bash -c "test_build_options=(${test_build_options[*]}); asan_options=(${asan_options[*]}); prebuild" \
  >"$prebuild_log" 2>&1 </dev/null &
prebuild_job=$!
set +m

stage tests
ctest --test-dir build -j "$jobs" --output-on-failure --timeout 300

stage "tests under AddressSanitizer and UndefinedBehaviorSanitizer"
setup_done
build build-asan "${asan_options[@]}"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -j "$jobs" --output-on-failure --timeout 600

for stage in scripts/test.d/*.sh; do
  [ -e "$stage" ] || continue
  stage "$(basename "$stage" .sh)"
  bash "$stage"
done
stage "all tests passed in $((SECONDS - begin)) s on $jobs jobs"

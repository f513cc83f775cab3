#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UBSan, and runs
# each for a bounded time (QUV_FUZZ_SECONDS, default 15) from its seed corpus,
# side by side: as many at once as QUV_JOBS (default: the number of cores).
# The seeds in fuzz/corpus stay as they are; what a run adds goes to a scratch
# folder. A crash, leak or failed check fails the stage.
#   30-fuzz.sh [--build-only]
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${QUV_JOBS:-$(nproc)}
. scripts/lib/test-build.sh
seconds=${QUV_FUZZ_SECONDS:-15}

# At -O1, as libFuzzer's documentation builds its targets.
tree_build build-fuzz -S . -DCMAKE_BUILD_TYPE=RelWithDebInfo "${clang_options[@]}" \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
  -DQUV_FUZZ=ON -DQUV_SANITIZE=fuzzer-no-link,address,undefined \
  -DQUV_BUILD_TESTS=OFF -DQUV_BUILD_BENCHMARKS=OFF "${test_build_options[@]}" -- --target quv_fuzzers
[ "${1:-}" != "--build-only" ] || exit 0

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Runs one target; its result goes to $scratch/NAME.result (0 or 1), its
# output to $scratch/NAME.log.
fuzz_one() {  # fuzz_one PROGRAM NAME [SEEDS]
  local fuzzer=$1 name=$2 seeds=${3:-}
  mkdir -p "$scratch/$name"
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$scratch/$name-" "$scratch/$name" ${seeds:+"$seeds"} \
        >"$scratch/$name.log" 2>&1; then
    echo 0 >"$scratch/$name.result"
  else
    echo 1 >"$scratch/$name.result"
  fi
}

names=()
for fuzzer in build-fuzz/fuzz/quv_fuzz_* build-fuzz/fuzz/*/quv_fuzz_*; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue
  name=${fuzzer##*/quv_fuzz_}
  seeds=$(find fuzz -type d -path "*/corpus/$name" | head -n 1)
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  fuzz_one "$fuzzer" "$name" "$seeds" &
  names+=("$name")
done
wait

status=0
for name in "${names[@]}"; do
  log="$scratch/$name.log"
  if [ "$(cat "$scratch/$name.result" 2>/dev/null)" = 0 ]; then
    runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -n 1 | awk '{print $2}')
    echo "fuzz $name: ${runs:-?} executions in ${seconds}s, no finding"
  else
    echo "fuzz $name: FINDING"
    tail -n 60 "$log"
    for artifact in "$scratch/$name-"*; do
      [ -e "$artifact" ] && { echo "input (base64):"; base64 -w0 "$artifact"; echo; }
    done
    status=1
  fi
done
exit $status

#!/usr/bin/env bash
# Builds the benchmarks in Release (build-bench/) and runs every benchmark
# program present (the library in each mode, and quv-sign as a whole process
# against openssl dgst); each prints its figures beside their limits and a
# table of ratios at the end. Extra arguments go to every program (e.g.
# --benchmark_filter=Header). Not part of the test command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${QUV_BENCH_BUILD:-build-bench}
jobs=${QUV_JOBS:-$(nproc)}

bash scripts/setup.sh tests
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUV_BUILD_TESTS=OFF \
  -DQUV_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$build" -j "$jobs"
# quv-sign is timed as installed (with its layers, in a staging prefix): the
# build tree's RUNPATH carries a padding that install rewrites.
staged="$root/$build/staged"
rm -rf "$staged"
for component in runtime cli; do
  cmake --install "$build" --prefix "$staged" --component "$component" >/dev/null
done
export QUV_BENCH_QUV_SIGN="$staged/bin/quv-sign"

found=0
for program in "$build"/bench/*/quv_bench_*; do
  [ -f "$program" ] && [ -x "$program" ] || continue  # not the build's own folders
  found=1
  echo "== $(basename "$program")"
  "$program" --benchmark_color=false "$@"
done
if [ "$found" -eq 0 ]; then
  echo "bench: no benchmark programs were built" >&2
  exit 1
fi

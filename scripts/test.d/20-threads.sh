#!/usr/bin/env bash
# The concurrency tests (every test whose name holds "Concurrent") once more
# under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${QUV_JOBS:-$(nproc)}
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUV_SANITIZE=thread \
  -DQUV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/support/tsan.supp" \
  ctest --test-dir build-tsan -R Concurrent --no-tests=error -j "$jobs" --output-on-failure --timeout 600

#!/usr/bin/env bash
# The concurrency tests (every test whose name holds "Concurrent") once more
# under ThreadSanitizer (clang), with only the programs that hold them built.
#   20-threads.sh [--build-only]
set -euo pipefail
cd "$(dirname "$0")/../.."
jobs=${QUV_JOBS:-$(nproc)}
. scripts/lib/test-build.sh
# Only the programs that hold such tests, as the regular build's test list
# names them (gtest lists a program's tests only once it is built); all of
# them where there is no regular build.
targets=()
if [ -f build/CTestTestfile.cmake ]; then
  mapfile -t targets < <(ctest --test-dir build -R Concurrent --show-only=json-v1 | python3 -c '
import json, os, sys
print("\n".join(sorted({os.path.basename(t["command"][0]) for t in json.load(sys.stdin)["tests"] if t.get("command")})))')
fi
# Built with clang, as the AddressSanitizer tree is: it compiles the
# instrumented code in about half of GCC's time. Unoptimised (a Debug build):
# ThreadSanitizer checks every access the program makes at any level, and
# these few tests run a tenth longer at -O0 than at -O1, while the tree
# compiles in a quarter less time.
tree_build build-tsan -S . -DCMAKE_BUILD_TYPE=Debug -DQUV_SANITIZE=thread "${clang_options[@]}" \
  -DQUV_BUILD_BENCHMARKS=OFF "${test_build_options[@]}" -- ${targets[@]:+--target "${targets[@]}"}
[ "${1:-}" != "--build-only" ] || exit 0
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/support/tsan.supp" \
  ctest --test-dir build-tsan -R Concurrent --no-tests=error -j "$jobs" --output-on-failure --timeout 600

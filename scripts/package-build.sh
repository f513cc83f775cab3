#!/usr/bin/env bash
# The build that the packages are made from: Release, installed under /usr,
# only the shipped targets (no tests, no benchmarks), in BUILD-DIR (default
# build-pkg). Its time stamps are the last commit's (SOURCE_DATE_EPOCH, unless
# set). Used by the install, package and reproducibility stages; one at a time
# per folder.
#   scripts/package-build.sh [BUILD-DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=${1:-$root/build-pkg}
jobs=${QUV_JOBS:-$(nproc)}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
mkdir -p "$dir"
exec 9>"$dir/.package-build.lock"
flock 9
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DQUV_BUILD_TESTS=OFF -DQUV_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$dir" -j "$jobs"

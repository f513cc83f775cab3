#!/usr/bin/env bash
# The build that the packages are made from: Release, installed under /usr,
# only the shipped targets (no tests, no benchmarks), in BUILD-DIR (default
# build-pkg). A BUILD-DIR already configured that way (scripts/lib/packaging.sh;
# the test command's regular tree, which also holds the tests) is built with
# its settings as they are. Its time stamps are the last commit's
# (SOURCE_DATE_EPOCH, unless set). With --deb it then makes the Debian
# packages (cpack -G DEB) into OUT-DIR (default BUILD-DIR/packages; older
# packages there are removed), and
# finishes each one's control data (cmake/debian/finish-deb.sh). With --wheel
# it makes the self-contained Python wheel (python/make_wheel.py, from the
# runtime component installed into a scratch root) into WHEEL-DIR (default
# BUILD-DIR/packages; an older wheel there is removed). Used by the install,
# package and reproducibility stages; one at a time per folder: the build and
# the packages are made under a lock on BUILD-DIR/.package-build.lock (a
# caller must not hold it itself).
#   scripts/package-build.sh [BUILD-DIR] [--deb [OUT-DIR]] [--wheel [WHEEL-DIR]]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
usage() { echo "usage: package-build.sh [BUILD-DIR] [--deb [OUT-DIR]] [--wheel [WHEEL-DIR]]" >&2; exit 2; }
dir=""
deb=""
out=""
wheel=""
wheel_out=""
while [ $# -gt 0 ]; do
  case $1 in
    --deb) deb=1; if [ $# -gt 1 ] && [ "${2#-}" = "$2" ]; then out=$2; shift; fi ;;
    --wheel) wheel=1; if [ $# -gt 1 ] && [ "${2#-}" = "$2" ]; then wheel_out=$2; shift; fi ;;
    -*) usage ;;
    *) [ -z "$dir" ] || usage; dir=$1 ;;
  esac
  shift
done
dir=${dir:-$root/build-pkg}
out=${out:-$dir/packages}
wheel_out=${wheel_out:-$dir/packages}
jobs=${QUV_JOBS:-$(nproc)}
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct)
  export SOURCE_DATE_EPOCH
fi
. "$root/scripts/lib/packaging.sh"
mkdir -p "$dir"
exec 9>"$dir/.package-build.lock"
flock 9
if is_packaging_tree "$dir"; then
  # Already a packaging tree (perhaps the test command's, with its tests):
  # its settings stay as they are.
  cmake -S "$root" -B "$dir" >/dev/null
else
  cmake -S "$root" -B "$dir" -G Ninja "${package_options[@]}" \
    -DQUV_BUILD_TESTS=OFF -DQUV_BUILD_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$dir" -j "$jobs"
if [ -n "$wheel" ]; then
  stage=$(mktemp -d)
  trap 'rm -rf "$stage"' EXIT
  DESTDIR=$stage cmake --install "$dir" --component runtime --strip >/dev/null
  libdir=$(dirname "$(find "$stage" -name libquv_signing_c.so.0 | head -1)")
  mkdir -p "$wheel_out"
  rm -f "$wheel_out"/quv_signing-*.whl
  python3 "$root/python/make_wheel.py" --stage "$libdir" --out "$wheel_out" \
    --version "$(sed -n 's/^project(quv_mobile_signing VERSION \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")"
fi
[ -n "$deb" ] || exit 0
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -rf "$out"/*.deb "$out/_CPack_Packages"
(cd "$dir" && cpack -G DEB -B "$out" >cpack.log 2>&1) || { cat "$dir/cpack.log" >&2; exit 1; }
rm -rf "$out/_CPack_Packages"
for package in "$out"/*.deb; do
  bash "$root/cmake/debian/finish-deb.sh" "$package" "$dir/package/debian/multi-arch.txt"
done
ls "$out"/*.deb

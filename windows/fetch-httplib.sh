#!/usr/bin/env bash
# Puts cpp-httplib, split by its own split.py into a header of declarations
# (httplib.h) and its implementation (httplib.cc), from the upstream tarball of
# Debian's cpp-httplib source package, into
#   ${QUV_MINGW_HTTPLIB_CACHE:-/var/cache/quv-mingw-httplib}/<upstream version>/split/
# and prints that folder. The Client layer (and the service's test fixture)
# include the header and compile the implementation once per build, on Linux
# and for Windows alike; Debian's binary package is a compiled library built
# with zlib and brotli, which the layer does not use (CMake runs this script
# when it is not told the folder). Reused when present; a cached split is
# found without write access.
set -euo pipefail
cache=${QUV_MINGW_HTTPLIB_CACHE:-/var/cache/quv-mingw-httplib}
log() { echo "fetch-httplib: $*" >&2; }
. "$(dirname "$0")/debian-source.sh"

mapfile -t versions < <(quv_source_versions cpp-httplib)
for version in "${versions[@]}"; do
  include="$cache/$(quv_upstream_of "$version")/split"
  if [ -f "$include/httplib.cc" ]; then echo "$include"; exit 0; fi
done
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
exec 9>"$cache/.lock"
flock 9

if [ ${#versions[@]} -eq 0 ]; then
  for dir in $(ls -d "$cache"/*/split 2>/dev/null | sort -r -V); do
    if [ -f "$dir/httplib.cc" ]; then echo "$dir"; exit 0; fi
  done
  log "no source index for cpp-httplib (is there a deb-src entry? run scripts/setup.sh)"
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quv-mingw-httplib.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
for version in "${versions[@]}"; do
  include="$cache/$(quv_upstream_of "$version")/split"
  if [ -f "$include/httplib.cc" ]; then echo "$include"; exit 0; fi
  tarball=$(quv_fetch_orig cpp-httplib "$version" "$work") || {
    log "no usable upstream tarball of cpp-httplib $version; trying an older version"
    continue
  }
  top=$(tar -tf "$tarball" | awk -F/ '$2 == "split.py" && !found { print $1; found = 1 }')
  if [ -z "$top" ] || ! tar -tf "$tarball" "$top/httplib.h" >/dev/null 2>&1; then
    log "$tarball holds no httplib.h and split.py"; continue
  fi
  tar -xf "$tarball" -C "$work" "$top/httplib.h" "$top/split.py"
  rm -rf "$include.tmp"
  (cd "$work/$top" && python3 ./split.py -o "$include.tmp" >/dev/null) \
    || { log "split.py of cpp-httplib $version failed"; continue; }
  [ -f "$include.tmp/httplib.h" ] && [ -f "$include.tmp/httplib.cc" ] \
    || { log "split.py of cpp-httplib $version made no httplib.h and httplib.cc"; continue; }
  rm -rf "$include"
  mv "$include.tmp" "$include"
  log "cpp-httplib $(quv_upstream_of "$version"), split, in $include"
  echo "$include"
  exit 0
done
log "no usable cpp-httplib source tarball"
exit 1

#!/usr/bin/env bash
# Puts cpp-httplib's single header (httplib.h, from the upstream tarball of
# Debian's cpp-httplib source package) into
#   ${QUV_MINGW_HTTPLIB_CACHE:-/var/cache/quv-mingw-httplib}/<upstream version>/include/
# and prints that folder. Debian's binary package ships the header split from a
# compiled library built with zlib and brotli, so both the Linux and the
# Windows builds of the Client layer (and the service) compile the upstream
# header on their own (CMake runs this script when it is not told the folder).
# Reused when present; a cached header is found without write access.
set -euo pipefail
cache=${QUV_MINGW_HTTPLIB_CACHE:-/var/cache/quv-mingw-httplib}
log() { echo "fetch-httplib: $*" >&2; }
. "$(dirname "$0")/debian-source.sh"

mapfile -t versions < <(quv_source_versions cpp-httplib)
for version in "${versions[@]}"; do
  include="$cache/$(quv_upstream_of "$version")/include"
  if [ -f "$include/httplib.h" ]; then echo "$include"; exit 0; fi
done
mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

if [ ${#versions[@]} -eq 0 ]; then
  for dir in $(ls -d "$cache"/*/include 2>/dev/null | sort -r -V); do
    if [ -f "$dir/httplib.h" ]; then echo "$dir"; exit 0; fi
  done
  log "no source index for cpp-httplib (is there a deb-src entry? run scripts/setup.sh)"
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quv-mingw-httplib.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
for version in "${versions[@]}"; do
  include="$cache/$(quv_upstream_of "$version")/include"
  if [ -f "$include/httplib.h" ]; then echo "$include"; exit 0; fi
  tarball=$(quv_fetch_orig cpp-httplib "$version" "$work") || {
    log "no usable upstream tarball of cpp-httplib $version; trying an older version"
    continue
  }
  member=$(tar -tf "$tarball" | awk '/^[^\/]+\/httplib\.h$/ && !found { print; found = 1 }')
  [ -n "$member" ] || { log "$tarball holds no httplib.h"; continue; }
  tar -xf "$tarball" -C "$work" "$member"
  mkdir -p "$include.tmp"
  mv "$work/$member" "$include.tmp/httplib.h"
  rm -rf "$include"
  mv "$include.tmp" "$include"
  log "cpp-httplib $(quv_upstream_of "$version") header in $include"
  echo "$include"
  exit 0
done
log "no usable cpp-httplib source tarball"
exit 1

#!/usr/bin/env bash
# Builds a static OpenSSL (libcrypto, libssl) for i686 Windows with the MinGW-w64
# toolchain, from the upstream tarball of Debian's openssl source package, into
#   ${QUV_MINGW_OPENSSL_CACHE:-/var/cache/quv-mingw-openssl}/<upstream version>/
# and prints that prefix. A finished prefix is reused as it is; a build that is
# interrupted leaves nothing behind in the cache.
#
# The tarball is checked against the SHA-256 sum of the signed source index
# before it is unpacked. If the archive does not serve the newest version's
# tarball, older versions listed in the index are tried in turn.
set -euo pipefail

cache=${QUV_MINGW_OPENSSL_CACHE:-/var/cache/quv-mingw-openssl}
jobs=${QUV_JOBS:-$(nproc)}
[ "$jobs" -le 8 ] || jobs=8
triple=i686-w64-mingw32
# Static libraries only; no tests, no loadable modules or engines. DSO support
# stays: with it OpenSSL pins the module it is linked into (the library DLL),
# so that its exit-time cleanup handler never outlives its code.
options=(mingw no-shared no-tests no-engine no-module)
stamp="options: ${options[*]}; compiler: $($triple-gcc-posix -dumpfullversion)"

log() { echo "build-openssl: $*" >&2; }

upstream_of() {  # 1:3.0.22-1~deb12u2 -> 3.0.22
  local v=${1#*:}
  echo "${v%-*}"
}

# Source versions the index lists, newest first.
mapfile -t versions < <(apt-cache showsrc openssl 2>/dev/null \
  | sed -n 's/^Version: //p' | sort -u | sort -r -V)

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

ready() { [ -f "$1/.complete" ] && [ "$(cat "$1/.complete")" = "$stamp" ]; }

# Reuse the newest version's build, or any finished one when the index is
# not available.
if [ ${#versions[@]} -gt 0 ]; then
  prefix="$cache/$(upstream_of "${versions[0]}")"
  if ready "$prefix"; then echo "$prefix"; exit 0; fi
else
  for prefix in $(ls -d "$cache"/*/ 2>/dev/null | sort -r -V); do
    prefix=${prefix%/}
    if ready "$prefix"; then echo "$prefix"; exit 0; fi
  done
  log "no source index for openssl (is there a deb-src entry? run scripts/setup.sh)"
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/quv-mingw-openssl.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

tarball=""
for version in "${versions[@]}"; do
  upstream=$(upstream_of "$version")
  prefix="$cache/$upstream"
  if ready "$prefix"; then echo "$prefix"; exit 0; fi
  file="openssl_${upstream}.orig.tar.gz"
  # Only the upstream tarball is needed; the .dsc or Debian diff may be
  # missing from the archive, which makes apt-get fail after the tarball.
  (cd "$work" && apt-get source -q --download-only "openssl=$version" >/dev/null 2>&1) || true
  if [ ! -f "$work/$file" ]; then
    log "the archive does not serve $file; trying an older version"
    continue
  fi
  want=$(apt-cache showsrc openssl 2>/dev/null | awk -v v="$version" -v f="$file" '
    /^$/ { rec = 0; on = 0; next } /^Version: / { rec = ($2 == v) }
    /^Checksums-Sha256:/ { on = 1; next } /^[^ ]/ { on = 0 }
    rec && on && $3 == f { print $1; exit }')
  have=$(sha256sum "$work/$file" | cut -d' ' -f1)
  if [ -z "$want" ] || [ "$want" != "$have" ]; then
    log "$file does not match the source index's checksum; not used"
    rm -f "$work/$file"
    continue
  fi
  tarball="$work/$file"
  break
done
[ -n "$tarball" ] || { log "no usable openssl source tarball"; exit 1; }

log "building OpenSSL $upstream for $triple into $prefix ($jobs jobs)"
tar -xzf "$tarball" -C "$work"
src="$work/openssl-$upstream"
(
  cd "$src"
  CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
    perl Configure "${options[@]}" --prefix="$prefix" --libdir=lib >"$work/configure.log" 2>&1 \
    || { tail -40 "$work/configure.log" >&2; exit 1; }
  make -j"$jobs" build_libs >"$work/make.log" 2>&1 || { tail -40 "$work/make.log" >&2; exit 1; }
  make install_dev DESTDIR="$work/stage" >"$work/install.log" 2>&1 \
    || { tail -40 "$work/install.log" >&2; exit 1; }
)
rm -rf "$prefix"
mv "$work/stage$prefix" "$prefix"
echo "$stamp" >"$prefix/.complete"
log "done"
echo "$prefix"

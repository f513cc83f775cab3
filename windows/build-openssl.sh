#!/usr/bin/env bash
# Builds a static OpenSSL (libcrypto, libssl) for Windows with the MinGW-w64
# toolchain, from the upstream tarball of Debian's openssl source package:
#   build-openssl.sh [i686|x86_64]        (default i686, the 32-bit product)
# into
#   i686:   ${QUV_MINGW_OPENSSL_CACHE:-/var/cache/quv-mingw-openssl}/<upstream version>-<tag>/
#   x86_64: ${QUV_MINGW64_OPENSSL_CACHE:-/var/cache/quv-mingw64-openssl}/<upstream version>-<tag>/
# and prints that prefix. A finished prefix is reused as it is; a build that is
# interrupted leaves nothing behind in the cache. The build's time stamp
# ("built on") is the tarball's, so that a rebuild gives the same library.
#
# The tarball is checked against the SHA-256 sum of the signed source index
# before it is unpacked. If the archive does not serve the newest version's
# tarball, older versions listed in the index are tried in turn.
set -euo pipefail

arch=${1:-i686}
jobs=${QUV_JOBS:-$(nproc)}
[ "$jobs" -le 8 ] || jobs=8
# Static libraries only; no tests, no loadable modules or engines. DSO support
# stays: with it OpenSSL pins the module it is linked into (the library DLL),
# so that its exit-time cleanup handler never outlives its code.
# Only what the DLLs use is built: RSA, SHA-2, EC and the TLS 1.2/1.3 suites
# with AES-GCM for the Client layer, X.509 with CRLs, PEM and PKCS#8 with
# PBES2 (PBKDF2, AES, DES for older key files). The other ciphers, digests and
# protocols (DTLS, SSL 3, SRP, CMS, CMP, OCSP, CT, time stamps, SM2/3/4, GOST),
# the API that OpenSSL 3 deprecates (none of our code calls it), TLS's
# external PSKs and NPN, datagram BIOs and asynchronous jobs are left out,
# which takes about 40 % off the build. The build tracks no header
# dependencies (no-makedepend): each prefix is built once, from a fresh tree.
trimmed=(no-makedepend no-aria no-bf no-blake2 no-camellia no-cast no-chacha no-cmp no-cms no-comp
  no-ct no-dsa no-dtls no-ec2m no-gost no-idea no-md4 no-mdc2 no-ocb no-ocsp
  no-poly1305 no-rc2 no-rc4 no-rc5 no-rmd160 no-scrypt no-seed no-siphash no-sm2 no-sm3
  no-sm4 no-srp no-srtp no-ssl3 no-ts no-whirlpool no-ui-console no-siv no-legacy
  no-deprecated no-psk no-nextprotoneg no-dgram no-async no-multiblock)
case $arch in
  i686)
    cache=${QUV_MINGW_OPENSSL_CACHE:-/var/cache/quv-mingw-openssl}
    triple=i686-w64-mingw32
    options=(mingw no-shared no-tests no-engine no-module "${trimmed[@]}") ;;
  x86_64)
    cache=${QUV_MINGW64_OPENSSL_CACHE:-/var/cache/quv-mingw64-openssl}
    triple=x86_64-w64-mingw32
    options=(mingw64 no-shared no-tests no-engine no-module "${trimmed[@]}") ;;
  *) echo "usage: build-openssl.sh [i686|x86_64]" >&2; exit 2 ;;
esac
stamp="options: ${options[*]}; compiler: $($triple-gcc-posix -dumpfullversion)"
# Each set of options and compiler has a folder of its own (VERSION-TAG), so
# that builds made with other options never replace one in use.
tag=$(printf '%s' "$stamp" | sha256sum | cut -c1-8)

log() { echo "build-openssl: $*" >&2; }
. "$(dirname "$0")/debian-source.sh"

mapfile -t versions < <(quv_source_versions openssl)

mkdir -p "$cache"
exec 9>"$cache/.lock"
flock 9

ready() { [ -f "$1/.complete" ] && [ "$(cat "$1/.complete")" = "$stamp" ]; }

# Reuse the newest version's build, or any finished one when the index is
# not available.
if [ ${#versions[@]} -gt 0 ]; then
  prefix="$cache/$(quv_upstream_of "${versions[0]}")-$tag"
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
  upstream=$(quv_upstream_of "$version")
  prefix="$cache/$upstream-$tag"
  if ready "$prefix"; then echo "$prefix"; exit 0; fi
  if tarball=$(quv_fetch_orig openssl "$version" "$work"); then break; fi
  tarball=""
  log "no usable upstream tarball of openssl $version; trying an older version"
done
[ -n "$tarball" ] || { log "no usable openssl source tarball"; exit 1; }

log "building OpenSSL $upstream for $triple into $prefix ($jobs jobs)"
tar -xf "$tarball" -C "$work"
src="$work/openssl-$upstream"
(
  cd "$src"
  SOURCE_DATE_EPOCH=$(stat -c %Y "$src")
  export SOURCE_DATE_EPOCH
  CC=$triple-gcc-posix CXX=$triple-g++-posix AR=$triple-ar RANLIB=$triple-ranlib RC=$triple-windres \
    perl Configure "${options[@]}" --prefix="$prefix" --libdir=lib >"$work/configure.log" 2>&1 \
    || { tail -40 "$work/configure.log" >&2; exit 1; }
  # The Makefile's libraries but the command-line tool's own (apps/libapps.a),
  # which nothing here installs: the two libraries and the providers they hold.
  libs=$(awk '/^LIBS=/ { on = 1 }
    on { line = $0; sub(/^LIBS=/, "", line); more = sub(/\\$/, "", line); print line; on = more }' Makefile \
    | tr -s ' \t' '\n' | grep -vx 'apps/libapps.a' | tr '\n' ' ')
  make -j"$jobs" build_libs LIBS="$libs" >"$work/make.log" 2>&1 || { tail -40 "$work/make.log" >&2; exit 1; }
  make install_dev LIBS="$libs" DESTDIR="$work/stage" >"$work/install.log" 2>&1 \
    || { tail -40 "$work/install.log" >&2; exit 1; }
)
rm -rf "$prefix"
mv "$work/stage$prefix" "$prefix"
echo "$stamp" >"$prefix/.complete"
log "done"
echo "$prefix"

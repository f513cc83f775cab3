#!/usr/bin/env bash
# One-time system steps for the 32-bit Windows build and its Wine test:
# - the i386 architecture (wine32 is an i386 package);
# - a deb-src entry, so that `apt-get source --download-only openssl` can fetch
#   Debian's OpenSSL source for the MinGW cross build.
# Idempotent; does nothing (and touches no package list) when both are in place.
set -euo pipefail
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

need_update=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  need_update=1
fi

# Any deb-src line or deb822 stanza with "Types: ... deb-src" already serves.
has_src() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null && return 0
  grep -qsE '^[[:space:]]*Types:.*\bdeb-src\b' /etc/apt/sources.list.d/*.sources 2>/dev/null && return 0
  return 1
}
if ! has_src; then
  # The same archive and suites as the binary entries of this machine.
  . /etc/os-release
  codename=${VERSION_CODENAME:-bookworm}
  "${sudo_cmd[@]}" tee /etc/apt/sources.list.d/quv-deb-src.sources >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: ${codename} ${codename}-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: ${codename}-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  need_update=1
fi

if [ "$need_update" -eq 1 ]; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -q
fi

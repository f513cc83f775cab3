#!/usr/bin/env bash
# A deb-src entry, so that `apt-get source --download-only` can fetch Debian's
# cpp-httplib source (the Client layer and the service's test fixture compile
# it, split by its own split.py) and, for the Windows build, Debian's OpenSSL
# source.
# Idempotent; does nothing (and touches no package list) when it is in place.
set -euo pipefail
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# Any deb-src line or deb822 stanza with "Types: ... deb-src" already serves.
has_src() {
  grep -qsE '^[[:space:]]*deb-src[[:space:]]' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null && return 0
  grep -qsE '^[[:space:]]*Types:.*\bdeb-src\b' /etc/apt/sources.list.d/*.sources 2>/dev/null && return 0
  return 1
}
has_src && exit 0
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
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -q

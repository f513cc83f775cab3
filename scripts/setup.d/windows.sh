#!/usr/bin/env bash
# One-time system step for the 32-bit Windows build's Wine test: the i386
# architecture (wine32 is an i386 package). Idempotent; does nothing (and
# touches no package list) when it is in place.
set -euo pipefail
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${sudo_cmd[@]}" dpkg --add-architecture i386
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get update -q
fi

#!/usr/bin/env bash
# Collects what a Windows host ships beside its program into one folder:
#   make-dist.sh BUILD-DIR DIST-DIR
# quv_mobile_signing0.dll, our hsmlib2.dll and Client.dll layers and
# quv-sign.exe (those that the build made), and the MinGW C++ runtime DLLs
# that they and the host share.
set -euo pipefail
build=${1:?usage: make-dist.sh BUILD-DIR DIST-DIR}
dist=${2:?usage: make-dist.sh BUILD-DIR DIST-DIR}
cxx=i686-w64-mingw32-g++-posix

rm -rf "$dist"
mkdir -p "$dist"
cp "$build/quv_mobile_signing0.dll" "$dist/"
for name in hsmlib2.dll Client.dll quv-sign.exe; do
  found=$(find "$build" -path "$dist" -prune -o -name "$name" -type f -print -quit)
  if [ -n "$found" ]; then cp "$found" "$dist/"; fi
done
for runtime in libstdc++-6.dll libgcc_s_dw2-1.dll libwinpthread-1.dll; do
  path=$("$cxx" -print-file-name="$runtime")
  [ -f "$path" ] || { echo "make-dist: $runtime not found" >&2; exit 1; }
  cp "$path" "$dist/"
done

#!/usr/bin/env bash
# Finishes a package CPack made, in place, in what CPack cannot say:
#   finish-deb.sh PACKAGE.deb MULTI-ARCH-TABLE
#   - the Multi-Arch field, from the table's line "PACKAGE VALUE" (none for a
#     package the table does not name);
#   - CPack's own maintainer scripts that only run ldconfig are dropped: the
#     runtime package's ldconfig trigger (cmake/debian/runtime/triggers) does
#     that work, and dpkg runs it once for all packages. A script of ours is
#     never dropped (only CPack's exact text is).
# The files are not touched (md5sums stays right); the package is rebuilt with
# dpkg-deb, owned by root, every time stamp clamped to SOURCE_DATE_EPOCH, so the
# result is as reproducible as CPack's.
set -euo pipefail
deb=${1:?usage: finish-deb.sh PACKAGE.deb MULTI-ARCH-TABLE}
table=${2:?usage: finish-deb.sh PACKAGE.deb MULTI-ARCH-TABLE}
: "${SOURCE_DATE_EPOCH:?finish-deb.sh: SOURCE_DATE_EPOCH is not set}"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -R "$deb" "$tree/p"
control=$tree/p/DEBIAN/control
package=$(sed -n 's/^Package: //p' "$control")

multiarch=$(awk -v p="$package" '$1 == p { print $2 }' "$table")
if [ -n "$multiarch" ] && ! grep -q '^Multi-Arch:' "$control"; then
  awk -v m="$multiarch" '/^Package:/ { print "Multi-Arch: " m } { print }' "$control" >"$tree/control"
  cat "$tree/control" >"$control"
fi

cpack_script() {  # cpack_script WHEN: CPack's ldconfig-only script for $1 = WHEN
  printf '#!/bin/sh\n\nset -e\n\nif [ "$1" = "%s" ]; then\n\tldconfig\nfi\n' "$1"
}
for pair in postinst:configure postrm:remove; do
  script=$tree/p/DEBIAN/${pair%%:*}
  if [ -f "$script" ] && cmp -s "$script" <(cpack_script "${pair#*:}"); then
    rm "$script"
  fi
done

touch -d "@$SOURCE_DATE_EPOCH" "$control" "$tree/p/DEBIAN"
dpkg-deb --root-owner-group -Zxz --build "$tree/p" "$tree/out.deb" >/dev/null
mv "$tree/out.deb" "$deb"

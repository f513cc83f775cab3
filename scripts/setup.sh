#!/usr/bin/env bash
# Installs the Debian packages the project needs, only those that are missing.
# Needs root or sudo.
#
#   scripts/setup.sh              every set: what the test command needs
#   scripts/setup.sh build        only building the libraries, quv-sign and the
#                                 service (the demo)
#   scripts/setup.sh SET...       the named sets
#
# A set is a list scripts/packages/SET.txt (Debian packages by name) and, where
# it exists, a one-time system step scripts/setup.d/SET.sh (an architecture, a
# source entry) run before the packages are installed. Every set needs build.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ $# -eq 0 ]; then
  sets=()
  for list in "$here"/packages/*.txt; do sets+=("$(basename "$list" .txt)"); done
else
  sets=(build "$@")
fi
lists=()
for set in "${sets[@]}"; do
  [ -f "$here/packages/$set.txt" ] || { echo "setup: no package set '$set' (scripts/packages/$set.txt)" >&2; exit 2; }
  lists+=("$here/packages/$set.txt")
done
mapfile -t sets < <(printf '%s\n' "${sets[@]}" | sort -u)

wanted=$(cat "${lists[@]}" | sed 's/#.*//' | tr -s ' \t' '\n' | grep -v '^$' | sort -u)
missing=()
for pkg in $wanted; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
for set in "${sets[@]}"; do
  [ -e "$here/setup.d/$set.sh" ] && bash "$here/setup.d/$set.sh"
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"

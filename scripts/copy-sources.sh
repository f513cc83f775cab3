#!/usr/bin/env bash
# Copies the checkout's tracked files, as the working tree has them, into
# DEST (made if missing), for a second build of the same sources in another
# folder. In a fresh clone those are the commit's files.
#   copy-sources.sh DEST
set -euo pipefail
dest=${1:?usage: copy-sources.sh DEST}
cd "$(dirname "$0")/.."
mkdir -p "$dest"
git ls-files -z | while IFS= read -r -d '' file; do
  if [ -e "$file" ] || [ -L "$file" ]; then printf '%s\0' "$file"; fi
done | tar --null -T - -cf - | tar -xf - -C "$dest"

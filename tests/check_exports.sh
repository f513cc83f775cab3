#!/usr/bin/env bash
# check_exports.sh LIBRARY NAME...: fails unless the shared library defines
# exactly the named dynamic symbols (whatever version node they belong to; the
# nodes themselves are not counted).
set -euo pipefail
lib=$1
shift
expected=$(printf '%s\n' "$@" | sort)
actual=$(nm -D --defined-only "$lib" | awk '$(NF-1) != "A" { sub(/@.*/, "", $NF); print $NF }' | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected dynamic symbols in $lib:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | tr '\n' ' ')"

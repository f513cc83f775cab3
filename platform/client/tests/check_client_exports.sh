#!/usr/bin/env bash
# Fails unless the Client library defines exactly its three C functions.
set -euo pipefail
lib=$1
expected=$'fetch_public_key\nfetch_user_permissions\nsign_binary'
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected dynamic symbols in $lib:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | tr '\n' ' ')"

#!/usr/bin/env bash
# Fails unless the layer's shared library defines exactly its two functions.
set -euo pipefail
expected=$'HSM_RSA_Sign_b64\nHSM_publicToPEM'
actual=$(nm -D --defined-only "$1" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected dynamic symbols in $1:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | tr '\n' ' ')"

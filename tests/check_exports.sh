#!/usr/bin/env bash
# Fails unless the shared library defines exactly the six exported functions.
set -euo pipefail
lib=$1
expected=$'createQUVSigningBlob\ncreateQUVSigningConfig\ncreateSigningHeader\nfetchPublicKey\nfetchUserPermissions\ngetSignatureDataToSign'
actual=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort)
if [ "$actual" != "$expected" ]; then
  echo "unexpected dynamic symbols in $lib:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "exports: $(echo "$actual" | tr '\n' ' ')"

#!/usr/bin/env bash
# run_example.sh WORK-DIR COMMAND...: runs one of the README's examples
# (COMMAND KEY.pem DATA SIGNATURE-OUT KEY-OUT) with a fresh key and checks
# with the openssl tool that the signature verifies, that the key written is
# the key file's PKCS#1 DER, and that the example printed its summary line.
set -euo pipefail
work=$1
shift
rm -rf "$work"
mkdir -p "$work"
cd "$work"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out key.pem 2>/dev/null
openssl pkey -in key.pem -pubout -out public.pem
openssl rsa -in key.pem -RSAPublicKey_out -outform DER -out expected-key.der 2>/dev/null
openssl rand -out data.bin 3000
"$@" key.pem data.bin data.sig key.der >stdout.txt
cat stdout.txt
grep -qx "signed 3000 bytes: 256-byte signature, 270-byte public key" stdout.txt
openssl dgst -sha256 -verify public.pem -signature data.sig data.bin
cmp key.der expected-key.der
# A key file that does not exist: a failure by the library's code name.
if "$@" missing.pem data.bin x.sig x.der 2>stderr.txt; then
  echo "the example succeeded without a key" >&2
  exit 1
fi
grep -q "SIGN_ERR_KEY_FILE (0x0001001A)" stderr.txt

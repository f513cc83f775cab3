#!/usr/bin/env bash
# Makes the files that the service's example configuration
# (service/systemd/service.json.example) names, for a service that runs it:
#   example-service-files.sh CONFIG-DIR [CLIENT-DIR]
# CONFIG-DIR gets a CA (ca.key, client-ca.pem: it signs both the service's and
# the clients' certificates), the service's certificate for localhost and
# 127.0.0.1 (server.pem, server.key) and the signing key signing-7-3.pem; the
# keys are 0600. With CLIENT-DIR, that folder gets what the example's client
# "build-server-1" uses: client-credentials.pem (its certificate and key),
# service-ca.pem (the CA that signed the service's certificate) and
# signing-7-3.pub.pem (the public half of the signing key).
set -euo pipefail
config=${1:?usage: example-service-files.sh CONFIG-DIR [CLIENT-DIR]}
client=${2:-}
mkdir -p "$config" ${client:+"$client"}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# certificate NAME SUBJECT EXTENSIONS: NAME.key and NAME.pem, signed by the CA.
certificate() {
  printf '%b' "$3" >"$scratch/$1.ext"
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$scratch/$1.key"
  openssl req -new -key "$scratch/$1.key" -subj "$2" -out "$scratch/$1.csr"
  openssl x509 -req -in "$scratch/$1.csr" -CA "$config/client-ca.pem" -CAkey "$config/ca.key" \
    -CAcreateserial -CAserial "$scratch/ca.srl" -days 30 -sha256 -extfile "$scratch/$1.ext" \
    -out "$scratch/$1.pem"
}

openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$config/ca.key"
openssl req -x509 -new -key "$config/ca.key" -subj "/CN=Signing CA" -days 30 -sha256 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -out "$config/client-ca.pem"
certificate server /CN=localhost \
  'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n'
mv "$scratch/server.key" "$scratch/server.pem" "$config/"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$config/signing-7-3.pem"
chmod 0600 "$config/ca.key" "$config/server.key" "$config/signing-7-3.pem"

[ -n "$client" ] || exit 0
certificate client /CN=build-server-1 \
  'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n'
(umask 077 && cat "$scratch/client.pem" "$scratch/client.key" >"$client/client-credentials.pem")
cp "$config/client-ca.pem" "$client/service-ca.pem"
openssl pkey -in "$config/signing-7-3.pem" -pubout -out "$client/signing-7-3.pub.pem"

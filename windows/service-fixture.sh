# Sourced by windows/run-host-test.sh: the reference signing service on a free
# loopback port, with certificates made for the run.
#   quv_service_start SERVICE-PROGRAM DIR SIGNING-KEY CLIENT-DIR
# makes a CA, a service certificate for localhost and a client certificate in
# DIR, serves SIGNING-KEY as SPID 7 / KeyID 3, starts the service (which stops
# by itself after a few minutes) and writes into CLIENT-DIR what a client needs:
# ca.pem, client.json, client.pem and service-settings.txt (the six mode-3
# parameters the host test reads). quv_service_stop ends it.
quv_service_pid=""

quv_service_start() {
  local program=$1 dir=$2 key=$3 client=$4 cn=quv-windows-host
  mkdir -p "$dir"
  (
    set -e
    cd "$dir"
    umask 077
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n' >server.ext
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=clientAuth\n' >client.ext
    openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ca.key
    openssl req -x509 -new -key ca.key -subj /CN=quv-windows-test-ca -days 1 -sha256 \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      -out ca.pem
    for name in server client; do
      openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$name.key"
      local subject=$cn
      [ "$name" = server ] && subject=quv-signing-service
      openssl req -new -key "$name.key" -subj "/CN=$subject" -out "$name.csr"
      openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
        -sha256 -extfile "$name.ext" -out "$name.pem"
    done
    cp "$key" signing-7-3.pem
    cat >service.json <<JSON
{
  "tls": {"certificate": "server.pem", "key": "server.key", "clientCa": "ca.pem"},
  "threads": 4,
  "auditLog": "audit.log",
  "keys": [{"spid": 7, "keyId": 3, "pemFile": "signing-7-3.pem", "publish": true}],
  "clients": [{"cn": "$cn", "keys": [{"spid": 7, "keyId": 3}]}]
}
JSON
  ) >"$dir/pki.log" 2>&1 || { echo "service fixture: cannot make certificates" >&2; return 1; }

  rm -f "$dir/port"
  "$program" --config "$dir/service.json" --listen 127.0.0.1:0 --port-file "$dir/port" \
    --max-lifetime 300 >"$dir/service.log" 2>&1 &
  quv_service_pid=$!
  local tries=0
  until [ -s "$dir/port" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$quv_service_pid" 2>/dev/null; then
      echo "service fixture: the service did not start:" >&2
      sed 's/^/  /' "$dir/service.log" >&2
      quv_service_stop
      return 1
    fi
    sleep 0.1
  done
  local port
  port=$(tr -dc 0-9 <"$dir/port")
  cp "$dir/ca.pem" "$client/ca.pem"
  cat "$dir/client.pem" "$dir/client.key" >"$client/client.pem"
  # By name: the Windows build of the layer matches the service's certificate
  # by DNS name only (its HTTPS library does not compare IP-address names there).
  printf '{"service": "https://localhost:%s", "caFile": "ca.pem", "connectTimeoutMs": 5000, "timeoutMs": 20000}\n' \
    "$port" >"$client/client.json"
  printf '%s\n' 0x01:23:45:67:89:ab:cd:ef:01:23:45:67 7 3 client.json client.pem NOTSET \
    >"$client/service-settings.txt"
}

quv_service_stop() {
  if [ -n "$quv_service_pid" ]; then
    kill "$quv_service_pid" 2>/dev/null || true
    wait "$quv_service_pid" 2>/dev/null || true
    quv_service_pid=""
  fi
}

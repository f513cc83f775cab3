# Sourced by windows/run-host-test.sh: the reference signing service on a free
# loopback port, with certificates made for the run.
#   quv_service_start SERVICE-PROGRAM DIR SIGNING-KEY CLIENT-DIR
# makes a CA, a service certificate for localhost and a client certificate in
# DIR, serves SIGNING-KEY as SPID 7 / KeyID 3, starts the service (which stops
# by itself after a few minutes) and writes into CLIENT-DIR what a client needs:
# ca.pem, client.json, client.pem and service-settings.txt (the six mode-3
# parameters the host test reads). quv_service_stop ends it.
#   quv_name_services_start SERVICE-PROGRAM DIR CLIENT-DIR
# (after quv_service_start with the same DIR and CLIENT-DIR) starts one more
# service for each certificate of the name-check table below, with the same
# CA, key and clients, and writes CLIENT-DIR/name-cases.txt: one line per case,
# "NAME accepted|refused CLIENT-CONFIG", the client configuration naming the
# case's host and its service's port. quv_service_stop ends them too.
#   quv_name_services_check DIR
# (after the clients ran, before quv_service_stop) tells whether each of those
# services is still running and its audit log holds requests exactly when its
# certificate was to be accepted: a refused certificate got no request, and not
# for want of a service to talk to.
quv_service_pid=""
quv_name_service_pids=()

# The service's name as the Client layer checks it (platform/client/README.md),
# each case accepted or refused as in the Linux table of
# platform/client/tests/client_test.cpp:
#   case                      expected  host       CN         subjectAltName (- for none)
quv_name_cases=(
  "address-in-address-san     accepted  127.0.0.1  quv-svc    IP:127.0.0.1"
  "san-for-another-host       refused   localhost  localhost  DNS:other.example"
  "ipv6-san-for-ipv4-address  refused   127.0.0.1  quv-svc    IP:::ffff:127.0.0.1"
  "address-in-dns-san         refused   127.0.0.1  quv-svc    DNS:127.0.0.1"
  "name-in-cn-only            accepted  localhost  localhost  -"
  "address-in-cn-only         refused   127.0.0.1  127.0.0.1  -"
)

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
  # By name (the certificate names both); addresses are in the name-check table.
  printf '{"service": "https://localhost:%s", "caFile": "ca.pem", "connectTimeoutMs": 5000, "timeoutMs": 20000}\n' \
    "$port" >"$client/client.json"
  printf '%s\n' 0x01:23:45:67:89:ab:cd:ef:01:23:45:67 7 3 client.json client.pem NOTSET \
    >"$client/service-settings.txt"
}

# quv_wait_port PID PORT-FILE LOG: waits until the service wrote its port.
quv_wait_port() {
  local pid=$1 file=$2 log=$3 tries=0
  until [ -s "$file" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 100 ] || ! kill -0 "$pid" 2>/dev/null; then
      echo "service fixture: the service did not start:" >&2
      sed 's/^/  /' "$log" >&2
      return 1
    fi
    sleep 0.1
  done
}

quv_name_services_start() {
  local program=$1 dir=$2 client=$3 entry name expected host cn san
  : >"$client/name-cases.txt"
  (
    set -e
    cd "$dir"
    umask 077
    for entry in "${quv_name_cases[@]}"; do
      read -r name expected host cn san <<<"$entry"
      printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n' \
        >"name-$name.ext"
      [ "$san" = - ] || printf 'subjectAltName=%s\n' "$san" >>"name-$name.ext"
      openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "name-$name.key"
      openssl req -new -key "name-$name.key" -subj "/CN=$cn" -out "name-$name.csr"
      openssl x509 -req -in "name-$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 \
        -sha256 -extfile "name-$name.ext" -out "name-$name.pem"
      sed -e "s/\"server\.pem\"/\"name-$name.pem\"/" -e "s/\"server\.key\"/\"name-$name.key\"/" \
        -e "s/\"audit\.log\"/\"audit-$name.log\"/" service.json >"service-$name.json"
    done
  ) >>"$dir/pki.log" 2>&1 || { echo "service fixture: cannot make the name-check certificates" >&2; return 1; }
  for entry in "${quv_name_cases[@]}"; do
    read -r name expected host cn san <<<"$entry"
    rm -f "$dir/port-$name"
    "$program" --config "$dir/service-$name.json" --listen 127.0.0.1:0 --port-file "$dir/port-$name" \
      --max-lifetime 300 >"$dir/service-$name.log" 2>&1 &
    quv_name_service_pids+=($!)
  done
  local i=0
  for entry in "${quv_name_cases[@]}"; do
    read -r name expected host cn san <<<"$entry"
    quv_wait_port "${quv_name_service_pids[$i]}" "$dir/port-$name" "$dir/service-$name.log" \
      || { quv_service_stop; return 1; }
    printf '{"service": "https://%s:%s", "caFile": "ca.pem", "connectTimeoutMs": 5000, "timeoutMs": 20000}\n' \
      "$host" "$(tr -dc 0-9 <"$dir/port-$name")" >"$client/client-$name.json"
    printf '%s %s client-%s.json\n' "$name" "$expected" "$name" >>"$client/name-cases.txt"
    i=$((i + 1))
  done
}

quv_name_services_check() {
  local dir=$1 entry name expected host cn san i=0 lines bad=0
  for entry in "${quv_name_cases[@]}"; do
    read -r name expected host cn san <<<"$entry"
    if ! kill -0 "${quv_name_service_pids[$i]}" 2>/dev/null; then
      echo "service fixture: the service for $name stopped early" >&2
      bad=1
    fi
    lines=$(grep -c . "$dir/audit-$name.log" 2>/dev/null || true)
    if [ "$expected" = accepted ] && [ "${lines:-0}" -eq 0 ]; then
      echo "service fixture: $name was to be accepted, but its service got no request" >&2
      bad=1
    elif [ "$expected" = refused ] && [ "${lines:-0}" -ne 0 ]; then
      echo "service fixture: $name was to be refused, but its service got a request" >&2
      bad=1
    fi
    i=$((i + 1))
  done
  return "$bad"
}

quv_service_stop() {
  local pid
  for pid in $quv_service_pid "${quv_name_service_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  quv_service_pid=""
  quv_name_service_pids=()
}

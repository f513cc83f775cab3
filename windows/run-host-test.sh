#!/usr/bin/env bash
# Runs the host test program against the Windows DLL under Wine and against
# the Linux shared library, with the same generated key and inputs, and
# requires byte-identical results:
#   run-host-test.sh --dist DIR --linux-host PROGRAM --linux-library SO --work DIR
#                    [--linux-cli PROGRAM] [--linux-service PROGRAM]
# --dist holds quv_host_test.exe, quv_mobile_signing0.dll and the DLLs they
# need (and, when there, quv_consumer.exe, a host linked through the import
# library, whose outputs must equal the Linux host's); under 64-bit Wine when
# QUV_WINE_ARCH=win64 (windows/wine-env.sh); --linux-host is the host program's Linux build, --linux-library the .so
# it loads. The outputs are also checked with the openssl tool: the signatures
# verify and the public key is the key file's.
# --linux-cli (with quv-sign.exe in --dist): the command-line tool runs the same
# commands on both sides. --linux-service: the reference signing service runs
# on loopback and both sides also run mode 3 against it (with Client.dll), and
# the Client layer's check of the service's name against a small table of
# service certificates, one service each (windows/service-fixture.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
usage() { sed -n 5,6p "$0" | sed 's/^# *//' >&2; exit 2; }
dist="" linux_host="" linux_library="" work="" linux_cli="" linux_service=""
while [ $# -gt 0 ]; do
  case $1 in
    --dist) dist=$(cd "$2" && pwd) ;;
    --linux-host) linux_host=$(realpath "$2") ;;
    --linux-library) linux_library=$(realpath "$2") ;;
    --work) work=$2 ;;
    --linux-cli) linux_cli=$(realpath "$2") ;;
    --linux-service) linux_service=$(realpath "$2") ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$dist" ] && [ -n "$linux_host" ] && [ -n "$linux_library" ] && [ -n "$work" ] || usage
failed=0
fail() { echo "host test: FAILED $*" >&2; failed=1; }
quv_host_label="host test"

. "$here/host-run.sh"
. "$here/wine-env.sh"
. "$here/service-fixture.sh"
rm -rf "$work"
mkdir -p "$work/inputs"
work=$(cd "$work" && pwd)
quv_host_inputs "$work/inputs"
trap 'quv_service_stop; quv_wine_stop' EXIT

host_args=()
service=0
if [ -n "$linux_service" ] && [ -f "$dist/Client.dll" ]; then
  # The service signs with the same key as mode 1, so mode 3 must give the
  # same signature and public key.
  quv_service_start "$linux_service" "$work/service" "$work/inputs/signing-key-rsa2048.pem" \
    "$work/inputs"
  quv_name_services_start "$linux_service" "$work/service" "$work/inputs"
  host_args=(service-settings.txt name-cases.txt)
  service=1
  echo "host test: signing service on $(cat "$work/inputs/client.json" | sed -n 's/.*"service": "\([^"]*\)".*/\1/p')"
fi

echo "host test: Linux build"
quv_host_run "$work/inputs" "$work/linux" "$linux_host" "$linux_library" "${host_args[@]}"

echo "host test: Windows build under Wine"
quv_wine_prefix
# The library is found by name next to the program, as a host ships it.
quv_host_run "$work/inputs" "$work/windows" "$quv_wine" "$dist/quv_host_test.exe" \
  quv_mobile_signing0.dll "${host_args[@]}"

# The command-line tool: the same commands, each one's exit status, standard
# output and standard error, and the files they write.
cli_commands=(
  "header --prefix header-fields.bin --payload payload.bin -o cli-image.bin --key signing-key-rsa2048.pem"
  "sign data.bin -o cli-data.sig --key signing-key-encrypted.pem --passphrase-file passphrase.txt"
  "sign data.bin -o cli-data.sig --key signing-key-rsa2048.pem"
  "pubkey -o cli-public-key.der --key signing-key-rsa2048.pem"
  "pubkey --pem -o cli-public-key.pem --key signing-key-rsa2048.pem"
  "verify cli-image.bin --pubkey cli-public-key.pem"
  "inspect cli-image.bin --json"
  "sign data.bin -o cli-unused.sig --key no-such-key.pem"
  "sign data.bin -o cli-unused.sig --key signing-key-encrypted.pem"
)
cli_files=(cli-image.bin cli-data.sig cli-public-key.der cli-public-key.pem)
if [ "$service" = 1 ]; then
  service_key="--service-hexid 0123456789abcdef01234567 --spid 7 --keyid 3 --client-config client.json --client-cert client.pem"
  cli_commands+=(
    "sign data.bin -o cli-service.sig $service_key"
    "pubkey -o cli-service-key.der $service_key"
    "permissions $service_key"
    "sign data.bin -o cli-unused.sig ${service_key/--keyid 3/--keyid 4}"
  )
  cli_files+=(cli-service.sig cli-service-key.der)
fi
run_cli() {  # run_cli DIR PROGRAM...
  local dir=$1; shift
  mkdir -p "$dir"
  cp "$work"/inputs/* "$dir/"
  local i=0 rc
  for command in "${cli_commands[@]}"; do
    rc=0
    # shellcheck disable=SC2086 # the commands are word lists
    (cd "$dir" && timeout -k 10 120 "$@" $command >"cli-$i.stdout" 2>"cli-$i.stderr") || rc=$?
    echo "$rc" >"$dir/cli-$i.status"
    i=$((i + 1))
  done
}
if [ -n "$linux_cli" ] && [ -f "$dist/quv-sign.exe" ]; then
  echo "host test: quv-sign, Linux and Windows"
  run_cli "$work/cli-linux" "$linux_cli"
  run_cli "$work/cli-windows" "$quv_wine" "$dist/quv-sign.exe"
fi
# A host linked through the import library (quv_consumer.exe, beside the
# others in --dist): mode 1 with the same key and inputs.
consumer=0
if [ -f "$dist/quv_consumer.exe" ]; then
  echo "host test: quv_consumer.exe (linked through the import library)"
  consumer=1
  quv_host_run "$work/inputs" "$work/consumer" "$quv_wine" "$dist/quv_consumer.exe" signing-key-rsa2048.pem \
    header-fields.bin payload.bin data.bin out
fi
quv_wine_stop
name_services_ok=1
if [ "$service" = 1 ]; then
  quv_name_services_check "$work/service" || name_services_ok=0
fi
quv_service_stop

for side in linux windows; do
  [ "$(cat "$work/$side/status")" = 0 ] || fail "the $side run exited with $(cat "$work/$side/status")"
done
host_files=(out/transcript.txt out/image.bin out/signature.bin out/public-key.der)
[ "$service" = 1 ] && host_files+=(out/service-signature.bin out/service-public-key.der)
quv_host_compare "$work/linux" "$work/windows" "${host_files[@]}"
if [ "$consumer" = 1 ]; then
  if [ "$(cat "$work/consumer/status")" != 0 ]; then
    fail "quv_consumer.exe exited with $(cat "$work/consumer/status")"
  else
    for pair in image.bin:image.bin data.sig:signature.bin public-key.der:public-key.der; do
      cmp -s "$work/consumer/out/${pair%%:*}" "$work/linux/out/${pair#*:}" \
        || fail "quv_consumer.exe's ${pair%%:*} differs from the Linux host's ${pair#*:}"
    done
    echo "host test: quv_consumer.exe: image, signature and public key identical to Linux"
  fi
fi
# The library's diagnostics on standard output: Windows' text mode ends lines
# with CR LF, otherwise the same bytes.
if cmp <(tr -d '\r' <"$work/windows/stdout.txt") "$work/linux/stdout.txt"; then
  echo "host test: diagnostics on standard output identical ($(wc -l <"$work/linux/stdout.txt") lines)"
else
  fail "standard output differs between Linux and Windows"
fi
if [ "$service" = 1 ]; then
  # The service holds the mode-1 key: the same deterministic signature.
  cmp -s "$work/windows/out/service-signature.bin" "$work/windows/out/signature.bin" \
    || fail "the mode-3 signature differs from the mode-1 signature of the same key"
  cmp -s "$work/windows/out/service-public-key.der" "$work/windows/out/public-key.der" \
    || fail "the mode-3 public key differs from the mode-1 key"
  grep -q "^mode3.permissions.text: {\"client\":\"quv-windows-host\"" "$work/windows/out/transcript.txt" \
    || fail "the permissions text is not the service's answer for this client"
  # Every name-check case ran (the host test checked each one's result).
  names=$(grep -c '^names\.[a-z0-9-]*: ' "$work/windows/out/transcript.txt" || true)
  if [ "$name_services_ok" = 0 ]; then
    fail "the name-check services did not see the requests they should"
  elif [ "$names" = "${#quv_name_cases[@]}" ]; then
    echo "host test: the service's name checked against $names certificates, as on Linux"
  else
    fail "the name check ran $names of ${#quv_name_cases[@]} certificates"
  fi
fi

if [ -d "$work/cli-windows" ]; then
  i=0
  cli_differ=0
  for command in "${cli_commands[@]}"; do
    for part in status stdout stderr; do
      if ! cmp -s <(tr -d '\r' <"$work/cli-windows/cli-$i.$part") "$work/cli-linux/cli-$i.$part"; then
        cli_differ=$((cli_differ + 1))
        fail "quv-sign $command: $part differs between Linux and Windows"
        diff <(tr -d '\r' <"$work/cli-windows/cli-$i.$part") "$work/cli-linux/cli-$i.$part" \
          | head -n 10 | sed 's/^/  /' >&2 || true
      fi
    done
    i=$((i + 1))
  done
  for file in "${cli_files[@]}"; do
    if [ ! -s "$work/cli-linux/$file" ]; then
      fail "quv-sign wrote no $file on Linux"
    elif ! cmp "$work/cli-linux/$file" "$work/cli-windows/$file"; then
      fail "quv-sign's $file differs between Linux and Windows"
    fi
  done
  # The tool's header is the library's header.
  cmp -s "$work/cli-windows/cli-image.bin" "$work/windows/out/image.bin" \
    || fail "quv-sign header and the host's image differ"
  [ "$(cat "$work/cli-linux/cli-5.status")" = 0 ] || fail "quv-sign verify did not pass"
  [ "$cli_differ" -eq 0 ] && echo "host test: quv-sign: ${#cli_commands[@]} commands alike on Linux and Windows"
fi

# Independent checks of the Windows outputs with the openssl tool.
quv_host_openssl_checks "$work/windows" key:out/public-key.der signature:out/signature.bin \
  image:out/image.bin
[ "$failed" -eq 0 ] && echo "host test: all checks passed"
exit "$failed"

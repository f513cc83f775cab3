#!/usr/bin/env bash
# Runs the host test program against the Windows DLL under Wine and against
# the Linux shared library, with the same generated key and inputs, and
# requires byte-identical results:
#   run-host-test.sh DIST LINUX-HOST LINUX-LIBRARY WORKDIR [LINUX-QUV-SIGN]
# DIST holds quv_host_test.exe, quv_mobile_signing0.dll and the DLLs it needs;
# LINUX-HOST is the host program's Linux build, LINUX-LIBRARY the .so it loads.
# The outputs are also checked with the openssl tool: the signatures verify
# and the public key is the key file's. With LINUX-QUV-SIGN, and quv-sign.exe
# in DIST, the command-line tool runs the same commands on both sides too.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dist=$(cd "${1:?usage: run-host-test.sh DIST LINUX-HOST LINUX-LIBRARY WORKDIR}" && pwd)
linux_host=$(realpath "${2:?}")
linux_library=$(realpath "${3:?}")
work=${4:?}
linux_cli=${5:+$(realpath "$5")}
failed=0
fail() { echo "host test: FAILED $*" >&2; failed=1; }

rm -rf "$work"
mkdir -p "$work/inputs"
work=$(cd "$work" && pwd)
(
  cd "$work/inputs"
  umask 077
  # A fresh key and pass phrase for every run; nothing secret is kept.
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out signing-key-rsa2048.pem 2>/dev/null
  openssl rand -hex 16 >passphrase.txt
  openssl pkey -in signing-key-rsa2048.pem -aes-256-cbc -passout file:passphrase.txt \
    -out signing-key-encrypted.pem
  openssl rand -out header-fields.bin 128
  openssl rand -out payload.bin 1021
  openssl rand -out data.bin 4096
)

run_in() {  # run_in DIR COMMAND...: a copy of the inputs, out/, stdout and status
  local dir=$1; shift
  mkdir -p "$dir/out"
  cp "$work"/inputs/* "$dir/"
  local rc=0
  # Bounded: a hang fails the run instead of the whole test command.
  (cd "$dir" && timeout -k 10 "${QUV_HOST_TEST_TIMEOUT:-180}" "$@" >stdout.txt 2>stderr.txt) || rc=$?
  echo "$rc" >"$dir/status"
  sed 's/^/  /' "$dir/stderr.txt" >&2
}

echo "host test: Linux build"
run_in "$work/linux" "$linux_host" "$linux_library"

echo "host test: Windows build under Wine"
. "$here/wine-env.sh"
trap quv_wine_stop EXIT
quv_wine_prefix
# The library is found by name next to the program, as a host ships it.
run_in "$work/windows" wine "$dist/quv_host_test.exe" quv_mobile_signing0.dll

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
  run_cli "$work/cli-windows" wine "$dist/quv-sign.exe"
fi
quv_wine_stop

for side in linux windows; do
  [ "$(cat "$work/$side/status")" = 0 ] || fail "the $side run exited with $(cat "$work/$side/status")"
done
for file in transcript.txt image.bin signature.bin public-key.der; do
  if [ ! -s "$work/linux/out/$file" ]; then
    fail "no $file from the Linux run"
  elif cmp "$work/linux/out/$file" "$work/windows/out/$file"; then
    echo "host test: out/$file identical ($(stat -c %s "$work/linux/out/$file") bytes)"
  else
    fail "out/$file differs between Linux and Windows"
  fi
done
# The library's diagnostics on standard output: Windows' text mode ends lines
# with CR LF, otherwise the same bytes.
if cmp <(tr -d '\r' <"$work/windows/stdout.txt") "$work/linux/stdout.txt"; then
  echo "host test: diagnostics on standard output identical ($(wc -l <"$work/linux/stdout.txt") lines)"
else
  fail "standard output differs between Linux and Windows"
fi

if [ -d "$work/cli-windows" ]; then
  i=0
  for command in "${cli_commands[@]}"; do
    for part in status stdout stderr; do
      if ! cmp -s <(tr -d '\r' <"$work/cli-windows/cli-$i.$part") "$work/cli-linux/cli-$i.$part"; then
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
  echo "host test: quv-sign: ${#cli_commands[@]} commands alike on Linux and Windows"
fi

# Independent checks of the Windows outputs with the openssl tool.
(
  cd "$work/windows"
  openssl rsa -in signing-key-rsa2048.pem -RSAPublicKey_out -outform DER -out expected-key.der 2>/dev/null
  cmp -s out/public-key.der expected-key.der || exit 11
  openssl rsa -RSAPublicKey_in -inform DER -in out/public-key.der -pubout -out public.pem 2>/dev/null
  openssl dgst -sha256 -verify public.pem -signature out/signature.bin data.bin >/dev/null || exit 12
  # The header's signature (bytes 388..643) covers bytes 0..127 and the payload.
  head -c 128 out/image.bin >signed.bin
  tail -c +645 out/image.bin >>signed.bin
  dd if=out/image.bin of=header-signature.bin bs=1 skip=388 count=256 status=none
  cmp -s payload.bin <(tail -c +645 out/image.bin) || exit 13
  openssl dgst -sha256 -verify public.pem -signature header-signature.bin signed.bin >/dev/null || exit 14
) || case $? in
  11) fail "fetchPublicKey's key is not the key file's public key" ;;
  12) fail "the raw signature does not verify" ;;
  13) fail "the image does not end with the payload" ;;
  14) fail "the header signature does not verify" ;;
  *) fail "the openssl checks could not run" ;;
esac
[ "$failed" -eq 0 ] && echo "host test: all checks passed"
exit "$failed"

#!/usr/bin/env bash
# The C interface on Windows: ships quv_signing_c.dll with its headers, import
# library and .def into the dist folder, checks its export table, builds the C
# host (windows/c_host) and the README's C example with the MinGW C compiler
# (no C++ runtime in them) and natively, runs both sides with the same inputs
# (mode 1, and mode 3 against the reference service on loopback) and requires
# byte-identical outputs, checked with the openssl tool too:
#   run-c-host-test.sh --mingw-build DIR --dist DIR --linux-build DIR --work DIR
# --mingw-build is the cross build (with bindings/c), --dist what a Windows
# host ships (the library DLL and the runtime DLLs already in it),
# --linux-build the native build to compare with.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
usage() { sed -n 8,8p "$0" | sed 's/^# *//' >&2; exit 2; }
mingw="" dist="" linux_build="" work=""
while [ $# -gt 0 ]; do
  case $1 in
    --mingw-build) mingw=$(cd "$2" && pwd) ;;
    --dist) dist=$(cd "$2" && pwd) ;;
    --linux-build) linux_build=$(cd "$2" && pwd) ;;
    --work) work=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$mingw" ] && [ -n "$dist" ] && [ -n "$linux_build" ] && [ -n "$work" ] || usage
jobs=${QUV_JOBS:-$(nproc)}
triple=i686-w64-mingw32
failed=0
fail() { echo "c host test: FAILED $*" >&2; failed=1; }
quv_host_label="c host test"
. "$here/host-run.sh"

echo "c host test: the C interface in $dist"
c_dir="$mingw/bindings/c"
for file in quv_signing_c.dll libquv_signing_c.dll.a quv_signing_c.def; do
  cp "$c_dir/$file" "$dist/"
done
cp "$mingw/include/quv_mobile_signing_version.h" "$dist/"
cp "$root/include/quv_signing_c.h" "$root/include/quv_signing_result_codes.h" "$dist/"

# The functions the header declares are the DLL's whole export table and the
# .def's whole list.
declared=$(sed -n 's/.*QUV_C_CALL \(quv_[a-z0-9_]*\)(.*/\1/p' "$root/include/quv_signing_c.h" | LC_ALL=C sort)
exported=$("$triple-objdump" -p "$dist/quv_signing_c.dll" | awk '
  /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
  on && NF == 0 { on = 0 }
  on { print $NF }' | LC_ALL=C sort)
defined=$(awk '$1 ~ /^quv_/ { print $1 }' "$dist/quv_signing_c.def" | LC_ALL=C sort)
[ "$exported" = "$declared" ] || fail "quv_signing_c.dll exports: $(echo $exported)"
[ "$defined" = "$declared" ] || fail "quv_signing_c.def lists: $(echo $defined)"
[ "$failed" = 0 ] && echo "c host test: quv_signing_c.dll and its .def: exactly the $(echo "$declared" | wc -l) functions of the header"

echo "c host test: the C host for Windows (MinGW C compiler) and Linux"
# Configured afresh each run: the compiler is given on the command line.
rm -rf "$mingw/c-host-windows" "$mingw/c-host-linux"
cmake -S "$here/c_host" -B "$mingw/c-host-windows" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/mingw-i686.cmake" -DCMAKE_C_COMPILER="$triple-gcc" \
  -DQUV_C_INCLUDE_DIR="$dist" -DQUV_C_LIBRARY="$dist/libquv_signing_c.dll.a" >/dev/null
cmake --build "$mingw/c-host-windows" -j "$jobs"
cp "$mingw/c-host-windows/quv_c_host.exe" "$mingw/c-host-windows/quv_c_example.exe" "$dist/"
for program in quv_c_host.exe quv_c_example.exe; do
  imports=$("$triple-objdump" -p "$dist/$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  grep -qx quv_signing_c.dll <<<"$imports" || fail "$program does not import quv_signing_c.dll"
  for runtime in libstdc++-6.dll libgcc_s_dw2-1.dll quv_mobile_signing0.dll; do
    if grep -qx "$runtime" <<<"$imports"; then fail "$program imports $runtime"; fi
  done
done

# Linux: the host against an install of the native build, built whole first:
# an install takes every file of the tree (the packages' changelogs, the
# manual pages), not only the libraries.
cmake --build "$linux_build" -j "$jobs"
rm -rf "$work"
mkdir -p "$work/inputs"
work=$(cd "$work" && pwd)
cmake --install "$linux_build" --prefix "$work/linux-prefix" >/dev/null
linux_library=$(find "$work/linux-prefix" -name libquv_signing_c.so -print -quit)
cmake -S "$here/c_host" -B "$mingw/c-host-linux" -G Ninja \
  -DQUV_C_INCLUDE_DIR="$work/linux-prefix/include" -DQUV_C_LIBRARY="$linux_library" >/dev/null
cmake --build "$mingw/c-host-linux" -j "$jobs"

quv_host_inputs "$work/inputs"

. "$here/wine-env.sh"
. "$here/service-fixture.sh"
trap 'quv_service_stop; quv_wine_stop' EXIT
# The service signs with the mode-1 key: mode 3 gives the same outputs.
quv_service_start "$linux_build/service/quv-signing-service" "$work/service" \
  "$work/inputs/signing-key-rsa2048.pem" "$work/inputs"

example_args=(signing-key-rsa2048.pem data.bin out/example.sig out/example-key.der)

echo "c host test: Linux"
quv_host_run "$work/inputs" "$work/linux" "$mingw/c-host-linux/quv_c_host" service-settings.txt
quv_host_run "$work/inputs" "$work/linux-example" "$mingw/c-host-linux/quv_c_example" "${example_args[@]}"
echo "c host test: Windows under Wine"
quv_wine_prefix
quv_host_run "$work/inputs" "$work/windows" wine "$dist/quv_c_host.exe" service-settings.txt
quv_host_run "$work/inputs" "$work/windows-example" wine "$dist/quv_c_example.exe" "${example_args[@]}"
quv_wine_stop
quv_service_stop

for side in linux windows linux-example windows-example; do
  [ "$(cat "$work/$side/status")" = 0 ] || fail "the $side run exited with $(cat "$work/$side/status")"
done
quv_host_compare "$work/linux" "$work/windows" out/transcript.txt out/image.bin out/signature.bin \
  out/public-key.der out/signature-encrypted.bin out/service-signature.bin \
  out/service-public-key.der out/service-image.bin
quv_host_compare "$work/linux-example" "$work/windows-example" out/example.sig out/example-key.der
cmp -s <(tr -d '\r' <"$work/windows-example/stdout.txt") "$work/linux-example/stdout.txt" \
  || fail "the example's output differs between Linux and Windows"
# The library's diagnostics (mode 3's "[ERROR]..." lines, if any): the same
# bytes but for Windows' CR LF.
cmp -s <(tr -d '\r' <"$work/windows/stdout.txt") "$work/linux/stdout.txt" \
  || fail "standard output differs between Linux and Windows"

quv_host_openssl_checks "$work/windows" key:out/public-key.der key:out/service-public-key.der \
  key:../windows-example/out/example-key.der signature:out/signature.bin \
  signature:out/signature-encrypted.bin signature:out/service-signature.bin \
  signature:../windows-example/out/example.sig image:out/image.bin image:out/service-image.bin
grep -q '^mode3.permissions.text: {"client":"quv-windows-host"' "$work/windows/out/transcript.txt" \
  || fail "the permissions text is not the service's answer for this client"
# The library's cause reached the C interface's last error detail.
grep -qx 'mode1.encrypted_without_passphrase.sign.detail: getSignatureDataToSign: SIGN_ERR_SIGNING (0x0001000B): signing-key-encrypted.pem is encrypted and no pass phrase was given' \
  "$work/windows/out/transcript.txt" || fail "the last error detail does not carry the library's cause"
[ "$failed" -eq 0 ] && echo "c host test: all checks passed"
exit "$failed"

#!/usr/bin/env bash
# Checks the Windows build's binaries as a host sees them:
#   check-binaries.sh DIST
# - quv_mobile_signing0.dll exports exactly the six boundary functions (the two
#   factories under their __stdcall names) and nothing else;
# - it carries the version resource 0.4.3.0 / quv_mobile_signing;
# - it and the host test program import the same shared C++ runtime
#   (libstdc++-6.dll, libgcc_s_dw2-1.dll), and the host does not link to the
#   library (it loads it at run time).
set -euo pipefail
dist=${1:?usage: check-binaries.sh DIST}
triple=i686-w64-mingw32
dll="$dist/quv_mobile_signing0.dll"
failed=0
fail() { echo "check-binaries: FAILED $*" >&2; failed=1; }

exports() {  # the names of a PE file's export name table, one a line
  "$triple-objdump" -p "$1" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
    on && NF == 0 { on = 0 }
    on { print $NF }' | LC_ALL=C sort
}
imports() {
  "$triple-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | LC_ALL=C sort -u
}

expected=$(printf '%s\n' createQUVSigningBlob@0 createQUVSigningConfig@0 createSigningHeader \
  fetchPublicKey fetchUserPermissions getSignatureDataToSign | LC_ALL=C sort)
actual=$(exports "$dll")
if [ "$actual" != "$expected" ]; then
  fail "export table of $dll:"
  diff <(echo "$expected") <(echo "$actual") | sed 's/^/  /' >&2 || true
else
  echo "check-binaries: $dll exports exactly: $(echo $actual)"
fi

# Our two layers export exactly their C functions.
check_layer() {  # check_layer DLL FUNCTION...
  local file="$dist/$1"; shift
  [ -f "$file" ] || return 0
  local want
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  if [ "$(exports "$file")" != "$want" ]; then
    fail "export table of $file: $(exports "$file" | tr '\n' ' ')"
  else
    echo "check-binaries: $file exports exactly: $*"
  fi
}
check_layer hsmlib2.dll HSM_RSA_Sign_b64 HSM_publicToPEM
check_layer Client.dll sign_binary fetch_public_key fetch_user_permissions

version=$("$triple-windres" -J coff -O rc -i "$dll" 2>/dev/null || true)
for want in 'FILEVERSION 0, 4, 3, 0' 'PRODUCTVERSION 0, 4, 3, 0' \
            'VALUE "FileVersion", "0.4.3.0"' 'VALUE "ProductVersion", "0.4.3.0"' \
            'VALUE "ProductName", "quv_mobile_signing"'; do
  grep -qF "$want" <<<"$version" || fail "version resource of $dll lacks: $want"
done

for module in "$dll" "$dist/quv_host_test.exe"; do
  deps=$(imports "$module")
  for runtime in libstdc++-6.dll libgcc_s_dw2-1.dll msvcrt.dll; do
    grep -qx "$runtime" <<<"$deps" || fail "$(basename "$module") does not import $runtime"
  done
  for runtime in ucrtbase.dll; do
    if grep -qx "$runtime" <<<"$deps"; then fail "$(basename "$module") imports $runtime"; fi
  done
done
if imports "$dist/quv_host_test.exe" | grep -qx quv_mobile_signing0.dll; then
  fail "quv_host_test.exe links to the library instead of loading it"
fi

# Every DLL a module imports that is not part of Windows is shipped beside it.
for module in "$dist"/*.dll "$dist"/*.exe; do
  for dep in $(imports "$module"); do
    case "$dep" in
      kernel32.dll|user32.dll|advapi32.dll|ws2_32.dll|msvcrt.dll|crypt32.dll|bcrypt.dll|gdi32.dll|\
      ole32.dll|shell32.dll|iphlpapi.dll|secur32.dll|ntdll.dll|version.dll|rpcrt4.dll|dnsapi.dll|\
      api-ms-win-*) ;;
      *) ls "$dist" | tr 'A-Z' 'a-z' | grep -qx "$dep" \
           || fail "$(basename "$module") imports $dep, which is not in $dist" ;;
    esac
  done
done
[ "$failed" -eq 0 ] && echo "check-binaries: all checks passed"
exit "$failed"

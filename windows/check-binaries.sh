#!/usr/bin/env bash
# Checks a Windows package (the unpacked zip of windows/make-dist.sh) as a host
# author sees it:
#   check-binaries.sh PACKAGE-DIR [HOST-PROGRAM...]
# - bin/quv_mobile_signing0.dll exports exactly the six boundary functions and
#   nothing else: on x86 the two factories under their __stdcall names
#   (createQUVSigningBlob@0, createQUVSigningConfig@0); on x64, where nothing
#   is decorated, under their plain names. lib/quv_mobile_signing0.def lists
#   the same six, and the layers export exactly their C functions;
# - the library carries the version resource of the zip's version header
#   (MAJOR.MINOR.PATCH.0) / quv_mobile_signing;
# - the C interface and quv-sign.exe carry the library's core: they import our
#   two layers and not quv_mobile_signing0.dll;
# - the library and every host program import the same shared C++ runtime
#   (libstdc++-6.dll and libgcc_s_dw2-1.dll on x86, libgcc_s_seh-1.dll on x64);
#   quv_host_test.exe loads the library at run time, quv_consumer.exe links it
#   through the import library;
# - every module in bin/ is stripped, ours name their symbols in debug/
#   (.gnu_debuglink), and ours carry no link time stamp;
# - every DLL a module imports that is not part of Windows is in bin/.
set -euo pipefail
package=${1:?usage: check-binaries.sh PACKAGE-DIR [HOST-PROGRAM...]}
shift
hosts=("$@")
bin="$package/bin"
dll="$bin/quv_mobile_signing0.dll"
failed=0
fail() { echo "check-binaries: FAILED $*" >&2; failed=1; }

case $(x86_64-w64-mingw32-objdump -f "$dll" | sed -n 's/.*file format //p') in
  pei-i386) triple=i686-w64-mingw32 factory_suffix=@0 gcc_runtime=libgcc_s_dw2-1.dll ;;
  pei-x86-64) triple=x86_64-w64-mingw32 factory_suffix="" gcc_runtime=libgcc_s_seh-1.dll ;;
  *) echo "check-binaries: $dll is not a Windows DLL" >&2; exit 2 ;;
esac
echo "check-binaries: $package ($triple)"

exports() {  # the names of a PE file's export name table, one a line
  "$triple-objdump" -p "$1" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { on = 1; next }
    on && NF == 0 { on = 0 }
    on { print $NF }' | LC_ALL=C sort
}
imports() {
  "$triple-objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | LC_ALL=C sort -u
}

expected=$(printf '%s\n' "createQUVSigningBlob$factory_suffix" "createQUVSigningConfig$factory_suffix" \
  createSigningHeader fetchPublicKey fetchUserPermissions getSignatureDataToSign | LC_ALL=C sort)
actual=$(exports "$dll")
if [ "$actual" != "$expected" ]; then
  fail "export table of $dll:"
  diff <(echo "$expected") <(echo "$actual") | sed 's/^/  /' >&2 || true
else
  echo "check-binaries: quv_mobile_signing0.dll exports exactly: $(echo $actual)"
fi
def="$package/lib/quv_mobile_signing0.def"
def_names=$(awk '/^EXPORTS/ { on = 1; next } on && NF { print $1 }' "$def" | LC_ALL=C sort)
[ "$def_names" = "$expected" ] || fail "$def lists: $(echo $def_names)"
[ -s "$package/lib/libquv_mobile_signing0.dll.a" ] || fail "no import library in $package/lib"

# Our two layers export exactly their C functions.
check_layer() {  # check_layer DLL FUNCTION...
  local file="$bin/$1"; shift
  [ -f "$file" ] || return 0
  local want
  want=$(printf '%s\n' "$@" | LC_ALL=C sort)
  if [ "$(exports "$file")" != "$want" ]; then
    fail "export table of $file: $(exports "$file" | tr '\n' ' ')"
  else
    echo "check-binaries: $(basename "$file") exports exactly: $*"
  fi
}
check_layer hsmlib2.dll HSM_RSA_Sign_b64 HSM_publicToPEM HSM_lastFailureCause
check_layer Client.dll sign_binary fetch_public_key fetch_user_permissions last_failure_cause
# The C interface exports exactly the functions its header declares.
if [ -f "$bin/quv_signing_c.dll" ]; then
  # shellcheck disable=SC2046 # one word per name
  check_layer quv_signing_c.dll $(grep -o 'QUV_C_CALL quv_[a-z0-9_]*(' "$package/include/quv_signing_c.h" \
    | sed 's/^QUV_C_CALL //; s/($//')
fi

# The C interface and quv-sign carry the library's core: they load the layers,
# never the library.
for module in "$bin/quv_signing_c.dll" "$bin/quv-sign.exe"; do
  [ -f "$module" ] || continue
  deps=$(imports "$module")
  if grep -qx quv_mobile_signing0.dll <<<"$deps"; then
    fail "$(basename "$module") imports quv_mobile_signing0.dll instead of carrying the library's core"
  fi
  for layer in hsmlib2.dll client.dll; do
    grep -qx "$layer" <<<"$deps" || fail "$(basename "$module") does not import $layer"
  done
done

# The version the zip's own header states.
part() { sed -n "s/^#define QUV_MOBILE_SIGNING_VERSION_$1 \([0-9]*\)$/\1/p" "$package/include/quv_mobile_signing_version.h"; }
major=$(part MAJOR) minor=$(part MINOR) patch=$(part PATCH)
[ -n "$major" ] && [ -n "$minor" ] && [ -n "$patch" ] || fail "no version in the zip's quv_mobile_signing_version.h"
version=$("$triple-windres" -J coff -O rc -i "$dll" 2>/dev/null || true)
for want in "FILEVERSION $major, $minor, $patch, 0" "PRODUCTVERSION $major, $minor, $patch, 0" \
            "VALUE \"FileVersion\", \"$major.$minor.$patch.0\"" \
            "VALUE \"ProductVersion\", \"$major.$minor.$patch.0\"" \
            'VALUE "ProductName", "quv_mobile_signing"'; do
  grep -qF "$want" <<<"$version" || fail "version resource of $dll lacks: $want"
done

for module in "$dll" "${hosts[@]}"; do
  deps=$(imports "$module")
  for runtime in libstdc++-6.dll "$gcc_runtime" msvcrt.dll; do
    grep -qx "$runtime" <<<"$deps" || fail "$(basename "$module") does not import $runtime"
  done
  if grep -qx ucrtbase.dll <<<"$deps"; then fail "$(basename "$module") imports ucrtbase.dll"; fi
done
for host in "${hosts[@]}"; do
  case $(basename "$host") in
    quv_host_test.exe)
      if imports "$host" | grep -qx quv_mobile_signing0.dll; then
        fail "quv_host_test.exe links to the library instead of loading it"
      fi ;;
    quv_consumer.exe)
      imports "$host" | grep -qx quv_mobile_signing0.dll \
        || fail "quv_consumer.exe does not import quv_mobile_signing0.dll" ;;
  esac
done

# Stripped modules; the symbols of ours in debug/, found through the debug link.
for module in "$bin"/*.dll "$bin"/*.exe; do
  name=$(basename "$module")
  if "$triple-objdump" -h "$module" | grep -qE '[[:space:]]\.debug_'; then
    fail "$name is not stripped"
  fi
  case $name in
    quv_mobile_signing0.dll|hsmlib2.dll|Client.dll|quv_signing_c.dll|quv-sign.exe)
      # The section holds the file name, NUL-padded, then a CRC.
      link=$("$triple-objdump" -s -j .gnu_debuglink "$module" 2>/dev/null \
        | awk '/^ [0-9a-f]+ / { print $2 $3 $4 $5 }' | xxd -r -p | tr '\0' '\n' | head -n 1)
      [ "$link" = "$name.debug" ] || fail "$name does not name $name.debug as its debug file"
      "$triple-objdump" -h "$package/debug/$name.debug" | grep -qE '[[:space:]]\.debug_info' \
        || fail "debug/$name.debug holds no debug information"
      stamp=$("$triple-objdump" -p "$module" | sed -n 's/^Time\/Date\t*//p' | head -n 1)
      case $stamp in
        "Thu Jan  1 00:00:00 1970") ;;
        *) fail "$name carries the link time stamp $stamp" ;;
      esac ;;
  esac
done

# Every DLL a module imports that is not part of Windows is shipped beside it.
for module in "$bin"/*.dll "$bin"/*.exe "${hosts[@]}"; do
  for dep in $(imports "$module"); do
    case "$dep" in
      kernel32.dll|user32.dll|advapi32.dll|ws2_32.dll|msvcrt.dll|crypt32.dll|bcrypt.dll|gdi32.dll|\
      ole32.dll|shell32.dll|iphlpapi.dll|secur32.dll|ntdll.dll|version.dll|rpcrt4.dll|dnsapi.dll|\
      api-ms-win-*) ;;
      *) ls "$bin" | tr 'A-Z' 'a-z' | grep -qx "$dep" \
           || fail "$(basename "$module") imports $dep, which is not in $bin" ;;
    esac
  done
done
[ "$failed" -eq 0 ] && echo "check-binaries: all checks passed"
exit "$failed"

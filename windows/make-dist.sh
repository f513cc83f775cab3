#!/usr/bin/env bash
# Lays out what a Windows host author receives, and packs it into one zip:
#   make-dist.sh BUILD-DIR DIST-DIR [ZIP]
# BUILD-DIR is a MinGW build (windows/mingw-i686.cmake or mingw-x86_64.cmake);
# DIST-DIR is made afresh and holds
#   include/   the public header, its version header, the image layout and the
#              owners of quv_signing_ptr.h (and
#              those of the C interface: quv_signing_c.h,
#              quv_signing_result_codes.h)
#   lib/       the import libraries libquv_mobile_signing0.dll.a and
#              libquv_signing_c.dll.a and their module definition files
#   bin/       quv_mobile_signing0.dll, our hsmlib2.dll and Client.dll layers,
#              the C interface quv_signing_c.dll and quv-sign.exe (those the
#              build made), and the MinGW-w64 C++
#              runtime DLLs they and the host share; all of them stripped
#   debug/     the debug symbols of our modules (MODULE.debug; each stripped
#              module names its file in its .gnu_debuglink section)
#   LICENSE, THIRD-PARTY-NOTICES.txt, GPL-3.txt (the licence of the GCC
#   runtime DLLs) and README.md, made from the template windows/README.md for
#   this architecture: its runtime DLLs, export names and calling conventions
#   (checked against the DLLs it describes)
# ZIP, when given, is written from DIST-DIR's files under one top folder named
# like the zip, reproducibly: sorted entries, every time stamp at
# SOURCE_DATE_EPOCH (default: the time of the last commit), no extra fields.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build=${1:?usage: make-dist.sh BUILD-DIR DIST-DIR [ZIP]}
dist=${2:?usage: make-dist.sh BUILD-DIR DIST-DIR [ZIP]}
zip_file=${3:-}
build=$(cd "$build" && pwd)
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)

# The target from the build's linker: i686-w64-mingw32 or x86_64-w64-mingw32.
linker=$(sed -n 's/^CMAKE_LINKER:[A-Z]*=//p' "$build/CMakeCache.txt")
triple=$(basename "$linker")
triple=${triple%-ld}
# What the README says for each architecture (@NAME@ in windows/README.md).
declare -A readme
case $triple in
  i686-w64-mingw32)
    gcc_runtime=libgcc_s_dw2-1.dll
    readme=([BITS]=32-bit [ARCH]=i686 [MINGW_PACKAGE]=g++-mingw-w64-i686-posix
      [EXCEPTIONS]=DWARF-2 [MSVC_TARGET]="32-bit, x86" [MACHINE]=x86 [FACTORY_SUFFIX]=@0
      [FACTORY_CONVENTION]='`__stdcall`' [EXPORT_CONVENTION]='`__cdecl`' [C_CONVENTION]='`__cdecl`'
      [FACTORY_NOTE]="The factories' exported names carry the \`__stdcall\` decoration (\`@0\`, the size
of their arguments) but no leading underscore."
      [MEMBER_CONVENTION]='`__thiscall` on i686 with this GCC'
      [BUILD_DIR]=build-mingw [TOOLCHAIN]=mingw-i686.cmake) ;;
  x86_64-w64-mingw32)
    gcc_runtime=libgcc_s_seh-1.dll
    readme=([BITS]=64-bit [ARCH]=x86-64 [MINGW_PACKAGE]=g++-mingw-w64-x86-64-posix
      [EXCEPTIONS]=SEH [MSVC_TARGET]="64-bit, x64" [MACHINE]=x64 [FACTORY_SUFFIX]=""
      [FACTORY_CONVENTION]='the x64 convention' [EXPORT_CONVENTION]='the x64 convention'
      [C_CONVENTION]='in the one x64 calling convention (`__cdecl` and `__stdcall` both mean it)'
      [FACTORY_NOTE]="x64 Windows has one calling convention (the Microsoft x64 one, which
\`__cdecl\` and \`__stdcall\` both name), so no exported name carries a decoration:
the factories are \`createQUVSigningBlob\` and \`createQUVSigningConfig\`."
      [MEMBER_CONVENTION]='the x64 convention, `this` as the first argument'
      [BUILD_DIR]=build-mingw64 [TOOLCHAIN]=mingw-x86_64.cmake) ;;
  *) echo "make-dist: $build is not a MinGW-w64 build ($linker)" >&2; exit 2 ;;
esac
readme[TRIPLE]=$triple
readme[GCC_RUNTIME]=$gcc_runtime

rm -rf "$dist"
mkdir -p "$dist"/{include,lib,bin,debug}

cp "$root/include/quv_mobile_signing.h" "$root/include/quv_image_layout.h" "$root/include/quv_signing_ptr.h" \
  "$build/include/quv_mobile_signing_version.h" "$dist/include/"
cp "$build/libquv_mobile_signing0.dll.a" "$build/quv_mobile_signing0.def" "$dist/lib/"
# The C interface (quv_signing_c.dll), for hosts in C or another language.
c_interface="$build/bindings/c"
if [ -f "$c_interface/quv_signing_c.dll" ]; then
  cp "$root/include/quv_signing_c.h" "$root/include/quv_signing_result_codes.h" "$dist/include/"
  cp "$c_interface/libquv_signing_c.dll.a" "$c_interface/quv_signing_c.def" "$dist/lib/"
fi

# objcopy writes a new PE time stamp: SOURCE_DATE_EPOCH when set, else the
# current time. The shipped modules carry none (0), as the linker wrote them.
objcopy() { SOURCE_DATE_EPOCH=0 "$triple-objcopy" "$@"; }

# Our modules: stripped into bin/, their debug symbols into debug/.
ours=(quv_mobile_signing0.dll)
for module in platform/hsmlib2/hsmlib2.dll platform/client/Client.dll bindings/c/quv_signing_c.dll \
    tools/quv-sign/quv-sign.exe; do
  [ -f "$build/$module" ] && ours+=("$module")
done
for module in "${ours[@]}"; do
  name=$(basename "$module")
  objcopy --only-keep-debug "$build/$module" "$dist/debug/$name.debug"
  (cd "$dist/debug" && objcopy --strip-all --add-gnu-debuglink="$name.debug" \
    "$build/$module" "../bin/$name")
done

# The shared C++ runtime, as the compiler has it, without its debug symbols.
for runtime in libstdc++-6.dll "$gcc_runtime" libwinpthread-1.dll; do
  path=$("$triple-g++-posix" -print-file-name="$runtime")
  [ -f "$path" ] || { echo "make-dist: $runtime not found" >&2; exit 1; }
  objcopy --strip-all "$path" "$dist/bin/$runtime"
done

cp "$root/LICENSE" "$root/THIRD-PARTY-NOTICES.txt" "$dist/"
cp /usr/share/common-licenses/GPL-3 "$dist/GPL-3.txt"
# The README for this architecture: the template without its opening comment,
# every @NAME@ filled in.
text=$(sed '1,/-->/d' "$here/README.md")
for name in "${!readme[@]}"; do
  text=${text//"@$name@"/"${readme[$name]}"}
done
if leftover=$(grep -o '@[A-Z_]*@' <<<"$text" | sort -u | tr '\n' ' ') && [ -n "$leftover" ]; then
  echo "make-dist: windows/README.md names what make-dist.sh does not fill in: $leftover" >&2
  exit 1
fi
printf '%s\n' "$text" >"$dist/README.md"
# It describes these DLLs: the runtime DLL shipped in bin/, and the factory
# names the library's export table holds.
exports=$("$triple-objdump" -p "$dist/bin/quv_mobile_signing0.dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p')
for factory in createQUVSigningBlob createQUVSigningConfig; do
  named="$factory${readme[FACTORY_SUFFIX]}"
  grep -qE "[[:space:]]$named\$" <<<"$exports" || { echo "make-dist: the DLL does not export $named" >&2; exit 1; }
  grep -qF "\`$named\`" "$dist/README.md" || { echo "make-dist: README.md does not name $named" >&2; exit 1; }
done
for runtime in libgcc_s_dw2-1.dll libgcc_s_seh-1.dll; do
  if grep -qF "$runtime" "$dist/README.md" && [ ! -f "$dist/bin/$runtime" ]; then
    echo "make-dist: README.md names $runtime, which bin/ does not hold" >&2; exit 1
  fi
done

[ -n "$zip_file" ] || exit 0
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct)}
top=$(basename "$zip_file" .zip)
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cp -a "$dist" "$stage/$top"
chmod -R u=rwX,go=rX "$stage/$top"
find "$stage/$top" -exec touch -h -d "@$epoch" {} +
mkdir -p "$(dirname "$zip_file")"
zip_file=$(cd "$(dirname "$zip_file")" && pwd)/$(basename "$zip_file")
rm -f "$zip_file"
# -X: no extra fields (owner, extended times); -D: no folder entries. Times are
# stored as local time, so the zone is fixed.
(cd "$stage" && find "$top" -type f | LC_ALL=C sort | TZ=UTC zip -X -D -q -9 "$zip_file" -@)

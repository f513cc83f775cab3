#!/usr/bin/env bash
# The Debian packages as a user gets them: makes them with CPack from the
# packaging build (scripts/package-build.sh --deb, the build folder build-pkg
# that the install stage made), then
#   - checks each package's file list (exactly the expected files, links and
#     owners), its control data (dependencies from dpkg-shlibdeps, the shlibs
#     file, the conffiles);
#   - runs lintian on each and fails on any error (warnings are listed);
#   - unpacks them with dpkg-deb -x into a throwaway root and runs from there,
#     with LD_LIBRARY_PATH unset: quv-sign (--help, --version, keygen, sign,
#     the signature checked by openssl) and the service (--version,
#     --check-config on the example configuration with its files made here);
#   - checks the systemd unit with systemd-analyze verify in that root (skipped
#     with a message where systemd-analyze is missing or cannot run);
#   - installs them with apt-get in a throwaway copy of this system, which
#     systemd then boots as a container: the service must start as its user,
#     sign for quv-sign and audit it, and stop cleanly (scripts/systemd-check.sh;
#     skipped with a message where that cannot run);
#   - builds the packages a second time, from a copy of the sources in another
#     folder into a clean build folder, and requires the same bytes
#     (SOURCE_DATE_EPOCH is the commit's; compiler and RUNPATHs carry no path).
#   70-packages.sh [--build-only]   (nothing to pre-build: its second build is
#                                    a clean one by design)
set -euo pipefail
[ "${1:-}" != "--build-only" ] || exit 0
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
start=$SECONDS
failed=0
fail() { echo "packages: FAILED $*" >&2; failed=1; }
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export SOURCE_DATE_EPOCH
. scripts/lib/version.sh
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg-architecture -qDEB_HOST_ARCH)

. scripts/lib/scratch.sh

# The second build starts at once and runs beside the checks of the first.
# Its sources are the checkout's tracked files (a fresh clone's are the
# commit's), copied to another folder.
echo "-- a second build from a copy of the sources, in the background"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "   (the working tree differs from the commit: both builds use the working tree's files)"
fi
bash scripts/copy-sources.sh "$work/second/src"
# In its own process group, so that a failed stage stops all of it.
setsid bash "$work/second/src/scripts/package-build.sh" "$work/second/build" --deb "$work/second/debs" \
  >"$work/second.log" 2>&1 &
second=$!

echo "-- the packages from build-pkg"
bash scripts/package-build.sh build-pkg --deb "$work/debs" | { grep -v '\.deb$' || true; }
deb() { echo "$work/debs/${1}_${version}_${arch}.deb"; }
runtime=libquv-mobile-signing0 dev=libquv-mobile-signing-dev cli=quv-sign service=quv-signing-service
for package in $runtime $dev $cli $service; do
  [ -f "$(deb "$package")" ] || fail "no package $package"
done
(cd "$work/debs" && ls -- *.deb | sed 's/^/   /')
[ "$(find "$work/debs" -name '*.deb' | wc -l)" -eq 4 ] || fail "not exactly four packages"
[ "$failed" -eq 0 ] || exit 1

echo "-- file lists"
# Every file and link with its type (f file, l link -> target) and mode, folders left out.
listing() {
  dpkg-deb -c "$1" | awk '{
    type = substr($1, 1, 1); mode = substr($1, 2)
    path = $6; for (i = 7; i <= NF; i++) path = path " " $i
    if ($2 != "root/root") print "owner " $2 " " path
    if (type == "-") print "f " mode " " path
    else if (type == "l") print "l " path
    else if (type != "d") print type " " path
  }' | LC_ALL=C sort
}
docs() {  # docs PACKAGE [EXTRA...]: the documents every package has
  local dir=./usr/share/doc/$1 name
  shift
  for name in LICENSE THIRD-PARTY-NOTICES.txt changelog.gz copyright "$@"; do
    echo "f rw-r--r-- $dir/$name"
  done
}
lib=./usr/lib/$multiarch
expect_runtime() {
  cat <<LIST
l $lib/libquv_mobile_signing.so.0 -> libquv_mobile_signing.so.$version
f rw-r--r-- $lib/libquv_mobile_signing.so.$version
l $lib/libquv_signing_c.so.0 -> libquv_signing_c.so.$version
f rw-r--r-- $lib/libquv_signing_c.so.$version
l $lib/quv_mobile_signing/libClient.so.0 -> libClient.so.$version
f rw-r--r-- $lib/quv_mobile_signing/libClient.so.$version
l $lib/quv_mobile_signing/libhsmlib2.so.0 -> libhsmlib2.so.$version
f rw-r--r-- $lib/quv_mobile_signing/libhsmlib2.so.$version
LIST
  docs $runtime client.md hsmlib2.md
}
expect_dev() {
  local name
  for name in quv_image_layout.h quv_mobile_signing.h quv_mobile_signing_version.h \
      quv_signing_c.h quv_signing_ptr.h quv_signing_result_codes.h; do
    echo "f rw-r--r-- ./usr/include/$name"
  done
  for name in Config ConfigVersion Targets Targets-release; do
    echo "f rw-r--r-- $lib/cmake/quv_mobile_signing/quv_mobile_signing$name.cmake"
  done
  cat <<LIST
l $lib/libquv_mobile_signing.so -> libquv_mobile_signing.so.0
l $lib/libquv_signing_c.so -> libquv_signing_c.so.0
f rw-r--r-- $lib/pkgconfig/quv_mobile_signing.pc
LIST
  docs $dev README.md
}
expect_cli() {
  cat <<LIST
f rwxr-xr-x ./usr/bin/quv-sign
f rw-r--r-- ./usr/share/bash-completion/completions/quv-sign
f rw-r--r-- ./usr/share/man/man1/quv-sign.1.gz
LIST
  docs $cli README.md
}
expect_service() {
  cat <<LIST
f rw-r--r-- ./etc/default/quv-signing-service
f rw-r--r-- ./lib/systemd/system/quv-signing-service.service
f rwxr-xr-x ./usr/sbin/quv-signing-service
f rw-r--r-- ./usr/share/doc/quv-signing-service/examples/service.json
f rw-r--r-- ./usr/share/man/man8/quv-signing-service.8.gz
LIST
  docs $service README.md hsmlib2.md
}
for kind in runtime dev cli service; do
  package=${!kind}
  if difference=$(diff <("expect_$kind" | LC_ALL=C sort) <(listing "$(deb "$package")")); then
    echo "   $package: $(listing "$(deb "$package")" | wc -l) files and links, as expected"
  else
    fail "$package: its files differ from the expected ones (< expected, > packaged):"
    sed 's/^/     /' <<<"$difference" >&2
  fi
done

echo "-- control data"
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
# The system libraries come from dpkg-shlibdeps (none is named by hand), ours
# at the exact version.
for package in $runtime $cli $service; do
  depends=$(field "$package" Depends)
  for needed in 'libc6 (>= ' 'libssl3 (>= ' 'libstdc++6 (>= '; do
    grep -qF -- "$needed" <<<"$depends" || fail "$package: Depends lacks ${needed%% *}: $depends"
  done
done
for package in $dev $cli $service; do
  grep -qF "$runtime (= $version)" <<<"$(field "$package" Depends)" \
    || fail "$package: Depends lacks $runtime (= $version): $(field "$package" Depends)"
done
grep -qw adduser <<<"$(field $service Depends)" || fail "$service: Depends lacks adduser"
echo "   Depends of $runtime: $(field $runtime Depends)"
for package in $runtime $dev $cli $service; do
  [ "$(field "$package" Architecture)" = "$arch" ] || fail "$package: not for $arch"
  [ "$(field "$package" Version)" = "$version" ] || fail "$package: version $(field "$package" Version)"
done
shlibs=$(dpkg-deb -I "$(deb $runtime)" shlibs)
for library in libquv_mobile_signing libquv_signing_c libClient libhsmlib2; do
  grep -qx "$library 0 $runtime (>= $version)" <<<"$shlibs" || fail "$runtime: shlibs lacks $library: $shlibs"
done
grep -qx 'activate-noawait ldconfig' <<<"$(dpkg-deb -I "$(deb $runtime)" triggers)" \
  || fail "$runtime: no ldconfig trigger"
# Every file under /etc is a conffile, and nothing else is.
conffiles=$(dpkg-deb -I "$(deb $service)" conffiles | LC_ALL=C sort)
etc=$(listing "$(deb $service)" | awk '$NF ~ /^\.\/etc\// { sub(/^\./, "", $NF); print $NF }')
[ "$conffiles" = "$etc" ] || fail "$service: conffiles [$conffiles] are not the files under /etc [$etc]"
echo "   conffiles of $service: $conffiles"
# The control members: maintainer scripts only where there is work for them.
members() { dpkg-deb --ctrl-tarfile "$(deb "$1")" | tar -t | sed -n 's|^\./\(..*\)|\1|p' | LC_ALL=C sort | tr '\n' ' '; }
check_members() {  # check_members PACKAGE MEMBER...
  local package=$1 expected
  shift
  expected="$* "
  [ "$(members "$package")" = "$expected" ] || fail "$package: control members [$(members "$package")], expected [$expected]"
}
check_members $runtime control md5sums postinst postrm shlibs triggers
check_members $dev control md5sums
check_members $cli control md5sums
check_members $service conffiles control md5sums postinst postrm prerm

echo "-- lintian"
lintian_log=$work/lintian.log
if lintian --fail-on error "$work"/debs/*.deb >"$lintian_log" 2>&1; then
  status=0
else
  status=$?
fi
grep -v '^running with root privileges' "$lintian_log" | sed 's/^/   /' || true
if grep -q '^E: ' "$lintian_log" || [ "$status" -ne 0 ]; then
  fail "lintian reported errors (exit $status)"
else
  echo "   no errors; $(grep -c '^W: ' "$lintian_log" || true) warnings"
fi

echo "-- unpacked into a throwaway root, run from there"
unpacked=$work/root
for package in $runtime $dev $cli $service; do
  dpkg-deb -x "$(deb "$package")" "$unpacked"
done
run() { env -u LD_LIBRARY_PATH "$@"; }
for program in "$unpacked/usr/bin/quv-sign" "$unpacked/usr/sbin/quv-signing-service" \
    "$unpacked"/usr/lib/*/libquv_signing_c.so.0; do
  outside=$(run ldd "$program" | grep -E 'quv|hsmlib2|Client' | grep -vF "$unpacked/" || true)
  [ -z "$outside" ] || fail "${program#"$unpacked"}: libraries found outside the unpacked root: $outside"
  if run ldd "$program" | grep -q 'not found'; then
    fail "${program#"$unpacked"}: $(run ldd "$program" | grep 'not found')"
  fi
done
quv_sign=$unpacked/usr/bin/quv-sign
check_version() {  # check_version PROGRAM EXPECTED
  local out
  if out=$(run "$1" --version 2>&1) && [ "$out" = "$2" ]; then
    echo "   $2"
  else
    fail "${1#"$unpacked"} --version: $out"
  fi
}
check_version "$quv_sign" "quv-sign $version"
if help=$(run "$quv_sign" --help 2>&1) && grep -q '^  keygen ' <<<"$help" && grep -q '^  verify ' <<<"$help"; then
  echo "   quv-sign --help lists its commands"
else
  fail "quv-sign --help: $help"
fi
mkdir -p "$work/cli"
if (
  cd "$work/cli"
  run "$quv_sign" keygen -o key.pem --pubout pub.pem || exit 11
  openssl rand -out data.bin 3000
  run "$quv_sign" sign data.bin -o data.sig --key key.pem || exit 12
  [ "$(stat -c %s data.sig)" -eq 256 ] || exit 13
  openssl dgst -sha256 -verify pub.pem -signature data.sig data.bin >/dev/null || exit 14
  # The same check refuses other data, so it is a real one.
  printf 'x' >>data.bin
  ! openssl dgst -sha256 -verify pub.pem -signature data.sig data.bin >/dev/null 2>&1 || exit 15
) >"$work/cli.log" 2>&1; then
  echo "   quv-sign keygen and sign: openssl verifies the signature (and refuses it over other data)"
else
  fail "quv-sign keygen, sign and openssl verify (step $?): $(cat "$work/cli.log")"
fi

service_bin=$unpacked/usr/sbin/quv-signing-service
check_version "$service_bin" "quv-signing-service $version"
# The example configuration, with the files it names made here and its audit
# log in the scratch folder.
config=$work/service
bash scripts/example-service-files.sh "$config" >"$work/certificates.log" 2>&1 \
  || fail "making the service's files: $(cat "$work/certificates.log")"
example=$unpacked/usr/share/doc/$service/examples/service.json
sed "s|\"/var/log/quv-signing-service/audit.log\"|\"$config/audit.log\"|" "$example" >"$config/service.json"
grep -qF "\"$config/audit.log\"" "$config/service.json" || fail "the example names no /var/log audit log"
if out=$(run "$service_bin" --check-config "$config/service.json" 2>&1); then
  echo "   quv-signing-service --check-config accepts the example configuration"
else
  fail "quv-signing-service --check-config on the example: $out"
fi
# Without its signing key the same configuration is refused.
mv "$config/signing-7-3.pem" "$config/signing-7-3.pem.away"
if out=$(run "$service_bin" --check-config "$config/service.json" 2>&1); then
  fail "quv-signing-service --check-config accepted a configuration whose key file is missing"
elif [ $? -ne 1 ]; then
  fail "quv-signing-service --check-config without the key file: not exit 1: $out"
else
  echo "   and refuses it without its key file: $out"
fi

echo "-- the systemd unit (systemd-analyze verify)"
if ! command -v systemd-analyze >/dev/null; then
  echo "   skipped: systemd-analyze is not installed"
else
  # The unpacked root, with the system's own units beside ours (the targets
  # the unit names) and a probe unit to learn whether verify runs here at all.
  units=$unpacked/lib/systemd/system
  cp -an /lib/systemd/system/. "$units/" 2>/dev/null || true
  printf '[Unit]\nDescription=probe\n[Service]\nExecStart=/bin/true\n' >"$units/quv-probe.service"
  mkdir -p "$unpacked/bin" && cp /bin/true "$unpacked/bin/true"
  analyze() { systemd-analyze --man=no --root="$unpacked" verify "$1" 2>&1; }
  if ! probe=$(analyze quv-probe.service) || [ -n "$probe" ]; then
    echo "   skipped: systemd-analyze verify cannot run here: $probe"
  elif out=$(analyze quv-signing-service.service) && [ -z "$out" ]; then
    echo "   quv-signing-service.service: no finding"
  else
    fail "systemd-analyze verify quv-signing-service.service: $out"
  fi
fi

echo "-- installed with apt-get in a throwaway copy of the system, started by systemd"
bash scripts/systemd-check.sh "$work/debs" || fail "the installed packages (scripts/systemd-check.sh)"

echo "-- reproducible: the second build's packages, byte for byte"
# elf_differences A B: how many bytes differ, in which sections of A.
elf_differences() {
  local sections
  sections=$(readelf -SW "$1" | sed -n 's/^ *\[ *[0-9]*\] //p' | while read -r name type _ offset size _; do
    [ "$type" = NOBITS ] || [ "$name" = NULL ] || echo "$name $((16#$offset)) $((16#$size))"
  done)
  cmp -l "$1" "$2" 2>/dev/null | awk -v table="$sections" '
    BEGIN { n = split(table, lines, "\n")
            for (i = 1; i <= n; i++) { split(lines[i], f, " "); name[i] = f[1]; start[i] = f[2]; size[i] = f[3] } }
    { where = "headers"
      for (i = 1; i <= n; i++) if ($1 - 1 >= start[i] && $1 - 1 < start[i] + size[i]) where = name[i]
      count[where]++; total++ }
    END { printf "%d bytes differ:", total; for (w in count) printf " %s (%d)", w, count[w]; print "" }'
}
if wait "$second"; then
  second=""
  names_first=$(cd "$work/debs" && ls -- *.deb)
  names_second=$(cd "$work/second/debs" && ls -- *.deb)
  [ "$names_first" = "$names_second" ] || fail "the second build made other packages: $names_second"
  for name in $names_first; do
    first=$work/debs/$name other=$work/second/debs/$name
    [ -f "$other" ] || continue
    if cmp -s "$first" "$other"; then
      echo "   $name: identical ($(sha256sum "$first" | cut -c1-16))"
      continue
    fi
    fail "$name differs between the two builds:"
    cmp -l "$first" "$other" | head -5 | sed 's/^/     cmp: /' >&2 || true
    rm -rf "$work/r1" "$work/r2"
    dpkg-deb -R "$first" "$work/r1"
    dpkg-deb -R "$other" "$work/r2"
    diff <(dpkg-deb -c "$first") <(dpkg-deb -c "$other") | head -20 | sed 's/^/     /' >&2 || true
    diff -r "$work/r1" "$work/r2" | head -40 | sed 's/^/     /' >&2 || true
    # Where in each differing ELF file the bytes differ.
    (cd "$work/r1" && find . -type f) | while read -r file; do
      if [ -f "$work/r2/$file" ] && ! cmp -s "$work/r1/$file" "$work/r2/$file" \
          && [ "$(head -c 4 "$work/r1/$file" | tail -c 3)" = ELF ]; then
        echo "     ${file#.}: $(elf_differences "$work/r1/$file" "$work/r2/$file")" >&2
      fi
    done
  done
else
  second=""
  fail "the second build: $(tail -30 "$work/second.log")"
fi

[ "$failed" -eq 0 ] || { echo "-- packages stage FAILED"; exit 1; }
echo "-- packages stage passed in $((SECONDS - start)) s"

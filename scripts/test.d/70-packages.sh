#!/usr/bin/env bash
# The Debian packages as a user gets them: makes them with CPack from the
# packaging build (scripts/package-build.sh --deb: the test command's regular
# tree, which is configured as one, or else build-pkg, as the install stage
# found it), then
#   - checks each package's file list (exactly the expected files, links and
#     owners), its control data (dependencies from dpkg-shlibdeps, Multi-Arch,
#     the shlibs file, the conffiles), and the symbols file against the
#     packaged libraries (dpkg-gensymbols, no difference allowed);
#   - runs lintian on each and fails on any error or warning;
#   - builds the C and C++ examples with the two pkg-config files of the
#     unpacked -dev package (canonical: prefix=/usr, read here with
#     PKG_CONFIG_SYSROOT_DIR) and runs them;
#   - installs the wheel (package-build.sh --wheel) with pip into a fresh
#     virtual environment, on this machine without our packages, and runs the
#     Python example from it with nothing else set;
#   - unpacks them with dpkg-deb -x into a throwaway root and runs from there,
#     with LD_LIBRARY_PATH unset: quv-sign (--help, --version, keygen, sign,
#     the signature checked by openssl) and the service (--version,
#     --check-config on the example configuration with its files made here);
#   - checks the systemd unit with systemd-analyze verify in that root (skipped
#     with a message where systemd-analyze is missing or cannot run);
#   - installs them with apt-get in a throwaway copy of this system (an
#     overlay of / in memory, entered with chroot): the Python example runs on
#     python3-quv-signing, and the service starts by hand as its user as the
#     service README says (--check-config first, which refuses a log folder it
#     cannot write), signs for quv-sign and writes its audit log (skipped with
#     a message where that cannot run);
#   - installs them with apt-get in a throwaway copy of this system, which
#     systemd then boots as a container: the service must start as its user,
#     sign for quv-sign and audit it, and stop cleanly (scripts/systemd-check.sh;
#     skipped with a message where that cannot run);
#   - builds the packages and the wheel a second time, from a copy of the
#     sources in another folder into a clean build folder, and requires the
#     same bytes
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
  --wheel "$work/second/wheel" >"$work/second.log" 2>&1 &
second=$!

. scripts/lib/packaging.sh
tree=$(packaging_tree)
echo "-- the packages from $tree"
bash scripts/package-build.sh "$tree" --deb "$work/debs" --wheel "$work/wheel" \
  | { grep -v '\.deb$\|\.whl$' || true; }
runtime=libquv-mobile-signing0 dev=libquv-mobile-signing-dev cli=quv-sign service=quv-signing-service
python=python3-quv-signing
deb() {  # the Python package is for every architecture
  if [ "$1" = "$python" ]; then echo "$work/debs/${1}_${version}_all.deb"
  else echo "$work/debs/${1}_${version}_${arch}.deb"; fi
}
all_packages="$runtime $dev $cli $service $python"
for package in $all_packages; do
  [ -f "$(deb "$package")" ] || fail "no package $package"
done
(cd "$work/debs" && ls -- *.deb | sed 's/^/   /')
[ "$(find "$work/debs" -name '*.deb' | wc -l)" -eq 5 ] || fail "not exactly five packages"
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
f rw-r--r-- $lib/pkgconfig/quv_signing_c.pc
f rw-r--r-- ./usr/share/man/man3/quv_signing_c.3.gz
LIST
  docs $dev README.md examples/sign_example.c examples/sign_example.cpp examples/sign_example.py
}
expect_python() {
  local name
  for name in __init__.py _native.py py.typed; do
    echo "f rw-r--r-- ./usr/lib/python3/dist-packages/quv_signing/$name"
  done
  docs $python README.md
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
f rw-r--r-- ./usr/share/doc/quv-signing-service/examples/example-service-files.sh
f rw-r--r-- ./usr/share/doc/quv-signing-service/examples/service.json
f rw-r--r-- ./usr/share/man/man8/quv-signing-service.8.gz
LIST
  docs $service README.md hsmlib2.md
}
for kind in runtime dev cli service python; do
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
# at the exact version. quv-sign carries its C++ runtime (as do the layers,
# beside the library, which shares the system's with its hosts).
for package in $runtime $cli $service; do
  depends=$(field "$package" Depends)
  for needed in 'libc6 (>= ' 'libssl3 (>= ' 'libstdc++6 (>= '; do
    if [ "$package" = "$cli" ] && [ "$needed" = 'libstdc++6 (>= ' ]; then
      ! grep -qF -- "${needed%% *}" <<<"$depends" \
        || fail "$package: Depends names libstdc++6, which quv-sign carries: $depends"
    else
      grep -qF -- "$needed" <<<"$depends" || fail "$package: Depends lacks ${needed%% *}: $depends"
    fi
  done
done
for package in $dev $cli $service $python; do
  grep -qF "$runtime (= $version)" <<<"$(field "$package" Depends)" \
    || fail "$package: Depends lacks $runtime (= $version): $(field "$package" Depends)"
done
grep -qw adduser <<<"$(field $service Depends)" || fail "$service: Depends lacks adduser"
grep -qF 'python3:any' <<<"$(field $python Depends)" || fail "$python: Depends lacks python3"
echo "   Depends of $runtime: $(field $runtime Depends)"
for package in $all_packages; do
  expected=$arch
  [ "$package" != "$python" ] || expected=all
  [ "$(field "$package" Architecture)" = "$expected" ] || fail "$package: not for $expected"
  [ "$(field "$package" Version)" = "$version" ] || fail "$package: version $(field "$package" Version)"
done
# Multi-Arch where it holds: the library and its development files install
# for several architectures side by side, the programs serve any of them.
for pair in $runtime:same $dev:same $cli:foreign $service:foreign $python:no; do
  package=${pair%%:*}
  [ "$(field "$package" Multi-Arch)" = "${pair#*:}" ] \
    || fail "$package: Multi-Arch [$(field "$package" Multi-Arch)], expected [${pair#*:}]"
done
echo "   Multi-Arch: same for $runtime and $dev, foreign for $cli and $service"
shlibs=$(dpkg-deb -I "$(deb $runtime)" shlibs)
for library in libquv_mobile_signing libquv_signing_c libClient libhsmlib2; do
  grep -qx "$library 0 $runtime (>= $version)" <<<"$shlibs" || fail "$runtime: shlibs lacks $library: $shlibs"
done
grep -qx 'activate-noawait ldconfig' <<<"$(dpkg-deb -I "$(deb $runtime)" triggers)" \
  || fail "$runtime: no ldconfig trigger"
# The symbols file: the one of the sources, and exactly the packaged
# libraries' exports (dpkg-gensymbols -c4 fails on any new or lost symbol).
cmp -s <(dpkg-deb -I "$(deb $runtime)" symbols) cmake/debian/runtime/symbols \
  || fail "$runtime: its symbols file is not cmake/debian/runtime/symbols"
mkdir -p "$work/symbols"
dpkg-deb -x "$(deb $runtime)" "$work/symbols"
if out=$(dpkg-gensymbols -v"$version" -p$runtime -P"$work/symbols" -Icmake/debian/runtime/symbols \
    -O"$work/symbols.out" -c4 2>&1); then
  echo "   symbols: $(grep -c '^ ' cmake/debian/runtime/symbols) symbols of" \
    "$(grep -c '^lib' cmake/debian/runtime/symbols) libraries, as the libraries export them"
else
  fail "$runtime: the symbols file differs from the libraries' exports: $out"
fi
for library in libquv_mobile_signing.so.0 libquv_signing_c.so.0; do
  grep -q "^$library $runtime #MINVER#" cmake/debian/runtime/symbols || fail "no symbols of $library"
done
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
check_members $runtime control md5sums shlibs symbols triggers
check_members $dev control md5sums
check_members $cli control md5sums
check_members $service conffiles control md5sums postinst postrm prerm
check_members $python control md5sums postinst prerm

echo "-- lintian"
lintian_log=$work/lintian.log
if lintian --fail-on error,warning "$work"/debs/*.deb >"$lintian_log" 2>&1; then
  status=0
else
  status=$?
fi
grep -v '^running with root privileges' "$lintian_log" | sed 's/^/   /' || true
if grep -q '^[EW]: ' "$lintian_log" || [ "$status" -ne 0 ]; then
  fail "lintian reported errors or warnings (exit $status)"
else
  echo "   no errors, no warnings"
fi

echo "-- unpacked into a throwaway root, run from there"
unpacked=$work/root
for package in $all_packages; do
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

# The audit log is checked as the service opens it: a folder that does not
# exist is refused before the start, not after.
mv "$config/signing-7-3.pem.away" "$config/signing-7-3.pem"
sed "s|\"$config/audit.log\"|\"$config/no-such-folder/audit.log\"|" "$config/service.json" >"$config/no-log.json"
if out=$(run "$service_bin" --check-config "$config/no-log.json" 2>&1); then
  fail "quv-signing-service --check-config accepted an audit log in a missing folder"
elif grep -qF "$config/no-such-folder/audit.log" <<<"$out"; then
  echo "   and refuses an audit log it cannot open for appending: $out"
else
  fail "quv-signing-service --check-config, audit log in a missing folder: $out"
fi

echo "-- pkg-config: the -dev package's two files, canonical, used by a consumer"
pcdir=$unpacked/usr/lib/$multiarch/pkgconfig
for pc in quv_mobile_signing quv_signing_c; do
  [ "$(sed -n 's/^prefix=//p' "$pcdir/$pc.pc")" = /usr ] || fail "$pc.pc: $(grep '^prefix=' "$pcdir/$pc.pc")"
  ! grep -q '\.\./' "$pcdir/$pc.pc" || fail "$pc.pc names a path with ..: $(cat "$pcdir/$pc.pc")"
done
# Read from the unpacked root as if it were /: the sysroot is put before every path.
pc() { PKG_CONFIG_SYSROOT_DIR=$unpacked PKG_CONFIG_LIBDIR=$pcdir pkg-config "$@"; }
[ "$(pc --modversion quv_signing_c)" = "$version" ] || fail "pkg-config --modversion quv_signing_c"
[ "$(pc --variable=libdir quv_mobile_signing)" = "$unpacked/usr/lib/$multiarch" ] \
  || fail "pkg-config --variable=libdir: $(pc --variable=libdir quv_mobile_signing)"
[ "$(PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags quv_signing_c)" = "" ] \
  || fail "pkg-config --cflags quv_signing_c for /usr is not empty: $(PKG_CONFIG_LIBDIR=$pcdir pkg-config --cflags quv_signing_c)"
mkdir -p "$work/pc"
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$work/pc/key.pem" 2>/dev/null
openssl pkey -in "$work/pc/key.pem" -pubout -out "$work/pc/pub.pem"
openssl rand -out "$work/pc/data.bin" 5000
examples=$unpacked/usr/share/doc/$dev/examples
rpath=-Wl,-rpath,$unpacked/usr/lib/$multiarch,-rpath,$unpacked/usr/lib/$multiarch/quv_mobile_signing
# shellcheck disable=SC2046 # pkg-config prints word lists
if gcc -std=c99 -Wall -Wextra -Werror "$examples/sign_example.c" -o "$work/pc/c_example" \
      $(pc --cflags --libs quv_signing_c) "$rpath" >"$work/pc/build.log" 2>&1 \
    && g++ -std=c++17 -Wall -Wextra -Werror "$examples/sign_example.cpp" -o "$work/pc/cpp_example" \
      $(pc --cflags --libs quv_mobile_signing) "$rpath" >>"$work/pc/build.log" 2>&1; then
  for host in c cpp; do
    if run "$work/pc/${host}_example" "$work/pc/key.pem" "$work/pc/data.bin" "$work/pc/$host.sig" \
          "$work/pc/$host.der" >"$work/pc/$host.log" 2>&1 \
        && openssl dgst -sha256 -verify "$work/pc/pub.pem" -signature "$work/pc/$host.sig" \
          "$work/pc/data.bin" >/dev/null; then
      echo "   the $host example, built with pkg-config, signs; openssl verifies it"
    else
      fail "the $host example built with pkg-config: $(cat "$work/pc/$host.log")"
    fi
  done
else
  fail "building the examples with pkg-config: $(cat "$work/pc/build.log")"
fi

echo "-- the wheel, installed with pip into a fresh virtual environment"
wheel=$work/wheel/quv_signing-$version-py3-none-$(python3 -c 'import sysconfig; print(sysconfig.get_platform().replace("-", "_").replace(".", "_"))').whl
if [ ! -f "$wheel" ]; then
  fail "no wheel $(basename "$wheel"): $(ls "$work/wheel")"
elif dpkg-query -W -f '${Status}\n' $runtime 2>/dev/null | grep -q ' installed$'; then
  fail "$runtime is installed on this machine: the wheel's test needs a machine without it"
else
  (cd "$work" && unzip -l "$wheel" | awk 'NR > 3 && $4 != "" { print "   " $4 }' | grep -v '^   -*$')
  clean() { env -i PATH=/usr/bin:/bin HOME="$work/venv-home" "$@"; }
  if clean python3 -m venv "$work/venv" >"$work/venv.log" 2>&1 \
      && clean "$work/venv/bin/pip" install --no-index --no-cache-dir --disable-pip-version-check \
        "$wheel" >>"$work/venv.log" 2>&1; then
    if (
      cd "$work/pc"
      clean "$work/venv/bin/python" "$unpacked/usr/share/doc/$dev/examples/sign_example.py" \
        key.pem data.bin wheel.sig wheel.der || exit 11
      openssl dgst -sha256 -verify pub.pem -signature wheel.sig data.bin >/dev/null || exit 12
      cmp -s wheel.der c.der || exit 13
      loaded=$(clean "$work/venv/bin/python" -c 'import quv_signing._native as n; print(n.library()._name)')
      case $loaded in "$work/venv/"*) ;; *) echo "loaded $loaded"; exit 14 ;; esac
    ) >"$work/wheel.log" 2>&1; then
      echo "   pip install of the wheel alone: the Python example signs; openssl verifies it"
    else
      fail "the example from the wheel's virtual environment (step $?): $(cat "$work/wheel.log")"
    fi
  else
    fail "pip install of the wheel into a fresh virtual environment: $(tail -20 "$work/venv.log")"
  fi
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

echo "-- installed with apt-get in a throwaway copy of the system, used by hand"
# An overlay of / whose changes live in memory, entered with chroot; the
# service runs in this machine's network, on a free loopback port.
manual_check() {
  local top=$work/manual root=$work/manual/root
  [ "$(id -u)" -eq 0 ] || { echo "   skipped: not root"; return; }
  mkdir -p "$top"
  mount -t tmpfs -o size=1g,mode=0755 quv-manual-check "$top" 2>/dev/null \
    || { echo "   skipped: cannot mount a tmpfs"; return; }
  mkdir -p "$top/upper" "$top/work" "$root"
  if ! mount -t overlay quv-manual-check -o "lowerdir=/,upperdir=$top/upper,workdir=$top/work" "$root" 2>/dev/null; then
    umount "$top"; echo "   skipped: cannot mount an overlay of /"; return
  fi
  # The device nodes apt and the programs use, made in the overlay (no bind
  # mount of this machine's /dev).
  local node
  for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    rm -f "$root/dev/${node%%:*}"
    mknod -m 0666 "$root/dev/${node%%:*}" c "$(cut -d: -f2 <<<"$node")" "${node##*:}"
  done
  mount -t proc proc "$root/proc" && mount -t tmpfs tmpfs "$root/tmp"
  local root_env=(/usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root)
  local as_service_user=(setpriv --reuid=quv-signing --regid=quv-signing --init-groups --)
  in_root() { chroot "$root" "${root_env[@]}" "$@"; }
  mkdir -p "$root/tmp/debs" "$root/tmp/user"
  cp "$work"/debs/*.deb "$root/tmp/debs/"
  if ! in_root sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y -q --reinstall /tmp/debs/*.deb' \
      >"$work/manual-apt.log" 2>&1; then
    fail "apt-get install: $(tail -20 "$work/manual-apt.log")"
    return
  fi
  echo "   installed: $(grep -c '^Setting up ' "$work/manual-apt.log") packages"
  # The Python example on python3-quv-signing, with the system's python3.
  cp "$work/pc/key.pem" "$work/pc/pub.pem" "$work/pc/data.bin" "$root/tmp/user/"
  if in_root sh -c 'cd /tmp/user && python3 /usr/share/doc/libquv-mobile-signing-dev/examples/sign_example.py key.pem data.bin py.sig py.der' \
      >"$work/manual-python.log" 2>&1 \
      && openssl dgst -sha256 -verify "$root/tmp/user/pub.pem" -signature "$root/tmp/user/py.sig" \
        "$root/tmp/user/data.bin" >/dev/null; then
    echo "   python3 and python3-quv-signing: the Python example signs; openssl verifies it"
  else
    fail "the Python example on python3-quv-signing: $(cat "$work/manual-python.log")"
  fi
  # The service, as its README says: the example configuration in
  # /etc/quv-signing-service with the files the shipped script makes, checked,
  # then started by hand as its user.
  local logs
  logs=$(in_root stat -c '%U:%G %a' /var/log/quv-signing-service 2>&1)
  [ "$logs" = "quv-signing:quv-signing 750" ] || fail "/var/log/quv-signing-service: $logs"
  if ! in_root bash /usr/share/doc/quv-signing-service/examples/example-service-files.sh \
      /etc/quv-signing-service /tmp/client >"$work/manual-files.log" 2>&1; then
    fail "the shipped example-service-files.sh: $(cat "$work/manual-files.log")"
    return
  fi
  in_root sh -c 'cp /usr/share/doc/quv-signing-service/examples/service.json /etc/quv-signing-service/ &&
    chown root:quv-signing /etc/quv-signing-service/* && chmod 0640 /etc/quv-signing-service/*'
  as_service() { in_root "${as_service_user[@]}" "$@"; }
  local out
  in_root chmod 0550 /var/log/quv-signing-service
  if out=$(as_service quv-signing-service --check-config /etc/quv-signing-service/service.json 2>&1); then
    fail "--check-config accepted a log folder the service cannot write: $out"
  else
    echo "   --check-config refuses a log folder the service cannot write: $out"
  fi
  in_root chmod 0750 /var/log/quv-signing-service
  if ! out=$(as_service quv-signing-service --check-config /etc/quv-signing-service/service.json 2>&1); then
    fail "--check-config as the service's user: $out"
    return
  fi
  echo "   $out"
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  # Started through exec (chroot, env and setpriv each exec the next), so that
  # $! is the service itself and the stop below reaches it: a shell between
  # them would be stopped in its place and leave the service running.
  (exec chroot "$root" "${root_env[@]}" "${as_service_user[@]}" \
    quv-signing-service --config /etc/quv-signing-service/service.json \
    --listen "127.0.0.1:$port") >"$work/manual-service.log" 2>&1 &
  local pid=$!
  manual_pid=$pid
  printf '{"service": "https://127.0.0.1:%s", "caFile": "/tmp/client/service-ca.pem", "connectTimeoutMs": 2000, "timeoutMs": 10000}\n' \
    "$port" >"$root/tmp/client/client.json"
  cp "$work/pc/data.bin" "$root/tmp/client/data.bin"
  local signed=""
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    if in_root sh -c 'cd /tmp/client && quv-sign sign data.bin -o data.sig --service-hexid 0123456789abcdef01234567 \
        --spid 7 --keyid 3 --client-config client.json --client-cert client-credentials.pem' >"$work/manual-sign.log" 2>&1; then
      signed=1
      break
    fi
    sleep 0.2
  done
  if [ -z "$signed" ]; then
    fail "quv-sign through the service started by hand: $(cat "$work/manual-sign.log"); service: $(cat "$work/manual-service.log")"
  elif openssl dgst -sha256 -verify "$root/tmp/client/signing-7-3.pub.pem" -signature "$root/tmp/client/data.sig" \
      "$root/tmp/client/data.bin" >/dev/null \
      && [ "$(in_root stat -c %U /var/log/quv-signing-service/audit.log)" = quv-signing ] \
      && in_root grep -q 'hexId=0123456789abcdef01234567' /var/log/quv-signing-service/audit.log; then
    echo "   started by hand as quv-signing: it signs for quv-sign (openssl verifies it) and audits the request"
  else
    fail "the service started by hand: signature or audit log: $(in_root ls -l /var/log/quv-signing-service 2>&1)"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  manual_pid=""
  local left
  left=$(in_root_processes "$root")
  [ -z "$left" ] || fail "processes left in the throwaway system after the service's stop: $left"
}
# The processes whose root is ROOT: "PID COMMAND" each.
in_root_processes() {
  local proc want
  want=$(realpath "$1")
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/root" 2>/dev/null)" = "$want" ] && echo "${proc#/proc/} $(tr '\0' ' ' <"$proc/cmdline" 2>/dev/null)"
  done
  true
}
# Its mounts go before the scratch folder is removed, whatever ends the stage.
manual_pid=""
manual_cleanup() {
  local mount
  if [ -n "$manual_pid" ]; then kill "$manual_pid" 2>/dev/null || true; wait "$manual_pid" 2>/dev/null || true; fi
  manual_pid=""
  # Nothing started in the throwaway system outlives it.
  local pid
  for pid in $(in_root_processes "$work/manual/root" | cut -d' ' -f1); do kill -9 "$pid" 2>/dev/null || true; done
  for mount in "$work/manual/root/tmp" "$work/manual/root/proc" "$work/manual/root" "$work/manual"; do
    if mountpoint -q "$mount"; then umount -l "$mount"; fi
  done
}
trap 'manual_cleanup; cleanup' EXIT
manual_check
manual_cleanup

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
  for name in $(cd "$work/wheel" && ls -- *.whl); do
    if cmp -s "$work/wheel/$name" "$work/second/wheel/$name"; then
      echo "   $name: identical ($(sha256sum "$work/wheel/$name" | cut -c1-16))"
    else
      fail "$name differs between the two builds (or the second made none): $(ls "$work/second/wheel")"
    fi
  done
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

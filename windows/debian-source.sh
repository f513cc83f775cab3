# Sourced by the scripts that build third-party code for the Windows build from
# Debian's own source packages (needs the deb-src entry of
# scripts/setup.d/build.sh). Only a package's upstream tarball is used, and
# only after its SHA-256 matches the signed source index.

# quv_source_versions PACKAGE: the source versions the index lists, newest first.
quv_source_versions() {
  apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -u | sort -r -V
}

# quv_upstream_of VERSION: 1:3.0.22-1~deb12u2 -> 3.0.22
quv_upstream_of() {
  local v=${1#*:}
  echo "${v%-*}"
}

# quv_fetch_orig PACKAGE VERSION DIR: downloads PACKAGE=VERSION's upstream
# tarball into DIR and prints its path, or fails when the archive does not
# serve it or it does not match the index.
quv_fetch_orig() {
  local package=$1 version=$2 dir=$3 entry want file have
  # "<sha256> <size> <file>" of the version's upstream tarball.
  entry=$(apt-cache showsrc "$package" 2>/dev/null | awk -v v="$version" '
    /^$/ { rec = 0; on = 0; next }
    /^Version: / { rec = ($2 == v) }
    /^Checksums-Sha256:/ { on = 1; next }
    /^[^ ]/ { on = 0 }
    rec && on && $3 ~ /\.orig\.tar\.[a-z0-9]+$/ && !done { print $1, $3; done = 1 }')
  [ -n "$entry" ] || return 1
  want=${entry%% *}
  file=${entry#* }
  # The .dsc or the Debian diff may be missing from the archive, which makes
  # apt-get fail after the tarball arrived.
  (cd "$dir" && apt-get source -q --download-only "$package=$version" >/dev/null 2>&1) || true
  [ -f "$dir/$file" ] || return 1
  have=$(sha256sum "$dir/$file" | cut -d' ' -f1)
  if [ "$want" != "$have" ]; then
    echo "debian-source: $file does not match the source index; not used" >&2
    rm -f "$dir/$file"
    return 1
  fi
  echo "$dir/$file"
}

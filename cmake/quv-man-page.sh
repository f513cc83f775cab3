#!/usr/bin/env bash
# Writes a manual page from a program's --help text (and its subcommands'):
#   quv-man-page.sh PROGRAM NAME SECTION VERSION SUMMARY OUT [SUBCOMMAND...]
# With QUV_MAN_SECTIONS=FILE, the roff sections in FILE (EXAMPLES, FILES, ...)
# follow the help texts.
# The date is SOURCE_DATE_EPOCH's (default: the last commit of the source tree
# this script is in), so that a rebuild writes the same page.
set -euo pipefail
program=$1 name=$2 section=$3 version=$4 summary=$5 out=$6
shift 6
here=$(cd "$(dirname "$0")" && pwd)
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 0)}
date=$(LC_ALL=C date -u -d "@$epoch" +%Y-%m-%d)

help_of() {  # the help text, with the program's path replaced by its name
  "$program" "$@" --help 2>&1 | sed "s|$program|$name|g"
}
roff() {  # plain text as filled-off roff: escape backslashes and leading dots
  sed -e 's/\\/\\e/g' -e 's/^\([.'"'"']\)/\\\&\1/' -e 's/-/\\-/g'
}

{
  echo ".TH \"$(tr a-z A-Z <<<"$name")\" \"$section\" \"$date\" \"quv_mobile_signing $version\""
  echo ".SH NAME"
  echo "$name \\- $summary" | sed 's/-\([^ ]\)/\\-\1/g'
  echo ".SH SYNOPSIS"
  echo ".nf"
  help_of | sed -n 's/^Usage: //p' | head -n 1 | roff
  echo ".fi"
  echo ".SH DESCRIPTION"
  echo ".nf"
  help_of | sed '/^Usage: /d' | roff
  echo ".fi"
  for command in "$@"; do
    echo ".SH \"COMMAND: $command\""
    echo ".nf"
    help_of "$command" | roff
    echo ".fi"
  done
  if [ -n "${QUV_MAN_SECTIONS:-}" ]; then cat "$QUV_MAN_SECTIONS"; fi
  echo ".SH VERSION"
  echo "This page describes $name of quv_mobile_signing $version."
} >"$out.tmp"
mv "$out.tmp" "$out"

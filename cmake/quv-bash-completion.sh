#!/usr/bin/env bash
# Writes a bash completion file for quv-sign from its own --help texts:
#   quv-bash-completion.sh PROGRAM OUT
# Subcommands come from the Subcommands: list of the main help, each one's
# options from its help.
set -euo pipefail
program=$1 out=$2
commands=$("$program" --help | awk '/^Subcommands:/ { on = 1; next } on && NF == 0 { on = 0 } on { print $1 }')
{
  echo "# bash completion for quv-sign (made from its --help texts)"
  echo "_quv_sign() {"
  echo "  local cur=\${COMP_WORDS[COMP_CWORD]} command=\${COMP_WORDS[1]} words"
  echo "  if [ \"\$COMP_CWORD\" -eq 1 ]; then"
  echo "    COMPREPLY=(\$(compgen -W \"$(echo $commands) --help\" -- \"\$cur\"))"
  echo "    return"
  echo "  fi"
  echo "  case \$command in"
  for command in $commands; do
    options=$("$program" "$command" --help | grep -o -- '--[a-z][a-z0-9-]*' | sort -u | tr '\n' ' ')
    echo "    $command) words=\"${options% }\" ;;"
  done
  echo "    *) words=\"\" ;;"
  echo "  esac"
  echo "  if [[ \$cur == -* ]]; then"
  echo "    COMPREPLY=(\$(compgen -W \"\$words\" -- \"\$cur\"))"
  echo "  else"
  echo "    COMPREPLY=(\$(compgen -f -- \"\$cur\"))"
  echo "  fi"
  echo "}"
  echo "complete -o filenames -F _quv_sign quv-sign"
} >"$out.tmp"
mv "$out.tmp" "$out"

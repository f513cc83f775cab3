# Writes quv-sign's manual page and bash completion from its own --help
# texts, so that both always list the options the program takes.
#   cmake -DTOOL=path/to/quv-sign -DMAN=quv-sign.1 -DCOMPLETION=quv-sign.bash -P make-docs.cmake
foreach(var TOOL MAN COMPLETION)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "make-docs.cmake needs -D${var}=...")
  endif()
endforeach()

function(tool_output out)
  execute_process(COMMAND "${TOOL}" ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TOOL} ${ARGN} failed: ${rc}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Help text as roff without filling: backslashes escaped, and lines that
# would start with a control character made plain.
function(as_roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${out} ".nf\n${text}.fi\n" PARENT_SCOPE)
endfunction()

# The option names (--long and -s) listed in a help text.
function(option_names out text)
  string(REGEX MATCHALL "\n  (-[a-z],)?--[a-z0-9-]+" found "${text}")
  set(names "")
  foreach(item IN LISTS found)
    string(REGEX REPLACE "^\n  " "" item "${item}")
    string(REPLACE "," ";" item "${item}")
    list(APPEND names ${item})
  endforeach()
  list(REMOVE_DUPLICATES names)
  list(JOIN names " " names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

tool_output(version --version)
string(STRIP "${version}" version)
tool_output(top --help)
string(REGEX MATCH "Subcommands:\n(  [a-z]+[^\n]*\n)+" block "${top}")
string(REGEX MATCHALL "\n  [a-z]+" commands "${block}")
list(TRANSFORM commands REPLACE "^\n  " "")
if(NOT commands)
  message(FATAL_ERROR "no subcommands in ${TOOL} --help")
endif()

as_roff(topRoff "${top}")
set(man ".TH QUV-SIGN 1 \"\" \"${version}\" \"User Commands\"\n")
string(APPEND man ".SH NAME\nquv-sign \\- build, sign, verify and inspect signed images\n")
string(APPEND man ".SH SYNOPSIS\n.B quv-sign\n.I COMMAND\n[\n.I OPTIONS\n]\n")
string(APPEND man ".SH DESCRIPTION\n${topRoff}.SH COMMANDS\n")
set(cases "")
foreach(command IN LISTS commands)
  tool_output(help ${command} --help)
  as_roff(roff "${help}")
  string(APPEND man ".SS ${command}\n${roff}")
  option_names(names "${help}")
  string(APPEND cases "    ${command}) options=\"${names}\" ;;\n")
endforeach()
file(WRITE "${MAN}" "${man}")

list(JOIN commands " " commandWords)
file(WRITE "${COMPLETION}" "# bash completion for quv-sign (${version}), made from its --help texts.
_quv_sign() {
  local cur=\${COMP_WORDS[COMP_CWORD]} options
  if [ \"\$COMP_CWORD\" -eq 1 ]; then
    COMPREPLY=(\$(compgen -W \"${commandWords} --help --version\" -- \"\$cur\"))
    return
  fi
  case \${COMP_WORDS[1]} in
${cases}    *) return ;;
  esac
  if [[ \$cur == -* ]]; then
    COMPREPLY=(\$(compgen -W \"\$options\" -- \"\$cur\"))
  else
    COMPREPLY=(\$(compgen -f -- \"\$cur\"))
  fi
}
complete -o filenames -F _quv_sign quv-sign
")

# quv_shared_library(target WINDOWS_NAME name EXPORT_MAP file): how each of our
# shared libraries is linked. On Windows the DLL is `name`.dll (no "lib"
# prefix); elsewhere only the symbols that the version script `file` names
# leave the library (templates of the standard library would otherwise leak
# out with default visibility), and plain builds insist on a fully resolved
# library (sanitizer runtimes are resolved from the executable, so sanitizer
# builds cannot).
function(quv_shared_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "WINDOWS_NAME;EXPORT_MAP" "")
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${arg_WINDOWS_NAME})
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--version-script=${arg_EXPORT_MAP})
  if(NOT QUV_SANITIZE)
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${arg_EXPORT_MAP})
endfunction()

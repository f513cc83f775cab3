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

# quv_private_cxx_runtime(target...): the C++ runtime (libstdc++, libgcc)
# linked into each target, for the modules whose interfaces are C only (the
# two layers) and for quv-sign, which is a program: no C++ object crosses
# their edges, and they load like C modules (the shared runtime costs every
# start three more objects to map and some 1,800 more symbol look-ups). The
# library and the C interface keep the shared runtime, whose std::string
# their hosts share. Linux and GCC only; sanitizer builds keep the shared
# runtime their interceptors expect.
function(quv_private_cxx_runtime)
  if(WIN32 OR QUV_SANITIZE OR NOT QUV_PRIVATE_CXX_RUNTIME OR
     NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  foreach(target IN LISTS ARGN)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endforeach()
endfunction()

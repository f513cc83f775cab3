# Debian's header-only C++ packages (CLI11, nlohmann-json) serve the Windows
# build as they are, but their package files point at /usr/include, which must
# not be on a cross compiler's include path (it holds the build machine's C
# library headers). The package files beside this one make the same imported
# targets with an include folder that holds only the package's own headers.

# quv_header_only_target(TARGET HEADER-DIR...): an INTERFACE IMPORTED target
# whose include folder links to /usr/include/<HEADER-DIR> for each HEADER-DIR.
function(quv_header_only_target target)
  string(REPLACE "::" "_" folder "${target}")
  set(include_dir "${CMAKE_BINARY_DIR}/quv-header-only/${folder}")
  file(MAKE_DIRECTORY "${include_dir}")
  foreach(sub IN LISTS ARGN)
    if(NOT EXISTS "/usr/include/${sub}")
      message(FATAL_ERROR "${target}: /usr/include/${sub} is missing")
    endif()
    if(NOT EXISTS "${include_dir}/${sub}")
      file(CREATE_LINK "/usr/include/${sub}" "${include_dir}/${sub}" SYMBOLIC)
    endif()
  endforeach()
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${include_dir}"
    INTERFACE_COMPILE_FEATURES cxx_std_11)
endfunction()

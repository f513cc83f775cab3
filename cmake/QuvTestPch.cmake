# One precompiled header (tests/support/test_pch.h: GoogleTest, GoogleMock,
# nlohmann-json, the standard library) for all the test code of a clang build
# tree (the sanitizer trees). Each test program is one or two unity batches,
# so each used to parse those headers and instantiate their templates again;
# clang instantiates them once in the header (-fpch-instantiate-templates),
# which takes 8 % off the AddressSanitizer tree's compile time. GCC gains
# nothing from it (its header is 120 MB to load for each unit), so the GCC
# tree does without.
#
# The header is built twice in tests/support: by quv_test_pch_donor for the
# test programs (position-independent as executables) and by
# quv_test_pch_donor_pic for the test libraries (as shared code). It is
# reused by every C++ target of a test code folder (quv_test_code_folder)
# that links GoogleTest and is compiled with its donor's options, the warning
# set included: clang refuses a precompiled header built with other options.

# quv_test_pch_links_gtest(TARGET OUT): whether TARGET links GoogleTest,
# directly or through the libraries it links.
function(quv_test_pch_links_gtest target out)
  set(pending ${target})
  set(seen)
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    if(current MATCHES "^GTest::")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(imported ${current} IMPORTED)
    set(links)
    if(NOT imported)
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(NOT link MATCHES "[$<>]")
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# quv_share_test_pch(PROGRAM-DONOR LIBRARY-DONOR): the test targets below
# this folder reuse their donor's precompiled header. The two donors share a
# folder and the warning set, so the program donor's options stand for both.
function(quv_share_test_pch program_donor library_donor)
  get_target_property(donor_options ${program_donor} COMPILE_OPTIONS)
  set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  while(dirs)
    list(POP_FRONT dirs dir)
    get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
    list(APPEND dirs ${subdirs})
    get_directory_property(test_folder DIRECTORY ${dir} DEFINITION QUV_TEST_CODE_FOLDER)
    if(NOT test_folder)
      continue()
    endif()
    get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(target STREQUAL program_donor OR target STREQUAL library_donor)
        continue()
      elseif(type STREQUAL "EXECUTABLE")
        set(donor ${program_donor})
      elseif(type MATCHES "^(STATIC|OBJECT)_LIBRARY$")
        set(donor ${library_donor})
      else()
        continue()
      endif()
      get_target_property(options ${target} COMPILE_OPTIONS)
      if(NOT "${options}" STREQUAL "${donor_options}")
        continue()
      endif()
      get_target_property(sources ${target} SOURCES)
      list(FILTER sources INCLUDE REGEX "\\.c$")
      if(sources)
        continue()
      endif()
      quv_test_pch_links_gtest(${target} uses_gtest)
      if(uses_gtest)
        target_precompile_headers(${target} REUSE_FROM ${donor})
      endif()
    endforeach()
  endwhile()
endfunction()

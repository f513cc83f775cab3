# The part of the MinGW-w64 toolchain files (windows/mingw-i686.cmake,
# windows/mingw-x86_64.cmake) that both architectures share; they set
# CMAKE_SYSTEM_PROCESSOR and QUV_MINGW_TRIPLE and include this file.
#
# The C++ runtime (libstdc++, libgcc, winpthread) is not linked statically:
# every module links it dynamically so that a host and the library share one
# std::string implementation and one heap (see windows/README.md).
set(CMAKE_SYSTEM_NAME Windows)

# Every build has debug information; windows/make-dist.sh ships it apart from
# the stripped modules. Without GCC's assignment tracking
# (-fno-var-tracking-assignments), which takes a third of these builds' time:
# the line tables, types and the variables' locations by plain variable
# tracking stay, only some variables of the optimised code show as optimised
# out more often.
set(CMAKE_C_FLAGS_INIT "-g -fno-var-tracking-assignments")
set(CMAKE_CXX_FLAGS_INIT "-g -fno-var-tracking-assignments")

set(CMAKE_C_COMPILER ${QUV_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUV_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUV_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUV_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${QUV_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

# The static OpenSSL built by windows/build-openssl.sh.
set(QUV_MINGW_OPENSSL_ROOT "" CACHE PATH "Prefix of the MinGW OpenSSL build")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUV_MINGW_OPENSSL_ROOT)
if(QUV_MINGW_OPENSSL_ROOT)
  set(OPENSSL_ROOT_DIR ${QUV_MINGW_OPENSSL_ROOT})
  set(OPENSSL_USE_STATIC_LIBS TRUE)
endif()

# Look for libraries and headers only in the target's sysroot and in the
# OpenSSL prefix; programs come from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${QUV_MINGW_TRIPLE} ${QUV_MINGW_OPENSSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's header-only packages, without /usr/include on the include path.
set(CLI11_DIR ${CMAKE_CURRENT_LIST_DIR}/cmake/CLI11 CACHE PATH "")
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/cmake/nlohmann_json CACHE PATH "")

# The PKCS#11 header of the HSM layer: p11-kit's, the same on every platform
# (the folder holds nothing but p11-kit's own headers).
set(HSMLIB2_PKCS11_INCLUDE_DIR /usr/include/p11-kit-1 CACHE PATH "")

# Programs built here run under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine CACHE STRING "")

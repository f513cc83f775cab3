# Debian packages with CPack (cpack -G DEB in the build folder):
#   libquv-mobile-signing0       the library and its two layers
#   libquv-mobile-signing-dev    headers, CMake package, pkg-config files, the
#                                examples and quv_signing_c(3)
#   quv-sign                     the command-line tool
#   quv-signing-service          the reference signing service and its systemd unit
#   python3-quv-signing          the Python package over the runtime's C interface
# Dependencies on system libraries come from dpkg-shlibdeps, those between the
# packages are exact versions. Packages are reproducible: every time stamp is
# SOURCE_DATE_EPOCH (the last commit's time unless set). What CPack cannot
# write (Multi-Arch, no ldconfig-only maintainer scripts) scripts/package-build.sh
# adds afterwards (cmake/debian/finish-deb.sh, with the table written below).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quv-mobile-signing)
set(CPACK_PACKAGE_VENDOR "quv_mobile_signing authors")
set(CPACK_PACKAGE_CONTACT "${QUV_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev cli python)
if(TARGET quv-signing-service)
  list(APPEND CPACK_COMPONENTS_ALL service)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The library and the layers of this build, for dpkg-shlibdeps to find.
get_target_property(hsmlib2_dir hsmlib2 BINARY_DIR)
get_target_property(client_dir Client BINARY_DIR)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR} ${hsmlib2_dir} ${client_dir})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(exact "(= ${PROJECT_VERSION})")

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${QUV_PACKAGE_RUNTIME})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "signing client library for software images
quv_mobile_signing builds the signed header of a software image, signs
arbitrary data (RSA-2048 over SHA-256), hands out the signing public key and
asks a remote signing service for a client's permissions. Keys live in a PEM
file, in a hardware security module (PKCS#11) or in the signing service.

This package holds the shared library and its two private layers (HSM and
signing service client).")
# The shlibs file of the library package (only it ships shared objects; the
# layers in the private folder are named there for the programs' dpkg-shlibdeps),
# the symbols file of the two public libraries (the ABI as dpkg-gensymbols
# records it; the packages stage compares it with the built libraries) and
# the ldconfig trigger.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/runtime/symbols
  ${PROJECT_SOURCE_DIR}/cmake/debian/runtime/triggers)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${QUV_PACKAGE_DEV})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_ARCHITECTURE ${CMAKE_LIBRARY_ARCHITECTURE_DEBIAN})
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${QUV_PACKAGE_RUNTIME} ${exact}")
set(CPACK_DEBIAN_DEV_DESCRIPTION "signing client library for software images (development files)
quv_mobile_signing builds the signed header of a software image and signs
data with RSA-2048 over SHA-256, with keys in a PEM file, an HSM or a remote
signing service.

This package holds the public headers, the CMake package
(find_package(quv_mobile_signing)), the pkg-config files quv_mobile_signing
and quv_signing_c, the manual page quv_signing_c(3) and an example host in
C, C++ and Python.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME ${QUV_PACKAGE_CLI})
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
# libp11-kit0: quv-sign loads it at run time (dlopen) to parse PKCS#11 URIs.
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "${QUV_PACKAGE_RUNTIME} ${exact}, libp11-kit0")
set(CPACK_DEBIAN_CLI_DESCRIPTION "build, sign, verify and inspect signed software images
quv-sign is the command-line tool of quv_mobile_signing: it builds the signed
header of an image, writes raw signatures and public keys, verifies and
inspects images, and queries a signing service's permissions.")

set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${QUV_PACKAGE_SERVICE})
set(CPACK_DEBIAN_SERVICE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_SERVICE_PACKAGE_DEPENDS "${QUV_PACKAGE_RUNTIME} ${exact}, adduser")
set(CPACK_DEBIAN_SERVICE_DESCRIPTION "reference signing service for quv_mobile_signing clients
quv-signing-service signs for quv_mobile_signing clients over HTTPS with
client certificates, with keys in PEM files or on PKCS#11 tokens, and writes
an audit line for every request. It runs under systemd as the system user
quv-signing, with its configuration in /etc/quv-signing-service.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/package/debian/service/conffiles
  ${PROJECT_BINARY_DIR}/package/debian/service/postinst
  ${PROJECT_BINARY_DIR}/package/debian/service/prerm
  ${PROJECT_BINARY_DIR}/package/debian/service/postrm)
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME ${QUV_PACKAGE_PYTHON})
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any, ${QUV_PACKAGE_RUNTIME} ${exact}")
set(CPACK_DEBIAN_PYTHON_DESCRIPTION "signing client library for software images (Python 3)
quv_mobile_signing builds the signed header of a software image and signs
data with RSA-2048 over SHA-256, with keys in a PEM file, an HSM or a remote
signing service.

This package holds the Python 3 module quv_signing, pure Python over the
library's C interface (ctypes).")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/python/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/python/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Multi-Arch, for cmake/debian/finish-deb.sh: the library and its development
# files install side by side for several architectures (every shared file is
# the same for all); the programs serve any architecture's packages.
file(WRITE ${PROJECT_BINARY_DIR}/package/debian/multi-arch.txt
  "${QUV_PACKAGE_RUNTIME} same\n${QUV_PACKAGE_DEV} same\n${QUV_PACKAGE_CLI} foreign\n${QUV_PACKAGE_SERVICE} foreign\n")

foreach(script conffiles postinst prerm postrm)
  configure_file(cmake/debian/service.${script}.in
    ${PROJECT_BINARY_DIR}/package/debian/service/${script} @ONLY)
endforeach()

# cpack reads this when it runs: the packages' time stamps.
set(QUV_CPACK_SOURCE_DATE_EPOCH "${QUV_SOURCE_DATE_EPOCH}")
configure_file(cmake/QuvCPackOptions.cmake.in ${PROJECT_BINARY_DIR}/package/QuvCPackOptions.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/package/QuvCPackOptions.cmake)

include(CPack)

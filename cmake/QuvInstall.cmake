# Installation (cmake --install, and the Debian packages of QuvPackaging.cmake).
#
#   INCLUDEDIR/quv_mobile_signing.h, quv_image_layout.h, quv_mobile_signing_version.h,
#             quv_signing_ptr.h
#   LIBDIR/libquv_mobile_signing.so.0 -> .so.0.4.3 (and the .so link for linking)
#   LIBDIR/quv_mobile_signing/libhsmlib2.so.0, libClient.so.0 (-> .so.0.4.3)
#   LIBDIR/cmake/quv_mobile_signing/   find_package(quv_mobile_signing): quv::mobile_signing
#   LIBDIR/pkgconfig/quv_mobile_signing.pc, quv_signing_c.pc
#   DATAROOTDIR/doc/<dev package>/examples/, MANDIR/man3/quv_signing_c.3
#   lib/python3/dist-packages/quv_signing (component python only, for the
#   python3 package: not part of a plain cmake --install)
#   BINDIR/quv-sign, SBINDIR/quv-signing-service
#   DATAROOTDIR/doc/<package>/, MANDIR, bash completion, the systemd unit
#
# The two layers are the library's private dependencies, so they live in the
# library's own folder and nothing with a generic name lands in LIBDIR; the
# C interface and quv-sign carry the library's core inside them and load the
# layers from there too, not the library. Every
# installed ELF file finds what it needs through a RUNPATH relative to itself
# ($ORIGIN), so an installed tree works wherever it is copied. Components:
# runtime (the library and its layers), dev, cli (quv-sign), service.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Time stamps written by the build and the packages (change logs, manual
# pages, package files) are the last commit's, unless SOURCE_DATE_EPOCH is set.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND git -C ${PROJECT_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0 AND epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
set(QUV_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
set(QUV_PACKAGE_MAINTAINER "quv_mobile_signing maintainers <quv-signing@example.com>"
  CACHE STRING "Maintainer named in the packages and their change logs")

set(QUV_PRIVATE_LIBDIR ${CMAKE_INSTALL_LIBDIR}/quv_mobile_signing)
# Installed for /usr (the Debian packages), settings go to /etc and the
# systemd unit to /lib/systemd/system; under any other prefix both stay inside it.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(QUV_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_FULL_SYSCONFDIR})
  set(QUV_INSTALL_UNITDIR /lib/systemd/system)
else()
  set(QUV_INSTALL_SYSCONFDIR ${CMAKE_INSTALL_SYSCONFDIR})
  set(QUV_INSTALL_UNITDIR lib/systemd/system)
endif()
# The Debian package names; each package's documents go to doc/<package>.
set(QUV_PACKAGE_RUNTIME libquv-mobile-signing${PROJECT_VERSION_MAJOR})
set(QUV_PACKAGE_DEV libquv-mobile-signing-dev)
set(QUV_PACKAGE_CLI quv-sign)
set(QUV_PACKAGE_SERVICE quv-signing-service)
set(QUV_PACKAGE_PYTHON python3-quv-signing)

# $ORIGIN-relative RUNPATH from folder FROM (relative to the prefix) to TO.
function(quv_origin_rpath out from to)
  file(RELATIVE_PATH rel /${from} /${to})
  if(rel STREQUAL "")
    set(${out} "$ORIGIN" PARENT_SCOPE)
  else()
    set(${out} "$ORIGIN/${rel}" PARENT_SCOPE)
  endif()
endfunction()

# The layers carry the project's version as their SONAME's.
set_target_properties(hsmlib2 Client PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# The library, the C interface and quv-sign (both carry the library's core)
# load the layers from the private folder.
quv_origin_rpath(rpath_library ${CMAKE_INSTALL_LIBDIR} ${QUV_PRIVATE_LIBDIR})
set_target_properties(quv_mobile_signing quv_signing_c PROPERTIES INSTALL_RPATH "${rpath_library}")
quv_origin_rpath(rpath_cli ${CMAKE_INSTALL_BINDIR} ${QUV_PRIVATE_LIBDIR})
set_target_properties(quv-sign PROPERTIES INSTALL_RPATH "${rpath_cli}")
if(TARGET quv-signing-service)
  quv_origin_rpath(rpath_service ${CMAKE_INSTALL_SBINDIR} ${QUV_PRIVATE_LIBDIR})
  set_target_properties(quv-signing-service PROPERTIES INSTALL_RPATH "${rpath_service}")
endif()

# The library, its header and its package files.
set_target_properties(quv_mobile_signing PROPERTIES EXPORT_NAME mobile_signing)
target_include_directories(quv_mobile_signing INTERFACE
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS quv_mobile_signing EXPORT quv_mobile_signing_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT runtime NAMELINK_COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(TARGETS hsmlib2 Client
  LIBRARY DESTINATION ${QUV_PRIVATE_LIBDIR} COMPONENT runtime NAMELINK_SKIP
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES include/quv_mobile_signing.h include/quv_image_layout.h include/quv_signing_ptr.h
  ${QUV_GENERATED_INCLUDE_DIR}/quv_mobile_signing_version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(QUV_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quv_mobile_signing)
install(EXPORT quv_mobile_signing_targets NAMESPACE quv:: FILE quv_mobile_signingTargets.cmake
  DESTINATION ${QUV_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(cmake/quv_mobile_signingConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/quv_mobile_signingConfig.cmake
  INSTALL_DESTINATION ${QUV_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/quv_mobile_signingConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/quv_mobile_signingConfig.cmake
  ${PROJECT_BINARY_DIR}/package/quv_mobile_signingConfigVersion.cmake
  DESTINATION ${QUV_CMAKE_DIR} COMPONENT dev)

# pkg-config: canonical files naming the prefix they are installed into
# (prefix=/usr for the packages), written at install time so that
# `cmake --install --prefix` gets its own. A staged or moved tree is read with
# PKG_CONFIG_SYSROOT_DIR.
foreach(pc quv_mobile_signing quv_signing_c)
  install(CODE "
    set(PROJECT_VERSION ${PROJECT_VERSION})
    set(CMAKE_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
    set(CMAKE_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/package/${pc}.pc @ONLY)"
    COMPONENT dev)
  install(FILES ${PROJECT_BINARY_DIR}/package/${pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()
# The example hosts, beside the development files.
install(FILES examples/c/sign_example.c examples/cpp/sign_example.cpp
  examples/python/sign_example.py
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUV_PACKAGE_DEV}/examples COMPONENT dev)
# The Python package, for the python3 package only (a prefix of one's own
# takes it with pip; see python/).
install(FILES python/quv_signing/__init__.py python/quv_signing/_native.py
  python/quv_signing/py.typed
  DESTINATION lib/python3/dist-packages/quv_signing COMPONENT python EXCLUDE_FROM_ALL)

# The programs.
install(TARGETS quv-sign RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli)
if(TARGET quv-signing-service)
  install(TARGETS quv-signing-service RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT service)
  install(FILES service/systemd/quv-signing-service.service
    DESTINATION ${QUV_INSTALL_UNITDIR} COMPONENT service)
  install(FILES service/systemd/quv-signing-service.default
    DESTINATION ${QUV_INSTALL_SYSCONFDIR}/default RENAME quv-signing-service COMPONENT service)
  install(FILES service/systemd/service.json.example
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUV_PACKAGE_SERVICE}/examples
    RENAME service.json COMPONENT service)
  # What makes a test PKI and the other files the example names.
  install(FILES scripts/example-service-files.sh
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUV_PACKAGE_SERVICE}/examples
    COMPONENT service)
endif()

# Documents of each package: the licence, the third-party notices, the
# copyright and change log files Debian wants, and its guides:
#   quv_install_docs(COMPONENT PACKAGE [SOURCE-FILE NAME]...)
function(quv_install_docs component package)
  set(dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
  install(FILES LICENSE THIRD-PARTY-NOTICES.txt ${PROJECT_BINARY_DIR}/package/copyright
    DESTINATION ${dir} COMPONENT ${component})
  configure_file(cmake/changelog.in ${PROJECT_BINARY_DIR}/package/${package}/changelog @ONLY)

  list(APPEND QUV_PACKAGE_CHANGELOGS ${PROJECT_BINARY_DIR}/package/${package}/changelog.gz)
  set(QUV_PACKAGE_CHANGELOGS ${QUV_PACKAGE_CHANGELOGS} PARENT_SCOPE)
  install(FILES ${PROJECT_BINARY_DIR}/package/${package}/changelog.gz
    DESTINATION ${dir} COMPONENT ${component})
  while(ARGN)
    list(POP_FRONT ARGN file name)
    install(FILES ${file} DESTINATION ${dir} RENAME ${name} COMPONENT ${component})
  endwhile()
endfunction()
string(TIMESTAMP QUV_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(READ THIRD-PARTY-NOTICES.txt QUV_NOTICES)
configure_file(cmake/copyright.in ${PROJECT_BINARY_DIR}/package/copyright @ONLY)
quv_install_docs(runtime ${QUV_PACKAGE_RUNTIME}
  platform/hsmlib2/README.md hsmlib2.md platform/client/README.md client.md)
quv_install_docs(dev ${QUV_PACKAGE_DEV} README.md README.md)
quv_install_docs(cli ${QUV_PACKAGE_CLI} README.md README.md)
if(TARGET quv-signing-service)
  quv_install_docs(service ${QUV_PACKAGE_SERVICE}
    service/README.md README.md platform/hsmlib2/README.md hsmlib2.md)
endif()
quv_install_docs(python ${QUV_PACKAGE_PYTHON} README.md README.md)
# Compressed as Debian wants them, without a time stamp or file name inside.
foreach(changelog IN LISTS QUV_PACKAGE_CHANGELOGS)
  string(REGEX REPLACE "[.]gz$" "" plain ${changelog})
  add_custom_command(OUTPUT ${changelog} COMMAND gzip -9nc ${plain} > ${changelog}
    DEPENDS ${plain} VERBATIM)
endforeach()
add_custom_target(quv_changelogs ALL DEPENDS ${QUV_PACKAGE_CHANGELOGS})

# Manual pages and the bash completion, made from the programs' --help texts
# (programs built here run here only in a native, uninstrumented build):
# quv-sign's own (tools/quv-sign makes them), the service's here. Debian
# wants manual pages compressed, without a time stamp inside.
if(NOT CMAKE_CROSSCOMPILING AND NOT QUV_SANITIZE)
  set(generated ${PROJECT_BINARY_DIR}/package)
  # The date of the pages: rewritten only when SOURCE_DATE_EPOCH changes.
  file(CONFIGURE OUTPUT ${generated}/source-date-epoch CONTENT "${QUV_SOURCE_DATE_EPOCH}\n")
  set(docs "")
  if(QUV_SIGN_MAN_PAGE AND QUV_SIGN_COMPLETION)
    add_custom_command(OUTPUT ${generated}/quv-sign.1.gz
      COMMAND gzip -9nc ${QUV_SIGN_MAN_PAGE} > ${generated}/quv-sign.1.gz
      DEPENDS ${QUV_SIGN_MAN_PAGE} VERBATIM)
    list(APPEND docs ${generated}/quv-sign.1.gz)
    install(FILES ${generated}/quv-sign.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cli)
    install(FILES ${QUV_SIGN_COMPLETION}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
      RENAME quv-sign COMPONENT cli)
  endif()
  # The C interface's page (cmake/debian/quv_signing_c.3, dated like the others).
  string(TIMESTAMP QUV_MAN_DATE "%Y-%m-%d" UTC)
  configure_file(cmake/debian/quv_signing_c.3 ${generated}/quv_signing_c.3 @ONLY)
  add_custom_command(OUTPUT ${generated}/quv_signing_c.3.gz
    COMMAND gzip -9nc ${generated}/quv_signing_c.3 > ${generated}/quv_signing_c.3.gz
    DEPENDS ${generated}/quv_signing_c.3 VERBATIM)
  list(APPEND docs ${generated}/quv_signing_c.3.gz)
  install(FILES ${generated}/quv_signing_c.3.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
  if(TARGET quv-signing-service)
    add_custom_command(OUTPUT ${generated}/quv-signing-service.8.gz
      COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${QUV_SOURCE_DATE_EPOCH}
        QUV_MAN_SECTIONS=${PROJECT_SOURCE_DIR}/service/quv-signing-service.8.sections
        bash ${PROJECT_SOURCE_DIR}/cmake/quv-man-page.sh $<TARGET_FILE:quv-signing-service>
        quv-signing-service 8 ${PROJECT_VERSION} "reference signing service for quv_mobile_signing clients"
        ${generated}/quv-signing-service.8 audit-verify
      COMMAND gzip -9nf ${generated}/quv-signing-service.8
      DEPENDS quv-signing-service ${PROJECT_SOURCE_DIR}/cmake/quv-man-page.sh
        ${PROJECT_SOURCE_DIR}/service/quv-signing-service.8.sections
        ${generated}/source-date-epoch
      COMMENT "Manual page of quv-signing-service")
    list(APPEND docs ${generated}/quv-signing-service.8.gz)
    install(FILES ${generated}/quv-signing-service.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
      COMPONENT service)
  endif()
  add_custom_target(quv_manuals ALL DEPENDS ${docs})
endif()

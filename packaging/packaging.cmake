# SPDX-License-Identifier: Apache-2.0
# Installing and packaging: `health-server` (the `healthd` target, built as build/server) and
# `health-probe` go to bin/, with the systemd unit, the manual pages and the copyright file.
# Only the two programs' targets are named here.
include(GNUInstallDirs)

set(HEALTHD_PACKAGE health-server)
set(HEALTHD_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(HEALTHD_STAGING_DIR ${CMAKE_BINARY_DIR}/packaging)

# A fully static pair for empty roots and scratch images: glibc linked in (its error texts are
# the ones the log lines carry), liburing too when the build found its static archive, no
# symbols. Position independent, so the kernel still places it at random.
option(HEALTHD_STATIC "Link health-server and health-probe statically, stripped" OFF)
if(HEALTHD_STATIC)
  foreach(program healthd health_probe)
    target_link_options(${program} PRIVATE -static-pie -s)
  endforeach()
  set_target_properties(healthd PROPERTIES OUTPUT_NAME ${HEALTHD_PACKAGE})
endif()

install(PROGRAMS $<TARGET_FILE:healthd> DESTINATION ${CMAKE_INSTALL_BINDIR} RENAME ${HEALTHD_PACKAGE})
install(PROGRAMS $<TARGET_FILE:health_probe> DESTINATION ${CMAKE_INSTALL_BINDIR})
# Stripped on request (`--strip`, and always in the package), with the compiler's notes.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(program ${HEALTHD_PACKAGE} $<TARGET_FILE_NAME:health_probe>)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\${program}\"
                      COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
  endif()")
# Full RELRO for both: the symbol table is bound at start and then read-only. The probe's own
# code also gets the checked libc calls (they need an optimised build).
foreach(program healthd health_probe)
  target_link_options(${program} PRIVATE -Wl,-z,relro,-z,now)
endforeach()
foreach(part probe health_probe)
  target_compile_definitions(${part} PRIVATE $<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
endforeach()
# What is shipped (make install, make deb, make static, make release) is built so:
# - with the checked libc calls everywhere, the server's libraries too: a copy into an object
#   whose size the compiler knows is checked against that size, and one that would overrun ends
#   the process. Never in a Debug build: glibc's checks need optimisation.
# - the same bytes from the same sources wherever they are checked out: the source and build
#   folders are written as "." into anything the compiler records, and the build ID is the hash
#   of the program's contents. (File times come from SOURCE_DATE_EPOCH, which the Makefile sets
#   from the last commit; CPack and the image writer take it from there.)
# The Makefile turns this on for those trees; the test, sanitizer and benchmark trees build as
# before, with their paths kept for the debugger.
option(HEALTHD_SHIPPED "Build as shipped: _FORTIFY_SOURCE=2, no build paths, content build IDs" OFF)
if(HEALTHD_SHIPPED)
  add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)
  add_link_options(-Wl,--build-id=sha1)
  # Each program's link map beside it in the build tree (never shipped): every file the linker
  # read, and which archive members it took. The SBOMs name the packages of those files
  # (packaging/sbom.py), and the checks read them to show where each came from.
  target_link_options(healthd PRIVATE "-Wl,-Map=${CMAKE_BINARY_DIR}/${HEALTHD_PACKAGE}.map")
  target_link_options(health_probe PRIVATE "-Wl,-Map=${CMAKE_BINARY_DIR}/health-probe.map")
  # The compiler that builds them, resolved (c++ -> x86_64-linux-gnu-g++-12), for the SBOMs.
  file(REAL_PATH ${CMAKE_CXX_COMPILER} HEALTHD_COMPILER)
  file(WRITE ${CMAKE_BINARY_DIR}/compiler.txt "${HEALTHD_COMPILER}\n")
endif()

# The unit names the program by its installed path, which is known only when installing
# (`--prefix`, or /usr inside the package). The sources name the paths under /usr.
set(HEALTHD_UNIT_DIR lib/systemd/system)
install(CODE "
  file(READ \"${HEALTHD_PACKAGING_DIR}/${HEALTHD_PACKAGE}.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/\" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" unit \"\${unit}\")
  file(WRITE \"${HEALTHD_STAGING_DIR}/${HEALTHD_PACKAGE}.service\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${HEALTHD_UNIT_DIR}\" TYPE FILE
       FILES \"${HEALTHD_STAGING_DIR}/${HEALTHD_PACKAGE}.service\")")

# Manual pages and the change log are installed compressed, as Debian has them: gzip -9 with no
# name or time stamp inside, so the same source makes the same bytes. With REPLACE and WITH, a
# page that names an installed path gets it for the prefix first, as the unit does; WITH may
# name \${CMAKE_INSTALL_PREFIX}, which is read when installing.
function(healthd_install_gzipped source destination)
  cmake_parse_arguments(arg "" "REPLACE;WITH" "" ${ARGN})
  get_filename_component(name ${source} NAME)
  set(staged ${HEALTHD_STAGING_DIR}/${name}.gz)
  set(prepare "")
  if(arg_REPLACE)
    set(prepare "
    file(READ \"${source}\" text)
    string(REPLACE \"${arg_REPLACE}\" \"${arg_WITH}\" text \"\${text}\")
    file(WRITE \"${HEALTHD_STAGING_DIR}/${name}\" \"\${text}\")")
    set(source ${HEALTHD_STAGING_DIR}/${name})
  endif()
  install(CODE "
    file(MAKE_DIRECTORY \"${HEALTHD_STAGING_DIR}\")${prepare}
    execute_process(COMMAND gzip -9n -c \"${source}\" OUTPUT_FILE \"${staged}\" COMMAND_ERROR_IS_FATAL ANY)
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE FILES \"${staged}\")")
endfunction()
# The server's page names the unit's path.
healthd_install_gzipped(${HEALTHD_PACKAGING_DIR}/${HEALTHD_PACKAGE}.8 ${CMAKE_INSTALL_MANDIR}/man8
                        REPLACE "/usr/${HEALTHD_UNIT_DIR}/" WITH "\${CMAKE_INSTALL_PREFIX}/${HEALTHD_UNIT_DIR}/")
healthd_install_gzipped(${HEALTHD_PACKAGING_DIR}/health-probe.1 ${CMAKE_INSTALL_MANDIR}/man1)
set(HEALTHD_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${HEALTHD_PACKAGE})
# A build of a commit that is not a release gets an entry of its own on top of the change log, as
# Debian's snapshot builds do: the package's version and its change log's agree. Its date is the
# commit's (SOURCE_DATE_EPOCH, which string(TIMESTAMP) reads), so the same commit gives the same
# bytes.
file(STRINGS ${HEALTHD_PACKAGING_DIR}/debian/changelog HEALTHD_CHANGELOG_TOP LIMIT_COUNT 1)
string(REGEX MATCH "^${HEALTHD_PACKAGE} \\(([^)]+)\\)" HEALTHD_CHANGELOG_TOP "${HEALTHD_CHANGELOG_TOP}")
set(HEALTHD_CHANGELOG ${HEALTHD_PACKAGING_DIR}/debian/changelog)
if(NOT CMAKE_MATCH_1 STREQUAL HEALTHD_VERSION_STRING)
  file(READ ${HEALTHD_PACKAGING_DIR}/debian/changelog HEALTHD_CHANGELOG_TEXT)
  string(TIMESTAMP HEALTHD_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(HEALTHD_CHANGELOG ${CMAKE_BINARY_DIR}/changelog)
  file(WRITE ${HEALTHD_CHANGELOG} "${HEALTHD_PACKAGE} (${HEALTHD_VERSION_STRING}) unstable; urgency=medium

  * A build of a commit after ${CMAKE_MATCH_1}, not a release.

 -- healthd maintainers <maintainers@users.noreply.c-seed-5bf2b1d2.example>  ${HEALTHD_CHANGELOG_DATE}

${HEALTHD_CHANGELOG_TEXT}")
endif()
healthd_install_gzipped(${HEALTHD_CHANGELOG} ${HEALTHD_DOC_DIR})
install(FILES ${HEALTHD_PACKAGING_DIR}/debian/copyright DESTINATION ${HEALTHD_DOC_DIR})

# The Debian package: `cpack -G DEB` in the build folder writes health-server_<version>_<arch>.deb
# there. dpkg-shlibdeps works out what the programs need; the maintainer scripts stop the
# service before removal and leave no enablement behind.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${HEALTHD_PACKAGE})
set(CPACK_PACKAGE_VERSION ${HEALTHD_VERSION_STRING})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGE_CONTACT "healthd maintainers <maintainers@users.noreply.c-seed-5bf2b1d2.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small HTTP/1.x server that answers health probes")
# CPack makes the control file's description: the summary, then these lines indented, an
# empty line as " .".
set(CPACK_PACKAGE_DESCRIPTION "health-server listens on TCP port 8080 on every local address and answers
/health, whatever the method, with status 200 and a 16-byte JSON body. It
takes no arguments, reads no configuration and keeps no state.

The package also holds health-probe, a client that checks the server and
exits 0 when it is healthy, for container health checks without curl, and a
hardened systemd unit.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# CPack takes the build machine's architecture unless told; a cross build names its target's.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
endif()
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# A cross build's dependencies come from the Makefile (cmake/arm64-deps.sh works them out): the
# target's libraries are not installed packages that dpkg-shlibdeps could look up.
set(HEALTHD_DEB_DEPENDS "" CACHE STRING "The package's Depends line, instead of dpkg-shlibdeps's")
if(HEALTHD_DEB_DEPENDS)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS ${HEALTHD_DEB_DEPENDS})
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${HEALTHD_PACKAGING_DIR}/debian/postinst
    ${HEALTHD_PACKAGING_DIR}/debian/prerm
    ${HEALTHD_PACKAGING_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

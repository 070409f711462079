# SPDX-License-Identifier: Apache-2.0
# `make uninstall`: removes the files that `make install` put in place, as its manifest lists
# them (CMake records them under the prefix, without DESTDIR), each under $DESTDIR. Directories
# are left, even emptied ones: bin/, lib/systemd/system and share/man/* are shared with others.
#
#   DESTDIR=... cmake -DHEALTHD_MANIFEST=FILE -P packaging/uninstall.cmake
if(NOT HEALTHD_MANIFEST OR NOT EXISTS "${HEALTHD_MANIFEST}")
  message(FATAL_ERROR "no record of an installation (${HEALTHD_MANIFEST}): run make install first")
endif()

file(STRINGS "${HEALTHD_MANIFEST}" installed)
foreach(path IN LISTS installed)
  set(file "$ENV{DESTDIR}${path}")
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing: ${file}")
    file(REMOVE "${file}")
  else()
    message(STATUS "Already gone: ${file}")
  endif()
endforeach()

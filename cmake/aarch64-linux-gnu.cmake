# SPDX-License-Identifier: Apache-2.0
# Cross-building for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
# against the root of Debian's own arm64 packages (glibc, GCC's runtime, liburing) that
# cmake/arm64-deps.sh unpacks into build-arm64-deps/ (HEALTHD_ARM64_SYSROOT names another). The
# programs this build makes run on the build machine under qemu-user, which ctest and the tests
# that start the server or the probe put in front of them.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

if(NOT HEALTHD_ARM64_SYSROOT)
  set(HEALTHD_ARM64_SYSROOT ${CMAKE_CURRENT_LIST_DIR}/../build-arm64-deps)
endif()
get_filename_component(HEALTHD_ARM64_SYSROOT ${HEALTHD_ARM64_SYSROOT} ABSOLUTE)
# try_compile projects read the toolchain file again: they get the same root.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HEALTHD_ARM64_SYSROOT)
set(HEALTHD_ARM64_GCC_DIR ${HEALTHD_ARM64_SYSROOT}/usr/lib/gcc/aarch64-linux-gnu/12)
if(NOT EXISTS ${HEALTHD_ARM64_GCC_DIR}/crtbeginS.o OR NOT EXISTS ${HEALTHD_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/libc.a)
  message(FATAL_ERROR "no arm64 root at ${HEALTHD_ARM64_SYSROOT}: run cmake/arm64-deps.sh ${HEALTHD_ARM64_SYSROOT}")
endif()

# C for GoogleTest's own project, when it is built from its sources here.
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_SYSROOT ${HEALTHD_ARM64_SYSROOT})

# --sysroot alone is not enough: the cross compiler looks in its own directories first, for
# glibc's headers, crt1.o, libc.a (/usr/aarch64-linux-gnu, from libc6-dev-arm64-cross), and for
# crtbegin*.o, libgcc, libstdc++ and the C++ headers (/usr/lib/gcc-cross, /usr/aarch64-linux-gnu/
# include/c++). So the root's own GCC directory and library directory come first for start files
# and libraries (-B, -L), and the header search is the root's alone (-nostdinc, -nostdinc++, then
# each directory as GCC would order them). The compiler itself stays the cross one: only what is
# built into the programs comes from the root. packaging/checks/libraries.sh reads the links'
# maps to show that every file linked is the root's.
set(HEALTHD_ARM64_C_FLAGS
  -B${HEALTHD_ARM64_GCC_DIR}/ -B${HEALTHD_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/
  -nostdinc -isystem ${HEALTHD_ARM64_GCC_DIR}/include
  -isystem ${HEALTHD_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu -isystem ${HEALTHD_ARM64_SYSROOT}/usr/include)
set(HEALTHD_ARM64_CXX_FLAGS
  -B${HEALTHD_ARM64_GCC_DIR}/ -B${HEALTHD_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/
  -nostdinc -nostdinc++ -isystem ${HEALTHD_ARM64_SYSROOT}/usr/include/c++/12
  -isystem ${HEALTHD_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu/c++/12
  -isystem ${HEALTHD_ARM64_SYSROOT}/usr/include/c++/12/backward -isystem ${HEALTHD_ARM64_GCC_DIR}/include
  -isystem ${HEALTHD_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu -isystem ${HEALTHD_ARM64_SYSROOT}/usr/include)
list(JOIN HEALTHD_ARM64_C_FLAGS " " CMAKE_C_FLAGS_INIT)
list(JOIN HEALTHD_ARM64_CXX_FLAGS " " CMAKE_CXX_FLAGS_INIT)
set(HEALTHD_ARM64_LINK_FLAGS "-L${HEALTHD_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu -L${HEALTHD_ARM64_SYSROOT}/lib/aarch64-linux-gnu")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${HEALTHD_ARM64_LINK_FLAGS})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${HEALTHD_ARM64_LINK_FLAGS})

set(CMAKE_FIND_ROOT_PATH ${HEALTHD_ARM64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The dynamic loader and the shared libraries of a dynamically linked program are the root's
# (qemu's -L); a static program needs none of them.
find_program(HEALTHD_QEMU NAMES qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HEALTHD_QEMU} -L ${HEALTHD_ARM64_SYSROOT})

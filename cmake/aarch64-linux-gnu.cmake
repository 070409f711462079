# SPDX-License-Identifier: Apache-2.0
# Cross-building for 64-bit Arm Linux with Debian's cross compiler (g++-aarch64-linux-gnu):
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
# The programs this build makes run on the build machine under qemu-user, which ctest and the
# tests that start the server or the probe put in front of them. Libraries and headers come from
# the cross toolchain's root only, never from the build machine's own /usr.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(HEALTHD_CROSS_ROOT /usr/aarch64-linux-gnu)

# C for GoogleTest's own project, when it is built from its sources here.
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_FIND_ROOT_PATH ${HEALTHD_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The dynamic loader and the shared libraries of a dynamically linked program are looked up under
# the cross toolchain's root (-L); a static program needs none of them.
find_program(HEALTHD_QEMU NAMES qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${HEALTHD_QEMU} -L ${HEALTHD_CROSS_ROOT})

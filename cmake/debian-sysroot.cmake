# SPDX-License-Identifier: MIT
# Where a Debian cross compiler's target files are, for every cross build
# (Linux and Windows), included by linux-cross.cmake and mingw-w64.cmake once
# the toolchain file has set QORDEXT_TRIPLET: libraries, headers and packages
# come from /usr/TRIPLET, programs from the build machine.
set(QORDEXT_SYSROOT /usr/${QORDEXT_TRIPLET})
set(CMAKE_FIND_ROOT_PATH ${QORDEXT_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# SPDX-License-Identifier: MIT
# Cross build for 32-bit x86 Linux (Debian i386) with Debian's
# g++-i686-linux-gnu. An x86-64 machine runs the programs itself, given the
# i386 C library (libc6:i386).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(QORDEXT_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

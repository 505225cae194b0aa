# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM Linux as old as ARMv6, the processor of the
# Raspberry Pi 1 and Zero, with Debian's g++-arm-linux-gnueabi (armel). Only
# the static tarball program is built this way: it needs no C library on the
# system, so the float ABI of the system it runs on does not matter. The
# tests run under qemu-user as an ARM1176.
set(CMAKE_SYSTEM_PROCESSOR armv6l)
set(QORDEXT_TRIPLET arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_C_FLAGS_INIT "-march=armv6 -marm")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -marm")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -cpu arm1176 -L ${QORDEXT_SYSROOT})

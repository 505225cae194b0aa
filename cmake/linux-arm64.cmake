# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM Linux (Raspberry Pi OS, Debian arm64) with
# Debian's g++-aarch64-linux-gnu; the tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QORDEXT_TRIPLET aarch64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L ${QORDEXT_SYSROOT})

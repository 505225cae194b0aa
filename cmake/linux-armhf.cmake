# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM Linux with hardware floating point (Raspberry Pi
# OS armhf) with Debian's g++-arm-linux-gnueabihf; the tests run under
# qemu-user.
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(QORDEXT_TRIPLET arm-linux-gnueabihf)
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L ${QORDEXT_SYSROOT})

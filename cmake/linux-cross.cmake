# SPDX-License-Identifier: MIT
# What every Linux cross build shares, included by its toolchain file once it
# has set QORDEXT_TRIPLET (Debian's cross compiler prefix), the processor and,
# where the build machine cannot run the programs itself, the emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${QORDEXT_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QORDEXT_TRIPLET}-g++)

# Debian's cross sysroot: the target's C library and C++ runtime.
include(${CMAKE_CURRENT_LIST_DIR}/debian-sysroot.cmake)

# SPDX-License-Identifier: MIT
# What both Windows cross builds share, with Debian's MinGW-w64 (posix
# threads), included by their toolchain files once they have set
# QORDEXT_TRIPLET and the processor.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${QORDEXT_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QORDEXT_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QORDEXT_TRIPLET}-windres)

# MinGW-w64's headers and libraries.
include(${CMAKE_CURRENT_LIST_DIR}/debian-sysroot.cmake)

# Every program runs on its own: the C++ runtime, libgcc and the thread
# library are linked in, so no MinGW DLL has to stand beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

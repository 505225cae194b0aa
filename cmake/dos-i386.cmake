# SPDX-License-Identifier: MIT
# The DOS build. Debian has no DOS compiler, but GCC's -m16 mode emits code
# that runs in real mode on a 386 or later, and GNU ld links it into a flat
# .COM image (dos/com.ld). So the build machine's own g++ makes both the tests,
# which stay programs of this machine, and QORDEXT.COM, with these options.
set(CMAKE_CXX_COMPILER g++)
set(QORDEXT_DOS ON CACHE BOOL "Build QORDEXT.COM for DOS, and test it in DOSBox" FORCE)
set(QORDEXT_DOS_COMPILE_OPTIONS
    -m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti -fno-pic
    -fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics
    CACHE STRING "How QORDEXT.COM is compiled")

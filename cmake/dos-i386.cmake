# SPDX-License-Identifier: MIT
# How to compile for DOS, and that what is built for it is QORDEXT.COM
# (dos/), not qordext: this file alone makes a DOS build (QORDEXT_DOS).
# Debian has no DOS compiler, but GCC's -m16 mode emits code that runs in
# real mode on a 386 or later, and GNU ld links it into a flat .COM image
# (dos/com.ld). Debian's i386 cross compiler makes QORDEXT.COM with these
# options, and the tests that drive DOSBox and FreeDOS as i386 Linux
# programs, which an x86-64 machine runs itself (libc6:i386). A
# distributor's _FORTIFY_SOURCE is undone for the DOS objects: the port
# supplies the C library functions the tool calls, not their checked forms
# (__printf_chk).
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(QORDEXT_DOS ON)
# The frame pointer, which this compiler keeps even at -Os, costs every
# function its setting up in 32-bit instructions, about 400 bytes in all:
# nothing on DOS walks the frames.
set(QORDEXT_DOS_COMPILE_OPTIONS
    -m16 -march=i386 -Os -ffreestanding -fno-pic -U_FORTIFY_SOURCE
    -fno-asynchronous-unwind-tables -fno-stack-protector -fno-threadsafe-statics -fomit-frame-pointer
    CACHE STRING "How QORDEXT.COM is compiled")

#!/bin/sh
# SPDX-License-Identifier: MIT
# The Debian packages that build and test every target, make the release
# and run CI, one a line: what the README, doc/HACKING.md and .ci/run
# install. Every toolchain on one machine: the cross compilers conflict with
# g++-multilib, which nothing needs. 32-bit Wine, which also brings the i386
# C library that the i386 programs run on, comes from the i386 architecture
# (dpkg --add-architecture i386).
#   tools/packages.sh
set -eu
cat <<'LIST'
cmake
ninja-build
g++
libgtest-dev
googletest
groff-base
dpkg-dev
g++-mingw-w64-x86-64-posix
g++-mingw-w64-i686-posix
wine
wine64
wine32:i386
g++-aarch64-linux-gnu
g++-arm-linux-gnueabihf
g++-arm-linux-gnueabi
g++-i686-linux-gnu
qemu-user
clang
libclang-rt-14-dev
strace
lintian
acl
libcap2-bin
e2fsprogs
dosbox
dosfstools
mtools
devscripts
git
shellcheck
bindfs
fusefat
ntfs-3g
qemu-system-x86
python3
emscripten
node-acorn
chromium
chromium-driver
firefox-esr
LIST

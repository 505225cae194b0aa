# SPDX-License-Identifier: MIT
# The page: the converter compiled into WebAssembly by Debian's emscripten
# (em++, 3.1.6), whose own CMake platform file this takes in.
include(/usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)

# em++ runs its JavaScript optimizer (at every link, and in CMake's checks of
# the compiler) under node, and that needs Debian's acorn (node-acorn). A
# node that is not Debian's own, such as NodeSource's, finds Debian's
# modules only in /usr/share/nodejs: every run of em++ gets NODE_PATH set to
# it, the configure's and the build's alike, whoever starts them.
set(ENV{NODE_PATH} /usr/share/nodejs)
set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
set(CMAKE_CXX_LINKER_LAUNCHER ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)

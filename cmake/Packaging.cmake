# SPDX-License-Identifier: MIT
# Every package of the tool: what all of them say of it, then what each kind
# adds. The .deb of each Linux architecture, the static tarball for any Linux,
# the Windows zips, the DOS zip and the page. Included once, by
# CMakeLists.txt, after every install rule of the build.
set(CPACK_PACKAGE_NAME qordext)
set(CPACK_PACKAGE_VENDOR "the qordext developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert Trelvane binary configuration files to text")
set(CPACK_PACKAGE_DESCRIPTION
    "qordext turns the binary configuration file of Trelvane, twenty fixed\n\
80-byte text slots, into the plain text file that Trelvane imports again\n\
with its /BIG option. Every slot that holds more than whitespace becomes\n\
one line, byte for byte; the lines are echoed and counted. The text file\n\
is replaced whole or not at all.")
set(CPACK_PACKAGE_CONTACT "${QORDEXT_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
if(QORDEXT_DOS)
  # The DOS zip: the folder QORDEXT, not the zip's name, which 8.3 could not
  # hold, and nothing to strip from a .COM program.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "qordext-${PROJECT_VERSION}-dos")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  set(CPACK_STRIP_FILES OFF)
elseif(EMSCRIPTEN)
  # The page, one HTML file that is its own download: CPack's External
  # generator stages the install and web/package.cmake hands the file over
  # as it is, under its name.
  set(CPACK_GENERATOR External)
  set(CPACK_PACKAGE_FILE_NAME "qordext-${PROJECT_VERSION}-web")
  set(CPACK_EXTERNAL_ENABLE_STAGING ON)
  set(CPACK_EXTERNAL_PACKAGE_SCRIPT ${PROJECT_SOURCE_DIR}/web/package.cmake)
  set(CPACK_STRIP_FILES OFF)
elseif(WIN32)
  # A Windows zip: one folder, named for the package.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "qordext-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR}")
elseif(QORDEXT_STATIC)
  # The download for any Linux: named for the processor as `uname -m` says it.
  set(CPACK_GENERATOR TGZ)
  set(CPACK_PACKAGE_FILE_NAME "qordext-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR}")
else()
  # A Debian package, dynamically linked as Debian asks.
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QORDEXT_MAINTAINER}")
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  # Debian's name for the processor the program is built for.
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
  else()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  endif()
  if(CMAKE_CROSSCOMPILING)
    # dpkg-shlibdeps finds no C library of another architecture. The program
    # needs the one the amd64 package depends on, whatever the processor:
    # its newest symbols are GLIBC_2.34's, which the packaging test checks.
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34)")
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
endif()
include(CPack)

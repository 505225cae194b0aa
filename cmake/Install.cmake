# SPDX-License-Identifier: MIT
# What the install puts where: on Linux the Debian tree (programs, man pages,
# documents, the example), on Windows one folder with the program and its
# texts.
include(GNUInstallDirs)
if(WIN32)
  # Windows users unzip and run: the program stands at the top, beside its
  # README, licence and manual as Windows text files, git's textconv driver
  # for Git for Windows' sh, and the sample with its text.
  qordext_zip_files(qordext ${PROJECT_SOURCE_DIR}/doc/windows-readme.txt . cli/qordext-textconv)
else()
  install(TARGETS qordext RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # git's textconv driver, beside the program it runs.
  install(PROGRAMS cli/qordext-textconv DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The man page and the changelog are installed compressed, as Debian has
  # them; -n leaves the name and time out, so the bytes are the same each time.
  foreach(page qordext qordext-textconv)
    add_custom_command(OUTPUT ${page}.1.gz COMMAND gzip -9nkf ${page}.1
                       DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${page}.1 VERBATIM)
  endforeach()
  add_custom_command(OUTPUT changelog.gz
                     COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/CHANGELOG.md
                             -DOUTPUT=changelog -DVERSION=${PROJECT_VERSION}
                             "-DMAINTAINER=${QORDEXT_MAINTAINER}"
                             -P ${PROJECT_SOURCE_DIR}/cmake/debian-changelog.cmake
                     COMMAND gzip -9n -f changelog
                     DEPENDS CHANGELOG.md cmake/debian-changelog.cmake VERBATIM)
  add_custom_target(compressed_docs ALL DEPENDS qordext.1.gz qordext-textconv.1.gz changelog.gz)
  # Built with the program, so that installing after building it alone works.
  add_dependencies(qordext compressed_docs)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/qordext.1.gz ${CMAKE_CURRENT_BINARY_DIR}/qordext-textconv.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE doc/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR})
  # The README's example, to run from the package.
  install(FILES examples/sample.bin examples/sample.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
endif()

# SPDX-License-Identifier: MIT
# What the Windows and DOS zips hold, and their text files, made in the
# folder of the CMakeLists.txt that calls these functions.

# qordext_zip_files(TARGET README FOLDER [SCRIPT...]): a zip's files, in
# FOLDER of the install: the program TARGET; as the system's text files
# README.TXT (made from README), LICENSE.TXT and MANUAL.TXT; the scripts
# given; and the sample, SAMPLE.BIN, with its text, SAMPLE.TXT.
function(qordext_zip_files target readme folder)
  qordext_crlf_text(${readme} README.TXT)
  qordext_crlf_text(${PROJECT_SOURCE_DIR}/LICENSE LICENSE.TXT)
  qordext_manual_text()
  add_dependencies(${target} manual_text)
  install(TARGETS ${target} RUNTIME DESTINATION ${folder})
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.TXT ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.TXT
                ${CMAKE_BINARY_DIR}/MANUAL.TXT DESTINATION ${folder})
  if(ARGN)
    install(PROGRAMS ${ARGN} DESTINATION ${folder})
  endif()
  install(FILES ${PROJECT_SOURCE_DIR}/examples/sample.bin DESTINATION ${folder} RENAME SAMPLE.BIN)
  install(FILES ${PROJECT_SOURCE_DIR}/examples/sample.txt DESTINATION ${folder} RENAME SAMPLE.TXT)
endfunction()

# qordext_crlf_text(SOURCE TARGET): TARGET in the build folder, SOURCE with
# CR LF line ends, as DOS and Windows users' editors read a text file, and
# @VARIABLE@ replaced as configure_file does (the version, the processor: a
# zip's README names that zip).
function(qordext_crlf_text source target)
  file(READ ${source} text)
  string(CONFIGURE "${text}" text @ONLY)
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${target} "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
endfunction()

# qordext_manual_text(): MANUAL.TXT at the top of the build folder, qordext(1)
# as the manual of the system built for: plain ASCII, no overstriking, CR LF
# line ends, rendered by groff the same way each time. The one source holds
# every system's parts; the register QS chooses them (0 Linux, the man page;
# 1 Windows, both zips alike; 2 DOS).
function(qordext_manual_text)
  find_program(GROFF_PROGRAM groff REQUIRED)
  if(QORDEXT_DOS)
    set(system 2)
  elseif(WIN32)
    set(system 1)
  else()
    set(system 0)
  endif()
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/MANUAL.TXT
                     COMMAND ${CMAKE_COMMAND} -DGROFF=${GROFF_PROGRAM} -DINPUT=${CMAKE_BINARY_DIR}/qordext.1
                             -DOUTPUT=${CMAKE_BINARY_DIR}/MANUAL.TXT -DSYSTEM=${system}
                             -P ${PROJECT_SOURCE_DIR}/cmake/manual-text.cmake
                     DEPENDS ${CMAKE_BINARY_DIR}/qordext.1 ${PROJECT_SOURCE_DIR}/cmake/manual-text.cmake
                     VERBATIM)
  add_custom_target(manual_text ALL DEPENDS ${CMAKE_BINARY_DIR}/MANUAL.TXT)
endfunction()

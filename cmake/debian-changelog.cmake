# SPDX-License-Identifier: MIT
# Writes CHANGELOG.md in the form of a Debian changelog, which the .deb holds
# as changelog.gz. Every "## VERSION (YYYY-MM-DD)" section becomes one entry,
# its "- " items the entry's "  * " items.
#   cmake -DINPUT=CHANGELOG.md -DOUTPUT=changelog -DVERSION=x.y.z
#         -DMAINTAINER="Name <address>" -P debian-changelog.cmake
file(STRINGS "${INPUT}" lines)
set(text "")
set(entry "")
set(date "")
set(first TRUE)

macro(close_entry)
  if(NOT date STREQUAL "")
    execute_process(COMMAND date -u -R -d "${date}" OUTPUT_VARIABLE stamp
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    string(APPEND text "${entry}\n -- ${MAINTAINER}  ${stamp}\n")
  endif()
endmacro()

foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9-]+)\\)$")
    close_entry()
    if(first AND NOT CMAKE_MATCH_1 STREQUAL VERSION)
      message(FATAL_ERROR "CHANGELOG.md starts with ${CMAKE_MATCH_1}, the project is ${VERSION}")
    endif()
    if(NOT first)
      string(APPEND text "\n")
    endif()
    set(first FALSE)
    set(date "${CMAKE_MATCH_2}")
    set(entry "qordext (${CMAKE_MATCH_1}) unstable; urgency=medium\n\n")
  elseif(line MATCHES "^- (.*)$")
    string(APPEND entry "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.*)$")
    string(APPEND entry "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
close_entry()
if(first)
  message(FATAL_ERROR "CHANGELOG.md has no \"## VERSION (DATE)\" section")
endif()
file(WRITE "${OUTPUT}" "${text}")

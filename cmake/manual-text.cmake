# SPDX-License-Identifier: MIT
# Renders the man page INPUT as the plain text file OUTPUT, the manual of one
# system for its zip: SYSTEM sets groff's register QS (1 Windows, 2 DOS), which
# the page's conditionals read. ASCII, no overstriking for bold or underline,
# CR LF line ends. groff renders the same bytes each time, in the C locale.
#   cmake -DGROFF=groff -DINPUT=qordext.1 -DOUTPUT=MANUAL.TXT -DSYSTEM=1 -P manual-text.cmake
set(ENV{LC_ALL} C)
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou -rQS=${SYSTEM} ${INPUT} OUTPUT_VARIABLE text
                RESULT_VARIABLE status ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT errors STREQUAL "")
  message(FATAL_ERROR "groff could not render ${INPUT}: ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")

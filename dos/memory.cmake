# SPDX-License-Identifier: MIT
# The memory QORDEXT.COM asks DOS for, one figure for the program and its
# documents, so that they cannot part: in paragraphs of 16 bytes for the
# linker (dos/com.ld, which checks that the code, the data, .bss and a
# 4 KB stack fit in it, and gives the stack the rest), and in bytes, as
# the DOS readme and the manual state it. Raise it when the link says the
# program no longer fits; the tests (tests/dos_memory.sh) take it from the
# link map.
set(QORDEXT_DOS_MEMORY_PARAGRAPHS 1088)
math(EXPR bytes "${QORDEXT_DOS_MEMORY_PARAGRAPHS} * 16")
string(REGEX REPLACE "([0-9])([0-9][0-9][0-9])$" "\\1,\\2" QORDEXT_DOS_MEMORY ${bytes})

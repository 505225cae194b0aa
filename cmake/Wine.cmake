# SPDX-License-Identifier: MIT
# Runs the Windows build's programs under Wine: a prefix of its own inside the
# build tree, and one persistent wineserver for the whole test run, which
# takes a run from seconds to tens of milliseconds.
find_program(WINE_PROGRAM NAMES wine wine64 REQUIRED)
find_program(WINESERVER_PROGRAM NAMES wineserver REQUIRED)

set(QORDEXT_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
set(QORDEXT_WINE_ENVIRONMENT
    "WINEPREFIX=${QORDEXT_WINEPREFIX}" "WINEDEBUG=-all" "WINEDLLOVERRIDES=mscoree,mshtml=" "LANG=C.UTF-8")
set(CMAKE_CROSSCOMPILING_EMULATOR env ${QORDEXT_WINE_ENVIRONMENT} ${WINE_PROGRAM})

# The Windows form of a path in the build machine's file system, which Wine
# shows as drive Z:.
function(qordext_wine_path out path)
  string(REPLACE "/" "\\" windows "${path}")
  set(${out} "Z:${windows}" PARENT_SCOPE)
endfunction()

function(qordext_wine_fixture)
  # Wine's daemons outlive this step: they must not hold on to the test
  # runner's output, or it waits for them. What they say goes to a log.
  add_test(NAME wine_start
           COMMAND env ${QORDEXT_WINE_ENVIRONMENT} sh -c
                   "exec </dev/null >\"$WINEPREFIX.log\" 2>&1; mkdir -p \"$WINEPREFIX\" && \"$0\" -p && \"$1\" wineboot"
                   ${WINESERVER_PROGRAM} ${WINE_PROGRAM})
  # A server that is gone already is no failure.
  add_test(NAME wine_stop COMMAND env ${QORDEXT_WINE_ENVIRONMENT} sh -c "\"$0\" -k || true" ${WINESERVER_PROGRAM})
  set_tests_properties(wine_start PROPERTIES FIXTURES_SETUP wine)
  set_tests_properties(wine_stop PROPERTIES FIXTURES_CLEANUP wine)
endfunction()

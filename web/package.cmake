# SPDX-License-Identifier: MIT
# CPack's External generator runs this with the install staged: the page is
# the package, the one file the install holds, handed over unchanged.
set(page "${CPACK_TEMPORARY_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.html")
if(NOT EXISTS "${page}")
  message(FATAL_ERROR "the install holds no ${CPACK_PACKAGE_FILE_NAME}.html")
endif()
set(CPACK_EXTERNAL_BUILT_PACKAGES "${page}")

# What cmake --install puts under a prefix, and the packages that cpack
# makes of it.
include(GNUInstallDirs)
if(WIN32)
  # The program and two texts for Windows, with CR LF line ends.
  configure_file(README-windows.txt README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS palindromes DESTINATION .)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/README.txt ${CMAKE_CURRENT_BINARY_DIR}/LICENSE.txt
    DESTINATION .)
  set(CPACK_PALINDROMES_CONTENTS palindromes.exe README.txt LICENSE.txt)
  set(CPACK_GENERATOR ZIP)
else()
  # The manual page carries the version that project() sets.
  configure_file(palindromes.1 palindromes.1 @ONLY)
  install(TARGETS palindromes)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/palindromes.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(CPACK_PALINDROMES_CONTENTS
    ${CMAKE_INSTALL_BINDIR}/palindromes
    ${CMAKE_INSTALL_MANDIR}/man1/palindromes.1
    ${CMAKE_INSTALL_DOCDIR}/LICENSE
    ${CMAKE_INSTALL_DOCDIR}/README.md)
  set(CPACK_GENERATOR TGZ)
  # A tarball's name says which machine it is for.
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR})
endif()
# What a user downloads is stripped; the build tree keeps its symbols.
set(CPACK_STRIP_FILES ON)
# The source package is the last commit, which git writes (cmake/archive.py).
set(CPACK_SOURCE_GENERATOR TGZ)

# cpack reads cmake/package.cmake as it starts each package, and runs
# cmake/repack.cmake after it: that writes the archive again, from what cpack
# staged or from git, so that its bytes depend on nothing but its contents
# and SOURCE_DATE_EPOCH.  Both need git (for the time of the last commit)
# and Python; neither runs at configure time.
find_package(Git QUIET)
find_program(PALINDROMES_PYTHON NAMES python3 python
  DOC "Python 3.8 or later, which writes the packages")
set(CPACK_PALINDROMES_GIT "${GIT_EXECUTABLE}")
set(CPACK_PALINDROMES_PYTHON "${PALINDROMES_PYTHON}")
set(CPACK_PALINDROMES_SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/package.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/repack.cmake)
set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)

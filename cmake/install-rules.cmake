# What cmake --install puts under a prefix.  The texts have the line ends of
# the system they are for, whatever the clone's settings gave the work tree.
include(GNUInstallDirs)
if(WIN32)
  configure_file(README-windows.txt texts/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE texts/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS palindromes DESTINATION .)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/texts/README.txt
    ${CMAKE_CURRENT_BINARY_DIR}/texts/LICENSE.txt DESTINATION .)
  # What each installed file is, by its path under the prefix.
  set(PALINDROMES_INSTALLED program=$<TARGET_FILE_NAME:palindromes> readme=README.txt
    licence=LICENSE.txt)
else()
  # The manual page carries the version that project() sets.
  configure_file(palindromes.1 texts/palindromes.1 @ONLY NEWLINE_STYLE UNIX)
  configure_file(README.md texts/README.md @ONLY NEWLINE_STYLE UNIX)
  configure_file(LICENSE texts/LICENSE @ONLY NEWLINE_STYLE UNIX)
  install(TARGETS palindromes)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/texts/palindromes.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/texts/README.md
    ${CMAKE_CURRENT_BINARY_DIR}/texts/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
  set(PALINDROMES_INSTALLED program=${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:palindromes>
    manual=${CMAKE_INSTALL_MANDIR}/man1/palindromes.1 readme=${CMAKE_INSTALL_DOCDIR}/README.md
    licence=${CMAKE_INSTALL_DOCDIR}/LICENSE)
endif()

# uninstall removes what the last cmake --install of this tree installed.
add_custom_target(uninstall VERBATIM
  COMMAND ${CMAKE_COMMAND} -DBUILD=${CMAKE_BINARY_DIR} -DPROJECT=${PROJECT_NAME}
    -P ${CMAKE_CURRENT_LIST_DIR}/uninstall.cmake)

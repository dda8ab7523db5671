# What cmake --install puts under a prefix.  The texts have the line ends of
# the system they are for, whatever the clone's settings gave the work tree.
include(GNUInstallDirs)

# cmake --install lists each file that it installs in install_manifest.txt,
# a line each, which cmake/uninstall.py reads; CMake splits the list at ';'
# as it writes it.  So a path with a line end or ';' cannot be listed whole,
# and an uninstall could not remove its file, or would remove another: such
# an install is refused before it installs anything.  The install
# directories are checked here, where they are set.
foreach(variable IN ITEMS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_MANDIR CMAKE_INSTALL_DOCDIR)
  string(FIND "${${variable}}" "\n" line_end)
  string(FIND "${${variable}}" ";" semicolon)
  if(line_end GREATER -1 OR semicolon GREATER -1)
    string(REPLACE "\n" "\\n" value "${${variable}}")
    message(FATAL_ERROR " ${variable} is '${value}': cmake --install lists each file that it "
      "installs on a line of install_manifest.txt and splits that list at ';', so an install "
      "directory holds neither ';' nor a line end")
  endif()
endforeach()
# Configure reads each text that the install puts.  One that is not a
# regular file with text in it, up to 1 MiB, is refused in one line: a pipe
# would keep configure waiting, and a link to /dev/zero would fill memory.
if(WIN32)
  set(texts README-windows.txt LICENSE)
else()
  set(texts palindromes.1 README.md LICENSE)
endif()
foreach(text IN LISTS texts)
  set(path ${CMAKE_CURRENT_SOURCE_DIR}/${text})
  set(size 0)
  if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
    file(SIZE "${path}" size)
  endif()
  if(NOT size GREATER 0 OR size GREATER 1048576)
    message(FATAL_ERROR " ${text} is not a regular file of text (it is missing, empty, a pipe, "
      "a device or a folder, or over 1 MiB): configure reads it into what the install puts")
  endif()
endforeach()
install(CODE [[
  string(FIND "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" ";" semicolon)
  string(FIND "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" "\n" line_end)
  if(semicolon GREATER -1 OR line_end GREATER -1)
    string(REPLACE "\n" "\\n" where "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
    message(FATAL_ERROR " the install goes to '${where}': cmake --install lists each file "
      "that it installs on a line of install_manifest.txt and splits that list at ';', so "
      "the DESTDIR and the prefix hold neither ';' nor a line end; nothing is installed")
  endif()
]])
# Each install notes, beside its list and named for it
# (install_manifest.note, or install_manifest_COMPONENT.note for a
# component's), what cmake/uninstall.py needs and cmake keeps nowhere: its
# DESTDIR and prefix as it begins, and as it ends where each folder of its
# files led and which list it wrote.  The folders that it makes it makes
# 0755, whatever the umask.  install-began.cmake, the first rule, does the
# first two, and reads the folders that the install puts files in from
# install-folders.txt; install-ended.cmake, the last rule, the others.
# The note's form is in cmake/uninstall.py's docstring, beside its reader.
if(WIN32)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/install-folders.txt" ".\n")
else()
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/install-folders.txt" "${CMAKE_INSTALL_BINDIR}\n"
    "${CMAKE_INSTALL_MANDIR}/man1\n${CMAKE_INSTALL_DOCDIR}\n")
endif()
install(SCRIPT cmake/install-began.cmake)
# Once the whole project is read, after every other rule.
function(palindromes_install_ended)
  install(SCRIPT cmake/install-ended.cmake)
endfunction()
set_property(GLOBAL APPEND PROPERTY palindromes_at_end palindromes_install_ended)
if(WIN32)
  configure_file(README-windows.txt texts/README.txt @ONLY NEWLINE_STYLE CRLF)
  configure_file(LICENSE texts/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
  install(TARGETS palindromes DESTINATION .)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/texts/README.txt
    ${CMAKE_CURRENT_BINARY_DIR}/texts/LICENSE.txt DESTINATION .)
  # What each installed file is, by its path under the prefix.
  set(PALINDROMES_INSTALLED_program $<TARGET_FILE_NAME:palindromes>)
  set(PALINDROMES_INSTALLED_readme README.txt)
  set(PALINDROMES_INSTALLED_licence LICENSE.txt)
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
  set(PALINDROMES_INSTALLED_program "${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:palindromes>")
  set(PALINDROMES_INSTALLED_manual "${CMAKE_INSTALL_MANDIR}/man1/palindromes.1")
  set(PALINDROMES_INSTALLED_readme "${CMAKE_INSTALL_DOCDIR}/README.md")
  set(PALINDROMES_INSTALLED_licence "${CMAKE_INSTALL_DOCDIR}/LICENSE")
endif()

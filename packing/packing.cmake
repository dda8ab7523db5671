# The packages: the target package packs what the install rules install, and
# package_source the last commit, each by packing/pack.py.

# The values of the packer's and of the toolchain's that reach the name of
# a package or its control file, each checked where it is set, and refused
# in one line that names it; what passes and Debian still refuses, dpkg-deb
# and lintian say.
string(ASCII 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27 28 29 30
  31 127 control_characters)
function(check_value variable pattern)
  if(NOT "${${variable}}" MATCHES "${pattern}")
    string(REPLACE "\n" "\\n" value "${${variable}}")
    string(JOIN "" rule ${ARGN})
    # A leading blank keeps CMake from folding the line.
    message(FATAL_ERROR " ${variable} is '${value}': ${rule}")
  endif()
endfunction()
# A tarball's name, and every build record, says which machine it is for.
foreach(variable IN ITEMS CMAKE_SYSTEM_NAME CMAKE_SYSTEM_PROCESSOR)
  check_value(${variable} "^[A-Za-z0-9_.+~-]+$" "a package's name holds it, so it must be one "
    "or more of A-Z, a-z, 0-9, '_', '.', '+', '~' and '-'")
endforeach()

# The names of the packages and the record, and the .deb's architecture
# where Debian has a name for the machine: Debian's name (dpkg's cputable)
# for a processor as CMake or a multiarch tuple names it, of the machines
# that the presets build.
function(debian_architecture out processor)
  set(${out} "" PARENT_SCOPE)
  set(table amd64 "x86_64|AMD64" arm64 "aarch64|arm64|ARM64")
  while(table)
    list(POP_FRONT table name processors)
    if(processor MATCHES "^(${processors})$")
      set(${out} ${name} PARENT_SCOPE)
    endif()
  endwhile()
endfunction()
set(deb_architecture)
if(WIN32)
  math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(PALINDROMES_PACKAGES ${PROJECT_NAME}-${PROJECT_VERSION}-win${bits}.zip)
  set(PALINDROMES_RECORD ${PROJECT_NAME}-${PROJECT_VERSION}-win${bits}.buildinfo)
else()
  set(PALINDROMES_PACKAGES
    ${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}.tar.gz)
  set(PALINDROMES_RECORD
    ${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}.buildinfo)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    debian_architecture(deb_architecture "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
endif()
set(PALINDROMES_SOURCE_PACKAGE ${PROJECT_NAME}-${PROJECT_VERSION}-Source.tar.gz)
if(deb_architecture)
  set(PALINDROMES_DEB_REVISION 1 CACHE STRING "The Debian revision of the .deb")
  check_value(PALINDROMES_DEB_REVISION "^[A-Za-z0-9+.~]+$" "a Debian revision is one or more "
    "of A-Z, a-z, 0-9, '+', '.' and '~' (Debian Policy 5.6.12)")
  set(PALINDROMES_DEB_MAINTAINER "The palindromes authors <palindromes@example.org>"
    CACHE STRING "Who the .deb names as its maintainer: Name <address>")
  set(other "${control_characters}<>")
  check_value(PALINDROMES_DEB_MAINTAINER "^[^${other}]*[^${other} ] <[^${other} @]+@[^${other} ]+>$"
    "the maintainer is one line of the form 'Name <address>' (Debian Policy 5.6.2)")
  list(APPEND PALINDROMES_PACKAGES
    ${PROJECT_NAME}_${PROJECT_VERSION}-${PALINDROMES_DEB_REVISION}_${deb_architecture}.deb)
endif()

# How the program is linked, which decides whether the .deb depends on
# other packages, and which runtimes the record names.
if(PALINDROMES_STATIC AND (PALINDROMES_CAN_LINK_STATIC OR MSVC))
  set(linked static)
else()
  set(linked dynamic)
endif()

if(deb_architecture)
  # What the .deb holds beside the install, filled in here: its control
  # file, copyright file, changelog and lintian's overrides, in build/deb;
  # packing fills in what it counts (${Installed-Size}), what
  # dpkg-shlibdeps finds (${shlibs:Depends}) and the time (${Date}).
  # Every text of a package has the line ends of its system, whatever the
  # clone's settings gave the work tree.
  set(PALINDROMES_DEB ${CMAKE_CURRENT_BINARY_DIR}/deb)
  # The copyright file holds the licence as LICENSE states it: the holder
  # that its copyright line names, and its text, each line after a blank
  # and an empty one as " .".
  file(READ "${PROJECT_SOURCE_DIR}/LICENSE" licence)
  string(REPLACE "\r\n" "\n" licence "${licence}")
  if(NOT licence MATCHES "^[^\n]+\n\nCopyright \\(c\\) ([^\n]+)\n\n(.*[^\n])\n*$")
    message(FATAL_ERROR " LICENSE does not read as the .deb's copyright file takes it: a "
      "title, a blank line, 'Copyright (c) HOLDER', a blank line, then the text")
  endif()
  set(PALINDROMES_COPYRIGHT "${CMAKE_MATCH_1}")
  string(REPLACE "\n" "\n " PALINDROMES_LICENCE " ${CMAKE_MATCH_2}")
  while(PALINDROMES_LICENCE MATCHES "\n \n")
    string(REPLACE "\n \n" "\n .\n" PALINDROMES_LICENCE "${PALINDROMES_LICENCE}")
  endwhile()
  foreach(file IN ITEMS control changelog copyright)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/${file}.in ${PALINDROMES_DEB}/${file}
      @ONLY NEWLINE_STYLE UNIX)
  endforeach()
  # The override for a static program is there only for one.
  set(overrides lintian-overrides)
  if(linked STREQUAL "static")
    list(PREPEND overrides lintian-overrides-static)
  endif()
  set(text)
  foreach(file IN LISTS overrides)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/${file} ${PALINDROMES_DEB}/parts/${file}
      @ONLY NEWLINE_STYLE UNIX)
    file(READ ${PALINDROMES_DEB}/parts/${file} part)
    string(APPEND text "${part}")
  endforeach()
  file(CONFIGURE OUTPUT ${PALINDROMES_DEB}/lintian-overrides CONTENT "${text}" @ONLY)
elseif(NOT WIN32)
  message(STATUS "No .deb: Debian has no name for ${CMAKE_SYSTEM_NAME} on ${CMAKE_SYSTEM_PROCESSOR}.")
endif()

# The packages hold the install under its prefix, so each directory that it
# uses must be a path under the prefix.  Another still installs, with
# cmake --install, but does not pack.
set(no_packing)
set(no_source_packing)
# The machine that the compiler builds for, as its own search paths name it
# (x86_64-linux-gnu, whatever CMAKE_SYSTEM_PROCESSOR says), is the machine
# that the packages name; MinGW's name none.
string(REGEX REPLACE "-.*" "" built_for "${CMAKE_CXX_LIBRARY_ARCHITECTURE}")
debian_architecture(built_for_debian "${built_for}")
debian_architecture(named_debian "${CMAKE_SYSTEM_PROCESSOR}")
if(built_for AND NOT built_for_debian STREQUAL named_debian)
  set(no_packing "the compiler builds for ${CMAKE_CXX_LIBRARY_ARCHITECTURE}, and the packages would name the processor '${CMAKE_SYSTEM_PROCESSOR}' (CMAKE_SYSTEM_PROCESSOR): configure with a toolchain file that sets the compiler and its system")
  message(WARNING " ${no_packing}.")
endif()
if(NOT WIN32 AND NOT no_packing)
  foreach(variable IN ITEMS CMAKE_INSTALL_BINDIR CMAKE_INSTALL_MANDIR CMAKE_INSTALL_DOCDIR)
    set(value "${${variable}}")
    string(FIND "${value}" "\\" backslash)
    if(IS_ABSOLUTE "${value}" OR value MATCHES "(^|/)\\.\\.?(/|$)|^$|//|/$"
        OR value MATCHES "[${control_characters}]" OR backslash GREATER -1)
      string(REPLACE "\n" "\\n" value "${value}")
      set(no_packing "${variable} is '${value}', and the packages hold the install under its prefix: packing needs a path under the prefix, relative, with no '.' or '..'")
      message(WARNING " ${no_packing}.")
      break()
    endif()
  endforeach()
endif()

find_package(Git QUIET)
if(NOT PALINDROMES_PYTHON)
  set(no_packing "${PALINDROMES_NO_PYTHON}; configure again with -DPython3_EXECUTABLE=/path/to/python3")
  set(no_source_packing "${no_packing}")
endif()

# The words of the packing command, but for what it packs and where, as the
# items of a JSON list: build-facts.json holds them, for the targets and the
# tests.  Never as a CMake list, whose items a '[' or ']' in a path would
# join.
set(PALINDROMES_PACK_WORDS)
function(pack_word word)
  json_string(word "${word}")
  if(PALINDROMES_PACK_WORDS)
    string(PREPEND word ", ")
  endif()
  set(PALINDROMES_PACK_WORDS "${PALINDROMES_PACK_WORDS}${word}" PARENT_SCOPE)
endfunction()
foreach(word "${PALINDROMES_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/pack.py"
    "--source=${CMAKE_SOURCE_DIR}" "--build=${CMAKE_BINARY_DIR}" "--config=$<CONFIG>"
    "--cmake=${CMAKE_COMMAND}" "--git=${GIT_EXECUTABLE}" "--name=${PROJECT_NAME}"
    "--version=${PROJECT_VERSION}" "--host=${CMAKE_SYSTEM_NAME} ${CMAKE_SYSTEM_PROCESSOR}"
    "--tool=compiler=${CMAKE_CXX_COMPILER}" "--tool=strip=${CMAKE_STRIP}" "--linked=${linked}")
  pack_word("${word}")
endforeach()
foreach(role IN ITEMS program manual readme licence)
  if(DEFINED PALINDROMES_INSTALLED_${role})
    pack_word("--installed=${role}=${PALINDROMES_INSTALLED_${role}}")
  endif()
endforeach()
if(PALINDROMES_DEB)
  pack_word("--deb=${PALINDROMES_DEB}")
endif()

# The settings of the build that the record names, as the cache holds them
# (the flags of the configuration packed chosen when it is known).  A value
# is passed as it stands: a generator expression's own characters in it
# are escaped.
function(escaped out value)
  string(REPLACE ">" "$<ANGLE-R>" value "${value}")
  string(REPLACE "," "$<COMMA>" value "${value}")
  string(REPLACE ";" "$<SEMICOLON>" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
set(configurations Debug Release RelWithDebInfo MinSizeRel ${CMAKE_CONFIGURATION_TYPES}
  ${CMAKE_BUILD_TYPE})
list(REMOVE_DUPLICATES configurations)
foreach(flags IN ITEMS CMAKE_CXX_FLAGS CMAKE_EXE_LINKER_FLAGS)
  escaped(value "${${flags}}")
  pack_word("--flag=${flags}=${value}")
  set(by_configuration)
  foreach(configuration IN LISTS configurations)
    string(TOUPPER "${configuration}" upper)
    escaped(value "${${flags}_${upper}}")
    string(APPEND by_configuration "$<$<CONFIG:${configuration}>:${value}>")
  endforeach()
  pack_word("--flag=${flags}_$<UPPER_CASE:$<CONFIG>>=${by_configuration}")
endforeach()
foreach(variable IN ITEMS CMAKE_CXX_COMPILER_LAUNCHER CMAKE_CXX_LINKER_LAUNCHER
    CMAKE_CXX_COMPILER_TARGET CMAKE_SYSROOT CMAKE_TOOLCHAIN_FILE
    CMAKE_INTERPROCEDURAL_OPTIMIZATION CMAKE_POSITION_INDEPENDENT_CODE CMAKE_MSVC_RUNTIME_LIBRARY
    CMAKE_COMPILE_WARNING_AS_ERROR PALINDROMES_STATIC CMAKE_INSTALL_BINDIR CMAKE_INSTALL_MANDIR
    CMAKE_INSTALL_DOCDIR PALINDROMES_DEB_MAINTAINER PALINDROMES_DEB_REVISION)
  escaped(value "${${variable}}")
  pack_word("--flag=${variable}=${value}")
endforeach()
# The targets run pack.py with those words, which it reads from
# build-facts.json, in the build tree, where the packages are made under
# their names.
set(PALINDROMES_PACK_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/pack.py")
set(PALINDROMES_PACK_FACTS "--words-of=$<TARGET_FILE_DIR:palindromes>/build-facts.json")
list(TRANSFORM PALINDROMES_PACKAGES PREPEND "--output=" OUTPUT_VARIABLE outputs)

# A packing that cannot be, as one that fails, says why and leaves no
# package under the package's name.  Packing's commands run in Ninja's
# console pool (USES_TERMINAL), which alone passes a command's lines on as
# they are printed, and a Ctrl-C to it; Make does both for every command.
function(refusal target why)
  list(TRANSFORM ARGN APPEND .sha256 OUTPUT_VARIABLE checksums)
  list(APPEND ARGN ${checksums})
  add_custom_target(${target} VERBATIM
    COMMAND "${CMAKE_COMMAND}" -E rm -f ${ARGN}
    COMMAND "${CMAKE_COMMAND}" -E echo "${why}."
    COMMAND "${CMAKE_COMMAND}" -E false)
endfunction()
# Packing installs the rules that name no component (CMake's Unspecified),
# so that its install lists what it installed under a name of its own, not
# in the install_manifest.txt of a user's install.  A rule that names
# another component would be left out of the packages, so it stops the
# packing; the rules are known once the whole project is read, deferred
# calls too (cmake/at-end.cmake).
function(binary_packing)
  get_cmake_property(components COMPONENTS)
  list(REMOVE_ITEM components Unspecified)
  if(components AND NOT no_packing)
    string(JOIN "', '" named ${components})
    set(no_packing "the install rules name the component '${named}', and packing installs only the rules that name none, so the packages would lack what '${named}' installs: give no rule a COMPONENT")
    message(WARNING " ${no_packing}.")
  endif()
  if(no_packing)
    refusal(package "${no_packing}" ${PALINDROMES_PACKAGES} ${PALINDROMES_RECORD})
  else()
    add_custom_target(package VERBATIM USES_TERMINAL
      COMMAND "${PALINDROMES_PYTHON}" "${PALINDROMES_PACK_SCRIPT}" "${PALINDROMES_PACK_FACTS}"
        binary ${outputs} "--record=${PALINDROMES_RECORD}")
    add_dependencies(package palindromes)
  endif()
endfunction()
set_property(GLOBAL APPEND PROPERTY palindromes_at_end binary_packing)
if(no_source_packing)
  refusal(package_source "${no_source_packing}" ${PALINDROMES_SOURCE_PACKAGE})
else()
  add_custom_target(package_source VERBATIM USES_TERMINAL
    COMMAND "${PALINDROMES_PYTHON}" "${PALINDROMES_PACK_SCRIPT}" "${PALINDROMES_PACK_FACTS}"
      source "--output=${PALINDROMES_SOURCE_PACKAGE}")
endif()

# The packages: the target package packs what the install rules install, and
# package_source the last commit, each by packing/pack.py.
if(WIN32)
  math(EXPR bits "${CMAKE_SIZEOF_VOID_P} * 8")
  set(PALINDROMES_PACKAGES ${PROJECT_NAME}-${PROJECT_VERSION}-win${bits}.zip)
else()
  # A tarball's name says which machine it is for.
  set(PALINDROMES_PACKAGES
    ${PROJECT_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}.tar.gz)

  # A .deb too, where Debian has a name for the machine.  It holds what the
  # install rules install, under /usr, and deb/lintian-overrides; pack.py
  # adds its sizes, the copyright file and the changelog.
  set(deb_architecture)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
    set(deb_architecture amd64)
  elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
    set(deb_architecture arm64)
  endif()
  if(deb_architecture)
    set(PALINDROMES_DEB_REVISION 1 CACHE STRING "The Debian revision of the .deb")
    set(PALINDROMES_DEB_MAINTAINER "The palindromes authors <palindromes@example.org>"
      CACHE STRING "Who the .deb names as its maintainer")
    set(PALINDROMES_DEB_CONTROL ${CMAKE_CURRENT_BINARY_DIR}/deb/control)
    configure_file(${CMAKE_CURRENT_LIST_DIR}/deb/control.in ${PALINDROMES_DEB_CONTROL}
      @ONLY NEWLINE_STYLE UNIX)
    list(APPEND PALINDROMES_PACKAGES
      ${PROJECT_NAME}_${PROJECT_VERSION}-${PALINDROMES_DEB_REVISION}_${deb_architecture}.deb)
  else()
    message(STATUS "No .deb: Debian has no name for ${CMAKE_SYSTEM_NAME} on ${CMAKE_SYSTEM_PROCESSOR}.")
  endif()
endif()

set(PALINDROMES_SOURCE_PACKAGE ${PROJECT_NAME}-${PROJECT_VERSION}-Source.tar.gz)

find_package(Git QUIET)
if(Python3_FOUND)
  set(PALINDROMES_PACK "${Python3_EXECUTABLE}" "${CMAKE_CURRENT_LIST_DIR}/pack.py"
    "--source=${CMAKE_SOURCE_DIR}" "--build=${CMAKE_BINARY_DIR}" "--config=$<CONFIG>"
    "--cmake=${CMAKE_COMMAND}" "--git=${GIT_EXECUTABLE}")
  if(PALINDROMES_DEB_CONTROL)
    list(APPEND PALINDROMES_PACK "--deb-control=${PALINDROMES_DEB_CONTROL}"
      "--deb-overrides=${CMAKE_CURRENT_LIST_DIR}/deb/lintian-overrides")
  endif()
  list(TRANSFORM PALINDROMES_PACKAGES PREPEND "--output=${CMAKE_BINARY_DIR}/" OUTPUT_VARIABLE outputs)
  add_custom_target(package VERBATIM COMMAND ${PALINDROMES_PACK} binary ${outputs})
  add_dependencies(package palindromes)
  add_custom_target(package_source VERBATIM
    COMMAND ${PALINDROMES_PACK} source "--output=${CMAKE_BINARY_DIR}/${PALINDROMES_SOURCE_PACKAGE}")
else()
  # As a packing that fails, it leaves no package under the package's name.
  function(no_packing target)
    list(TRANSFORM ARGN PREPEND ${CMAKE_BINARY_DIR}/)
    add_custom_target(${target} VERBATIM
      COMMAND ${CMAKE_COMMAND} -E rm -f ${ARGN}
      COMMAND ${CMAKE_COMMAND} -E echo "${PALINDROMES_NO_PYTHON}; configure again with -DPython3_EXECUTABLE=/path/to/python3."
      COMMAND ${CMAKE_COMMAND} -E false)
  endfunction()
  no_packing(package ${PALINDROMES_PACKAGES})
  no_packing(package_source ${PALINDROMES_SOURCE_PACKAGE})
endif()

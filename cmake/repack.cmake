# Run by cpack after it has written a package (CPACK_POST_BUILD_SCRIPTS):
# cmake/archive.py writes it again from what cpack staged or, for the source
# package, from git, so that its bytes depend on nothing but its contents and
# SOURCE_DATE_EPOCH (set by cmake/package.cmake).
if(CPACK_INSTALLED_DIRECTORIES)
  set(contents --git "${CPACK_PALINDROMES_SOURCE_DIR}" --git-command "${CPACK_PALINDROMES_GIT}")
else()
  set(contents --directory "${CPACK_TEMPORARY_DIRECTORY}")
  foreach(path IN LISTS CPACK_PALINDROMES_CONTENTS)
    list(APPEND contents --expect "${path}")
  endforeach()
endif()
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(
    COMMAND "${CPACK_PALINDROMES_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/archive.py"
      --output "${package}" --top "${CPACK_PACKAGE_FILE_NAME}"
      --epoch "$ENV{SOURCE_DATE_EPOCH}" ${contents}
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake/archive.py could not write ${package}")
  endif()
endforeach()

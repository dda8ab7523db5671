# Every language in the tree, read by its linter, warnings as errors:
# clang-format on every C and C++ source (the lint preset runs clang-tidy on
# every compile, CMAKE_<LANG>_CLANG_TIDY, and builds the benchmark's
# programs, so that every source goes through both); pyflakes on every
# Python script and shellcheck on every shell script, found by their names
# or their first lines.  shellcheck also reports a function called where
# bash suspends set -e (left of && or ||, in a condition) and a status that
# a substitution hides: there a failing check would not stop the script.
file(GLOB lint_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/*.cpp ${PROJECT_SOURCE_DIR}/*.c ${PROJECT_SOURCE_DIR}/*.h
  ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.c)
file(GLOB scripts CONFIGURE_DEPENDS LIST_DIRECTORIES false ${PROJECT_SOURCE_DIR}/*
  ${PROJECT_SOURCE_DIR}/.ci/* ${PROJECT_SOURCE_DIR}/bench/* ${PROJECT_SOURCE_DIR}/cmake/*
  ${PROJECT_SOURCE_DIR}/packing/* ${PROJECT_SOURCE_DIR}/tests/*)
set(python_scripts)
set(shell_scripts)
foreach(script IN LISTS scripts)
  file(STRINGS ${script} first_line LIMIT_COUNT 1)
  if(script MATCHES "\\.py$" OR first_line MATCHES "^#!.*python")
    list(APPEND python_scripts ${script})
  elseif(script MATCHES "\\.sh$" OR first_line MATCHES "^#!.*[/ ](ba|da)?sh( |$)")
    list(APPEND shell_scripts ${script})
  endif()
endforeach()

set(lint_commands)
foreach(tool IN ITEMS clang-format pyflakes3 shellcheck)
  string(MAKE_C_IDENTIFIER "LINT_${tool}" variable)
  string(TOUPPER ${variable} variable)
  find_program(${variable} ${tool})
  if(NOT ${variable})
    list(APPEND lint_commands COMMAND ${CMAKE_COMMAND} -E echo
      "lint needs ${tool}, which is not on PATH (Debian: apt-get install ${tool})"
      COMMAND ${CMAKE_COMMAND} -E false)
  endif()
endforeach()
list(APPEND lint_commands
  COMMAND ${LINT_CLANG_FORMAT} --dry-run --Werror ${lint_sources}
  COMMAND ${LINT_PYFLAKES3} ${python_scripts}
  COMMAND ${LINT_SHELLCHECK} --enable=check-set-e-suppressed,check-extra-masked-returns
    ${shell_scripts})
add_custom_target(lint ${lint_commands} VERBATIM)

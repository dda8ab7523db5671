# Read by cpack as it starts each package (CPACK_PROJECT_CONFIG_FILE).  After
# the package is written, cmake/repack.cmake writes it again.
set(source_dir "${CPACK_PALINDROMES_SOURCE_DIR}")
# Only the source package has installed directories.
set(source_package OFF)
if(CPACK_INSTALLED_DIRECTORIES)
  set(source_package ON)
endif()

if(NOT CPACK_PALINDROMES_PYTHON)
  message(FATAL_ERROR "Packing needs Python 3.8 or later, which configure did not find; "
    "configure again with -DPALINDROMES_PYTHON=/path/to/python3.")
endif()

# One packing at a time in a package directory, since they share cpack's
# staging there.  The lock lasts until cpack ends.
get_property(locked GLOBAL PROPERTY PALINDROMES_PACKING_LOCKED)
if(NOT locked)
  set(lock "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/packing.lock")
  file(LOCK "${lock}" GUARD PROCESS TIMEOUT 0 RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(STATUS "Waiting for another packing in ${CPACK_PACKAGE_DIRECTORY} to end")
    file(LOCK "${lock}" GUARD PROCESS)
  endif()
  set_property(GLOBAL PROPERTY PALINDROMES_PACKING_LOCKED ON)
endif()

# A tree with .git is a git work tree, and git must be able to read it.
set(git_tree OFF)
if(EXISTS "${source_dir}/.git")
  set(git_tree ON)
  if(NOT CPACK_PALINDROMES_GIT)
    message(FATAL_ERROR "${source_dir} is a git work tree, but configure found no git; "
      "packing needs it for the last commit.")
  endif()
  function(git out)
    execute_process(COMMAND "${CPACK_PALINDROMES_GIT}" --no-optional-locks -C "${source_dir}" ${ARGN}
      OUTPUT_VARIABLE output ERROR_VARIABLE error RESULT_VARIABLE status
      OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT status EQUAL 0)
      string(JOIN " " command git ${ARGN})
      message(FATAL_ERROR "'${command}' failed in ${source_dir}:\n${error}")
    endif()
    set(${out} "${output}" PARENT_SCOPE)
  endfunction()
  git(changes status --porcelain --untracked-files=no)
  if(changes AND source_package)
    message(WARNING "The source package holds the last commit, without the uncommitted "
      "changes to:\n${changes}")
  elseif(changes)
    message(WARNING "The package holds the program of the work tree, which has uncommitted "
      "changes to:\n${changes}")
  endif()
elseif(source_package)
  message(FATAL_ERROR "The source package is the last commit, which git writes, and "
    "${source_dir} is not a git work tree.")
endif()

# Every time that a package records is SOURCE_DATE_EPOCH: the entries' times,
# and the time stamp that strip writes into a PE header.  A value the user
# sets wins; an empty one is no value.  Otherwise it is the time of the last
# commit, or outside git the time of packing.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  set(origin "SOURCE_DATE_EPOCH")
elseif(git_tree)
  git(epoch log -1 --format=%ct)
  set(origin "The time of the last commit, which stands for SOURCE_DATE_EPOCH,")
else()
  string(TIMESTAMP epoch "%s" UTC)
  set(origin "The time of packing, which stands for SOURCE_DATE_EPOCH,")
  message(STATUS "${source_dir} is not a git work tree, so the packages take the time "
    "of packing, ${epoch}; set SOURCE_DATE_EPOCH to give them another.")
endif()
# Seconds since 1970 in decimal; from 1980, where a zip's times begin, to
# 2106, where the 32 bits of a PE header's time stamp end.
string(REGEX REPLACE "^0+([0-9])" "\\1" seconds "${epoch}")
string(LENGTH "${seconds}" digits)
if(NOT seconds MATCHES "^[0-9]+$" OR digits GREATER 10
    OR seconds LESS 315532800 OR seconds GREATER 4294967295)
  message(FATAL_ERROR "${origin} is '${epoch}': it must be a decimal number of seconds "
    "since 1970-01-01 00:00 UTC, from 315532800 (1980, the first time a zip holds) to "
    "4294967295 (2106, the last a PE header holds).")
endif()
set(ENV{SOURCE_DATE_EPOCH} "${seconds}")

# git writes the source package (cmake/repack.cmake); cpack stages nothing.
if(source_package)
  set(nothing "${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/nothing")
  file(REMOVE_RECURSE "${nothing}")
  file(MAKE_DIRECTORY "${nothing}")
  set(CPACK_INSTALLED_DIRECTORIES "${nothing};/")
endif()

# Read by cpack as it packs, once for each package (CPACK_PROJECT_CONFIG_FILE).

# The same commit gives the same packages.  The archives record a time for
# every entry, and strip writes one into a PE header: with
# SOURCE_DATE_EPOCH set, both take that instead of the clock.  Unless the
# user has set it, it is the time of the last commit.  A zip keeps local
# time, so the packer's time zone is taken out too.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} AND CPACK_PALINDROMES_GIT)
  execute_process(
    COMMAND ${CPACK_PALINDROMES_GIT} -C ${CPACK_PALINDROMES_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND epoch)
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  endif()
endif()
set(ENV{TZ} UTC0)

# The source package holds the files that git tracks, and nothing else that
# lies in the tree: they are copied to a directory of their own, which is
# packed.  Only the source package has installed directories.  Outside a git
# work tree the ignore list of CMakeLists.txt applies.
if(CPACK_INSTALLED_DIRECTORIES AND CPACK_PALINDROMES_GIT)
  execute_process(
    COMMAND ${CPACK_PALINDROMES_GIT} -c core.quotePath=false
      -C ${CPACK_PALINDROMES_SOURCE_DIR} ls-files
    OUTPUT_VARIABLE tracked OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE status ERROR_QUIET)
  if(status EQUAL 0 AND tracked)
    set(stage ${CPACK_PALINDROMES_BINARY_DIR}/tracked-sources)
    file(REMOVE_RECURSE ${stage})
    string(REPLACE "\n" ";" tracked "${tracked}")
    foreach(path IN LISTS tracked)
      if(EXISTS ${CPACK_PALINDROMES_SOURCE_DIR}/${path})
        get_filename_component(dir ${path} DIRECTORY)
        file(COPY ${CPACK_PALINDROMES_SOURCE_DIR}/${path} DESTINATION ${stage}/${dir})
      endif()
    endforeach()
    set(CPACK_INSTALLED_DIRECTORIES ${stage} /)
    set(CPACK_IGNORE_FILES "")
  endif()
endif()

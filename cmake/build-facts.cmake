# What the build is, in build-facts.json beside the program, for whatever
# reads a build tree: the tests, and CI, which compares the packages of
# trees.  Written with or without the tests.

set(PALINDROMES_TEST_LAUNCHER "${CMAKE_CROSSCOMPILING_EMULATOR}" CACHE STRING
  "Command list that the tests run the program under (an emulator or a checker)")

json_list(json_launcher ${PALINDROMES_TEST_LAUNCHER})
json_list(json_packages ${PALINDROMES_PACKAGES})
json_string(json_source_package "${PALINDROMES_SOURCE_PACKAGE}")
json_string(json_record "${PALINDROMES_RECORD}")
json_boolean(json_static "${PALINDROMES_STATIC}")
json_boolean(json_separate_code "${PALINDROMES_CAN_SEPARATE_CODE}")
foreach(name IN ITEMS CMAKE_SYSTEM_NAME CMAKE_CXX_COMPILER_ID PROJECT_VERSION CMAKE_SOURCE_DIR
    CMAKE_BINARY_DIR CMAKE_COMMAND CMAKE_CTEST_COMMAND
    CMAKE_INSTALL_BINDIR CMAKE_INSTALL_MANDIR CMAKE_INSTALL_DOCDIR CMAKE_TOOLCHAIN_FILE)
  json_string(json_${name} "${${name}}")
endforeach()
# The program is named beside the file, which stands in its folder; and
# $<CONFIG> is a name of CMake's, with no character that JSON escapes.
file(GENERATE OUTPUT "$<TARGET_FILE_DIR:palindromes>/build-facts.json" CONTENT "{
  \"program\": \"$<TARGET_FILE_NAME:palindromes>\",
  \"config\": \"$<CONFIG>\",
  \"system\": ${json_CMAKE_SYSTEM_NAME},
  \"compiler\": ${json_CMAKE_CXX_COMPILER_ID},
  \"launcher\": ${json_launcher},
  \"pack\": [${PALINDROMES_PACK_WORDS}],
  \"packages\": {\"binary\": ${json_packages}, \"source\": [${json_source_package}]},
  \"record\": ${json_record},
  \"static\": ${json_static},
  \"separate_code\": ${json_separate_code},
  \"version\": ${json_PROJECT_VERSION},
  \"source\": ${json_CMAKE_SOURCE_DIR},
  \"build\": ${json_CMAKE_BINARY_DIR},
  \"cmake\": ${json_CMAKE_COMMAND},
  \"ctest\": ${json_CMAKE_CTEST_COMMAND},
  \"bindir\": ${json_CMAKE_INSTALL_BINDIR},
  \"mandir\": ${json_CMAKE_INSTALL_MANDIR},
  \"docdir\": ${json_CMAKE_INSTALL_DOCDIR},
  \"toolchain\": ${json_CMAKE_TOOLCHAIN_FILE}
}
")

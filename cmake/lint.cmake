# clang-format as a check, on every C and C++ source.  The lint preset runs
# clang-tidy too, on every compile (CMAKE_<LANG>_CLANG_TIDY), and builds the
# benchmark's programs, so that every source goes through both.
file(GLOB lint_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/*.cpp ${PROJECT_SOURCE_DIR}/*.c ${PROJECT_SOURCE_DIR}/*.h
  ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.c)
find_program(CLANG_FORMAT clang-format)
if(CLANG_FORMAT)
  add_custom_target(lint COMMAND ${CLANG_FORMAT} --dry-run --Werror ${lint_sources} VERBATIM)
else()
  add_custom_target(lint
    COMMAND ${CMAKE_COMMAND} -E echo "lint needs clang-format"
    COMMAND ${CMAKE_COMMAND} -E false)
endif()

# What must run once the whole project is read, after every rule and every
# deferred call: each function that a file appends to the global property
# palindromes_at_end, in the order appended.  The one deferred call that
# runs them defers itself again while other deferred calls wait, so that
# it comes after those too, and after those that they defer.
function(palindromes_run_at_end)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} GET_CALL_IDS pending)
  get_property(rounds GLOBAL PROPERTY palindromes_at_end_rounds)
  if(pending AND rounds LESS 100)
    math(EXPR rounds "${rounds} + 1")
    set_property(GLOBAL PROPERTY palindromes_at_end_rounds ${rounds})
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL palindromes_run_at_end)
    return()
  endif()
  get_property(calls GLOBAL PROPERTY palindromes_at_end)
  foreach(call IN LISTS calls)
    cmake_language(CALL ${call})
  endforeach()
endfunction()
set_property(GLOBAL PROPERTY palindromes_at_end_rounds 0)
set_property(GLOBAL PROPERTY palindromes_at_end)
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL palindromes_run_at_end)

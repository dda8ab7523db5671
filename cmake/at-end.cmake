# What must run once the whole project is read, after every rule: each
# function that a file appends to the global property palindromes_at_end,
# in the order appended, called by one call deferred to the end of the top
# directory.  A rule that a call deferred after it adds goes unchecked.
function(palindromes_run_at_end)
  get_property(calls GLOBAL PROPERTY palindromes_at_end)
  foreach(call IN LISTS calls)
    cmake_language(CALL ${call})
  endforeach()
endfunction()
set_property(GLOBAL PROPERTY palindromes_at_end)
cmake_language(DEFER CALL palindromes_run_at_end)

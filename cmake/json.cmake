# The JSON forms of values, for the files that configure writes for the
# programs that read a build tree: json_string, json_list and json_boolean
# set the variable out to the form of value, or of the list of words after
# out.

function(json_string out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  string(REPLACE "\n" "\\n" value "${value}")
  string(REPLACE "\t" "\\t" value "${value}")
  string(REPLACE "\r" "\\r" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

function(json_list out)
  set(words)
  foreach(word IN LISTS ARGN)
    json_string(word "${word}")
    list(APPEND words "${word}")
  endforeach()
  string(JOIN ", " words ${words})
  set(${out} "[${words}]" PARENT_SCOPE)
endfunction()

function(json_boolean out value)
  if(value)
    set(${out} true PARENT_SCOPE)
  else()
    set(${out} false PARENT_SCOPE)
  endif()
endfunction()

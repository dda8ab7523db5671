# Run by cmake --install after every other install rule (install(SCRIPT)):
# writes the note that cmake/install-began.cmake began (palindromes_note)
# anew, with where each folder that holds a file of the install's list led,
# through any link, and the SHA-256 of that list, which cmake writes next.
# The note's form is in cmake/uninstall.py, which reads it.  CMake keeps
# the list as a CMake list, whose items are joined at ';' as cmake writes
# them, a line each; no path holds ';' or a line end (the install rules
# refuse them).
string(REPLACE ";" "\n" palindromes_list "${CMAKE_INSTALL_MANIFEST_FILES}")
set(palindromes_text "destdir $ENV{DESTDIR}\nprefix ${CMAKE_INSTALL_PREFIX}\n")
set(palindromes_files "${palindromes_list}\n")
set(palindromes_noted "\n")
while(palindromes_files MATCHES "^([^\n]*)\n(.*)$")
  set(palindromes_files "${CMAKE_MATCH_2}")
  get_filename_component(palindromes_folder "${CMAKE_MATCH_1}" DIRECTORY)
  string(FIND "${palindromes_noted}" "\n${palindromes_folder}\n" palindromes_at)
  if(palindromes_folder AND palindromes_at EQUAL -1)
    string(APPEND palindromes_noted "${palindromes_folder}\n")
    file(REAL_PATH "$ENV{DESTDIR}${palindromes_folder}" palindromes_led)
    string(APPEND palindromes_text "folder ${palindromes_folder}\nled-to ${palindromes_led}\n")
  endif()
endwhile()
string(SHA256 palindromes_list "${palindromes_list}")
file(WRITE "${palindromes_note}" "${palindromes_text}list ${palindromes_list}\nended\n")

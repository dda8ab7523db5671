# Run by cmake --install before any other install rule (install(SCRIPT)):
# notes that the install began, in the note beside the list of what it
# installs, so that one that fails, and so writes no list, is known; and
# makes the folders that it puts files in, each that does not stand yet
# 0755, whatever the umask (mkdir takes the umask's word).  The note's
# form is in cmake/uninstall.py, which reads it.
#
# The build tree is the folder of the cmake_install.cmake that runs this,
# and the folders, under the prefix, are the lines of its
# install-folders.txt, which configure writes.  A path is only ever a
# quoted value here, never CMake code or a CMake list, which a '[' in it
# would split elsewhere.
get_filename_component(palindromes_build "${CMAKE_PARENT_LIST_FILE}" DIRECTORY)
if(CMAKE_INSTALL_COMPONENT)
  set(palindromes_note "${palindromes_build}/install_manifest_${CMAKE_INSTALL_COMPONENT}.note")
else()
  set(palindromes_note "${palindromes_build}/install_manifest.note")
endif()
file(WRITE "${palindromes_note}" "destdir $ENV{DESTDIR}\nprefix ${CMAKE_INSTALL_PREFIX}\nbegan\n")

# Where CMake installs: a relative prefix made absolute, and DESTDIR before.
get_filename_component(palindromes_where "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(palindromes_where "$ENV{DESTDIR}${palindromes_where}")
file(READ "${palindromes_build}/install-folders.txt" palindromes_folders)
while(palindromes_folders MATCHES "^([^\n]*)\n(.*)$")
  set(palindromes_folders "${CMAKE_MATCH_2}")
  # A folder under the prefix; or an absolute one, which CMake installs
  # under DESTDIR alone.
  set(palindromes_path "${CMAKE_MATCH_1}")
  if(IS_ABSOLUTE "${palindromes_path}")
    set(palindromes_path "$ENV{DESTDIR}${palindromes_path}")
  else()
    set(palindromes_path "${palindromes_where}/${palindromes_path}")
  endif()
  # Each folder on the way that does not stand yet, from the top down.
  set(palindromes_missing)
  while(NOT IS_DIRECTORY "${palindromes_path}" AND NOT palindromes_path MATCHES "^(/|[A-Za-z]:/?|)$")
    set(palindromes_missing "${palindromes_path}\n${palindromes_missing}")
    get_filename_component(palindromes_path "${palindromes_path}" DIRECTORY)
  endwhile()
  while(palindromes_missing MATCHES "^([^\n]*)\n(.*)$")
    set(palindromes_path "${CMAKE_MATCH_1}")
    set(palindromes_missing "${CMAKE_MATCH_2}")
    # A step through '..' may lead to a folder that stands by now.
    if(NOT IS_DIRECTORY "${palindromes_path}")
      file(MAKE_DIRECTORY "${palindromes_path}")
      file(CHMOD "${palindromes_path}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endwhile()
endwhile()

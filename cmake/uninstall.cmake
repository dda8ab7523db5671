# cmake -P: remove what the last cmake --install of the build tree BUILD
# installed, as its install_manifest.txt lists it (under $ENV{DESTDIR}, as
# the install was), and then each folder of the project's own name that it
# leaves empty, such as share/doc/palindromes; the prefix's folders stay.
set(manifest "${BUILD}/install_manifest.txt")
# A packing of the tree moves the list aside while it installs: wait for it
# to end, by its lock.
file(MAKE_DIRECTORY "${BUILD}/.packing")
file(LOCK "${BUILD}/.packing/lock" GUARD PROCESS TIMEOUT 600)
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR " there is no ${manifest}: nothing was installed from this build tree, "
    "or the list of what was is gone")
endif()
file(STRINGS "${manifest}" installed ENCODING UTF-8)
set(folders)
foreach(path IN LISTS installed)
  set(path "$ENV{DESTDIR}${path}")
  if(EXISTS "${path}" OR IS_SYMLINK "${path}")
    file(REMOVE "${path}")
    message(STATUS "Removed: ${path}")
    get_filename_component(folder "${path}" DIRECTORY)
    get_filename_component(name "${folder}" NAME)
    if(name STREQUAL PROJECT)
      list(APPEND folders "${folder}")
    endif()
  else()
    message(STATUS "Not there: ${path}")
  endif()
endforeach()
list(REMOVE_DUPLICATES folders)
foreach(folder IN LISTS folders)
  file(GLOB left LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
  if(IS_DIRECTORY "${folder}" AND NOT left)
    file(REMOVE_RECURSE "${folder}")
    message(STATUS "Removed: ${folder}/")
  endif()
endforeach()

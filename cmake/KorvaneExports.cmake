# Reads the library's export list (src/exports.txt: one function name a
# line, '#' starts a comment) into the list variable named by out. Used at
# configure time for the Linux version script and the Windows module
# definition, and by the export tests in script mode.
function(korvane_read_exports file out)
  file(STRINGS "${file}" lines)
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    if(NOT line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      message(FATAL_ERROR "${file}: not a function name: '${line}'")
    endif()
    list(APPEND names "${line}")
  endforeach()
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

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

# The ordinal of each exported name, as "NAME ORDINAL" entries in the list
# variable named by out: the names in alphabetical (byte) order, numbered
# from 1. This is the numbering that the linker gave Korvane.dll before the
# module definition wrote ordinals down; a test pins it
# (tests/windows/package/ordinals.txt), so that a name added to the export
# list later must be given the next free ordinal here rather than shift the
# others.
function(korvane_export_ordinals names out)
  set(sorted ${names})
  list(SORT sorted COMPARE STRING CASE SENSITIVE)
  set(entries)
  set(ordinal 0)
  foreach(name IN LISTS sorted)
    math(EXPR ordinal "${ordinal} + 1")
    list(APPEND entries "${name} ${ordinal}")
  endforeach()
  set(${out} "${entries}" PARENT_SCOPE)
endfunction()

# The text of the module definition of Korvane.dll for the exported names:
# each name undecorated with its ordinal. The linker, llvm-dlltool and
# Microsoft's lib read the same file.
function(korvane_module_definition names out)
  korvane_export_ordinals("${names}" entries)
  set(def "; Made by the build from src/exports.txt: the functions of Korvane.dll and their ordinals.\nLIBRARY Korvane.dll\nEXPORTS\n")
  foreach(entry IN LISTS entries)
    string(REPLACE " " ";" fields "${entry}")
    list(GET fields 0 name)
    list(GET fields 1 ordinal)
    string(APPEND def "    ${name} @${ordinal}\n")
  endforeach()
  set(${out} "${def}" PARENT_SCOPE)
endfunction()

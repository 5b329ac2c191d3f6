# Checks that the library's includes run one way, from the top layer down:
#   support <- platform <- wire <- core <- lists <- session, admin, version <- module
# A file may include a header of its own folder or of a lower layer; an
# include of a higher layer, of another folder of the same layer, or of a
# folder that has no layer, fails the check.
# System headers (#include <...>) belong to the platform layer: any other
# layer includes only the C++ standard library's (a bare name, <cstring>),
# the public <korvane/...> headers, and the system headers its entry below
# names, each for one reason.
#   cmake -DSOURCE_DIR=<src> -P layers.cmake
cmake_minimum_required(VERSION 3.25)

set(layer_support 0)
set(layer_platform 1)
set(layer_wire 2)
set(layer_core 3)
set(layer_lists 4)
set(layer_session 5)
set(layer_admin 5)
set(layer_version 5)
set(layer_module 6)

# Wiping: SecureZeroMemory on Windows, explicit_bzero elsewhere.
set(system_headers_support windows.h string.h)
# DllMain's declarations.
set(system_headers_module windows.h)

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*.h ${SOURCE_DIR}/*.cpp ${SOURCE_DIR}/*.in)
set(faults)
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(NOT DEFINED layer_${folder})
    list(APPEND faults "${source}: the folder ${folder} has no layer")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} includes REGEX "^#include \"[^/\"]+/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^/\"]+)/.*" "\\1" target "${line}")
    if(target STREQUAL folder OR target STREQUAL "korvane")
      continue()
    endif()
    if(NOT DEFINED layer_${target})
      list(APPEND faults "${source}: includes ${target}/, a folder that has no layer")
    elseif(NOT layer_${target} LESS layer_${folder})
      list(APPEND faults "${source}: ${folder}/ includes ${target}/, which is not below it")
    endif()
  endforeach()
  if(folder STREQUAL "platform")
    continue()
  endif()
  file(STRINGS ${SOURCE_DIR}/${source} system_includes REGEX "^[ \t]*#[ \t]*include[ \t]*<")
  foreach(line IN LISTS system_includes)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*<([^>]*)>.*" "\\1" header "${line}")
    if(header MATCHES "^[a-z_]+$" OR header MATCHES "^korvane/" OR header IN_LIST system_headers_${folder})
      continue()
    endif()
    list(APPEND faults "${source}: ${folder}/ includes <${header}>, a system header")
  endforeach()
endforeach()

list(LENGTH sources count)
if(count EQUAL 0)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()
if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "includes against the layers' rules:\n${text}")
endif()
message(STATUS "${count} files, every include runs downward and every system header is allowed")

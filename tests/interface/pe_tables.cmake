# Checks the tables of the built Korvane.dll with objdump -p: the export
# table names exactly the functions of the export list, undecorated, and the
# import table names only the system's own DLLs (the compiler's runtime is
# linked in).
#   cmake -DOBJDUMP=<objdump> -DLIBRARY=<Korvane.dll> -DEXPORTS=<src/exports.txt> -P pe_tables.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/KorvaneExports.cmake)
korvane_read_exports(${EXPORTS} expected)
set(allowed ADVAPI32.DLL KERNEL32.DLL MSVCRT.DLL VERSION.DLL WS2_32.DLL)

execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${dump}")

set(imports)
set(exported)
set(in_names OFF)
foreach(line IN LISTS lines)
  if(line MATCHES "^[ \t]*DLL Name: (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" dll)
    string(TOUPPER "${dll}" dll)
    list(APPEND imports "${dll}")
  elseif(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_names ON)
  elseif(in_names AND line MATCHES "^[ \t]*\\[ *[0-9]+\\] (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" name)
    list(APPEND exported "${name}")
  elseif(in_names)
    set(in_names OFF)
  endif()
endforeach()

if(NOT imports)
  message(FATAL_ERROR "no import table found in ${LIBRARY}")
endif()
foreach(dll IN LISTS imports)
  if(NOT dll IN_LIST allowed)
    message(FATAL_ERROR "${LIBRARY} imports ${dll}, which is not a system DLL (imports: ${imports})")
  endif()
endforeach()

list(SORT exported)
list(SORT expected)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported names differ\n  exported: ${exported}\n  expected: ${expected}")
endif()
message(STATUS "exports: the ${EXPORTS} names; imports: ${imports}")

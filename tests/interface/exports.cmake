# Checks the dynamic symbol table of the built library: exactly the fifteen
# interface functions are defined (besides the version node KORVANE_1), and
# nothing that would end the host process or change its signal handling is
# referenced.
#   cmake -DNM=<nm> -DLIBRARY=<libkorvane.so> -P exports.cmake
cmake_minimum_required(VERSION 3.25)

set(expected
  AddMatrixUser AssignMatrixUserPermissions ClearMatrixUserRights DeleteMatrixUser
  GetApiVersion GetMatrixListHead GetMatrixListNext GetMatrixServerList GetMatrixUserList
  GetMatrixUserRights GetMgrVersion LoginAdministrator LogoutAdministrator MatrixGetLastError
  UpdateMatrixUser)
set(forbidden exit _exit _Exit abort quick_exit signal sigaction raise kill pthread_kill)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${defined}")
set(functions)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX MATCH "^[0-9a-fA-F]* *([A-Za-z]) ([^@ ]+)(@@?([A-Za-z0-9_.]+))?$" matched "${line}")
  if(NOT matched)
    message(FATAL_ERROR "unexpected nm line: ${line}")
  endif()
  set(type "${CMAKE_MATCH_1}")
  set(name "${CMAKE_MATCH_2}")
  set(node "${CMAKE_MATCH_4}")
  if(type STREQUAL "A" AND name MATCHES "^KORVANE_[0-9]+$")
    continue()
  endif()
  if(NOT type STREQUAL "T")
    message(FATAL_ERROR "exported symbol ${name} is of type ${type}, not a function")
  endif()
  if(NOT node STREQUAL "KORVANE_1")
    message(FATAL_ERROR "exported function ${name} has version node '${node}', not KORVANE_1")
  endif()
  list(APPEND functions "${name}")
endforeach()
list(SORT functions)
list(SORT expected)
if(NOT functions STREQUAL expected)
  message(FATAL_ERROR "exported functions differ\n  exported: ${functions}\n  expected: ${expected}")
endif()

execute_process(COMMAND ${NM} -D --undefined-only ${LIBRARY}
                OUTPUT_VARIABLE undefined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${undefined}")
foreach(line IN LISTS lines)
  string(REGEX MATCH "U ([^@ ]+)" matched "${line}")
  if(matched AND CMAKE_MATCH_1 IN_LIST forbidden)
    message(FATAL_ERROR "the library references ${CMAKE_MATCH_1}")
  endif()
endforeach()
message(STATUS "exactly the fifteen functions are exported")

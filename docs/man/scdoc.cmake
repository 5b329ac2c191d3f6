# Makes one manual page from its scdoc source: the project's version put in
# place of @VERSION@, the other platform's blocks taken out, then scdoc.
#   cmake -DSCDOC=... -DVERSION=... -DPLATFORM=linux|windows -DSOURCE=page.scd -DOUTPUT=page -P scdoc.cmake
# A block that only one platform's page holds stands between two comment
# lines (scdoc skips them), "; linux" or "; windows" and "; end"; a line in
# it never starts with ';'.
# The policies of today's CMake: under the old ones (CMP0053), the "@VERSION@"
# below would itself be read as a variable, and the page would keep its
# placeholder.
cmake_minimum_required(VERSION 3.25)

file(READ ${SOURCE} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
if(NOT PLATFORM MATCHES "^(linux|windows)$")
  message(FATAL_ERROR "scdoc.cmake: PLATFORM is '${PLATFORM}', not linux or windows")
endif()
if(PLATFORM STREQUAL linux)
  set(other windows)
else()
  set(other linux)
endif()
string(REGEX REPLACE "\n; ${other}\n(([^\n;][^\n]*)?\n)*; end\n" "\n" text "${text}")
string(REGEX REPLACE "\n; (${PLATFORM}|end)\n" "\n" text "${text}")
if(text MATCHES "\n; (linux|windows|end)\n")
  message(FATAL_ERROR "scdoc.cmake: ${SOURCE} holds a platform block that is not closed by '; end'")
endif()
file(WRITE ${OUTPUT}.scd "${text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT}
                ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${errors}")
endif()

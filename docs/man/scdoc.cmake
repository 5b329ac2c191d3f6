# Makes one manual page from its scdoc source: the project's version put in
# place of @VERSION@, then scdoc.
#   cmake -DSCDOC=... -DVERSION=... -DSOURCE=page.scd -DOUTPUT=page -P scdoc.cmake
# The policies of today's CMake: under the old ones (CMP0053), the "@VERSION@"
# below would itself be read as a variable, and the page would keep its
# placeholder.
cmake_minimum_required(VERSION 3.25)

file(READ ${SOURCE} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE ${OUTPUT}.scd "${text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT}
                ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${errors}")
endif()

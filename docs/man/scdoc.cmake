# Makes one manual page from its scdoc source: the project's version put in
# place of @VERSION@, then scdoc.
#   cmake -DSCDOC=... -DVERSION=... -DSOURCE=page.scd -DOUTPUT=page -P scdoc.cmake
file(READ ${SOURCE} text)
string(REPLACE "@VERSION@" "${VERSION}" text "${text}")
file(WRITE ${OUTPUT}.scd "${text}")
execute_process(COMMAND ${SCDOC} INPUT_FILE ${OUTPUT}.scd OUTPUT_FILE ${OUTPUT}
                ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "scdoc failed on ${SOURCE}: ${errors}")
endif()

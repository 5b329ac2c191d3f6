# Renders one manual page as the text of the Windows package: plain UTF-8
# (no escapes, no overstrikes), lines ending in CR LF as Notepad expects, and
# no word broken across two lines, neither by hyphenation (HY=0) nor after a
# hyphen of its own (.cflags), so that a name such as
# KORVANE_PASSWORD_KEY_FILE or --allow-empty-password stays whole.
#   cmake -DGROFF=... -DPAGE=page -DOUTPUT=page.txt -P man_text.cmake
cmake_minimum_required(VERSION 3.25)

set(preamble ${OUTPUT}.preamble.roff)
file(WRITE ${preamble} ".cflags 0 -\n")
execute_process(COMMAND ${GROFF} -man -Tutf8 -P-cbou -ww -rHY=0 ${preamble} ${PAGE}
                OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "groff failed on ${PAGE}: ${errors}")
endif()
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")

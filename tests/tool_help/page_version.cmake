# The manual pages' version: each page the build made names the project's
# version in its footer (the fourth field of .TH) and holds no @VERSION@ left
# over; and making a page afresh with docs/man/scdoc.cmake, as the build
# does, for Linux and for Windows, prints nothing (no policy warning, no
# other message).
#   cmake -DMAKE_PAGE=scdoc.cmake -DSCDOC=scdoc -DVERSION=1.2.3 -DSOURCES=<docs/man>
#         -DBUILT=<build>/docs/man -DPAGES=korvane.1;... -DWORK=<dir> -P page_version.cmake
cmake_minimum_required(VERSION 3.25)

set(faults)
file(MAKE_DIRECTORY ${WORK})
foreach(page IN LISTS PAGES)
  # Each platform's page: Linux's, and the one of the Windows package.
  foreach(platform IN ITEMS linux windows)
    file(MAKE_DIRECTORY ${WORK}/${platform})
    execute_process(COMMAND ${CMAKE_COMMAND} -DSCDOC=${SCDOC} -DVERSION=${VERSION} -DPLATFORM=${platform}
                            -DSOURCE=${SOURCES}/${page}.scd -DOUTPUT=${WORK}/${platform}/${page} -P ${MAKE_PAGE}
                    OUTPUT_VARIABLE printed ERROR_VARIABLE printed RESULT_VARIABLE result)
    if(NOT result EQUAL 0 OR NOT printed STREQUAL "")
      list(APPEND faults "making ${page} for ${platform} (exit status ${result}) printed:\n${printed}")
    endif()
  endforeach()
  foreach(made IN ITEMS ${BUILT}/${page} ${WORK}/linux/${page} ${WORK}/windows/${page})
    if(NOT EXISTS ${made})
      list(APPEND faults "${made}: no such page")
      continue()
    endif()
    file(READ ${made} text)
    file(STRINGS ${made} header REGEX "^\\.TH ")
    if(NOT header MATCHES "^\\.TH \"[^\"]*\" \"[0-9]\" \"[^\"]*\" \"Korvane ([^\"]*)\"")
      list(APPEND faults "${made}: no .TH line with a \"Korvane VERSION\" footer: ${header}")
    elseif(NOT CMAKE_MATCH_1 STREQUAL VERSION)
      list(APPEND faults "${made}: the footer reads Korvane ${CMAKE_MATCH_1}, not Korvane ${VERSION}")
    endif()
    string(FIND "${text}" "@VERSION@" placeholder)
    if(NOT placeholder EQUAL -1)
      list(APPEND faults "${made}: holds @VERSION@")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "${text}")
endif()
list(LENGTH PAGES count)
message(STATUS "${count} pages, each with Korvane ${VERSION} in its footer")

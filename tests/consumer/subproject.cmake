# Configures tests/consumer/subproject afresh in WORK with the build's
# generator, compilers and toolchain file, with no build type chosen.
#   cmake -DSOURCE=<subproject> -DKORVANE_SOURCE_DIR=<tree> -DWORK=<dir> -DGENERATOR=... -DMAKE_PROGRAM=...
#         [-DTOOLCHAIN=<absolute path>] -DC_COMPILER=... -DCXX_COMPILER=... -P subproject.cmake
cmake_minimum_required(VERSION 3.25)

file(REMOVE_RECURSE ${WORK})
unset(ENV{CMAKE_BUILD_TYPE})
set(toolchain)
if(TOOLCHAIN)
  set(toolchain -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR}
                        -DCMAKE_MAKE_PROGRAM=${MAKE_PROGRAM} ${toolchain}
                        -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
                        -DKORVANE_SOURCE_DIR=${KORVANE_SOURCE_DIR}
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the subproject consumer did not configure (exit status ${result})")
endif()

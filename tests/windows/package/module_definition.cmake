# Writes the module definition that the build would make from an export
# list with one more name, to show that the ordinal check refuses it.
#   cmake -DEXPORTS=<src/exports.txt> -DADDED=<name> -DOUT=<file> -P module_definition.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/KorvaneExports.cmake)
korvane_read_exports(${EXPORTS} names)
list(APPEND names ${ADDED})
korvane_module_definition("${names}" def)
file(WRITE ${OUT} "${def}")

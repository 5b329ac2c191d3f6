# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged tree of each package,
# CPACK_TEMPORARY_DIRECTORY/COMPONENT/, before it is packed: the prefix's
# layout of the install rules becomes Debian's.
#   - /usr/etc goes to /etc (the conffile and the logrotate snippet);
#   - the Wireshark dissector goes where Debian's Wireshark loads global Lua
#     plugins (/usr/lib/MULTIARCH/wireshark/plugins, `tshark -G folders`);
#   - the programs lose their run path: the library is in the loader's own
#     folder, and Debian forbids one (a prefix install keeps $ORIGIN/../lib);
#   - manual pages are compressed (gzip -9n, no name or time in the header);
#   - each package gets /usr/share/doc/PACKAGE/copyright, in the
#     machine-readable format, and changelog.gz.
find_program(KORVANE_GZIP gzip REQUIRED)

# gzip -9n FILE, replacing FILE with FILE.gz.
function(korvane_gzip file)
  execute_process(COMMAND ${KORVANE_GZIP} -9nf ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${file} failed: ${status}")
  endif()
endfunction()

# The License: Expat paragraph, from the project's LICENSE: its permission
# text, each line indented by one space and each empty line a " .".
function(korvane_expat_paragraph out)
  file(STRINGS ${CPACK_KORVANE_LICENSE} lines)
  set(text "License: Expat\n")
  set(started OFF)
  foreach(line IN LISTS lines)
    if(line MATCHES "^Permission is hereby granted")
      set(started ON)
    endif()
    if(NOT started)
      continue()
    endif()
    if(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The copyright file of COMPONENT: Korvane's own stanza, one for each piece
# compiled into it (CPACK_KORVANE_EMBEDDED_COMPONENT), then the licences.
function(korvane_copyright component file)
  set(pieces ${CPACK_KORVANE_COPYRIGHT_DIR})
  file(READ ${pieces}/header text)
  set(licences "")
  foreach(piece IN LISTS CPACK_KORVANE_EMBEDDED_${component})
    file(READ ${pieces}/${piece} stanza)
    string(APPEND text "\n${stanza}")
    if(piece STREQUAL "cli11")
      file(READ ${pieces}/bsd-3-clause licences)
    endif()
  endforeach()
  korvane_expat_paragraph(expat)
  string(APPEND text "\n${expat}")
  if(licences)
    string(APPEND text "\n${licences}")
  endif()
  file(WRITE ${file} "${text}")
endfunction()

# Moves STAGE/FROM to STAGE/TO when it is there, leaving no empty folder behind.
function(korvane_move stage from to)
  if(NOT EXISTS ${stage}/${from})
    return()
  endif()
  get_filename_component(parent ${stage}/${to} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(RENAME ${stage}/${from} ${stage}/${to})
  get_filename_component(left ${stage}/${from} DIRECTORY)
  while(IS_DIRECTORY ${left} AND NOT left STREQUAL stage)
    file(GLOB rest ${left}/*)
    if(rest)
      break()
    endif()
    file(REMOVE_RECURSE ${left})
    get_filename_component(left ${left} DIRECTORY)
  endwhile()
endfunction()

set(prefix usr)
foreach(entry IN LISTS CPACK_KORVANE_PACKAGES)
  string(REPLACE "=" ";" entry ${entry})
  list(GET entry 0 component)
  list(GET entry 1 package)
  set(stage ${CPACK_TEMPORARY_DIRECTORY}/${component})
  if(NOT IS_DIRECTORY ${stage})
    continue()
  endif()

  korvane_move(${stage} ${prefix}/${CPACK_KORVANE_SYSCONFDIR} etc)
  korvane_move(${stage} ${prefix}/${CPACK_KORVANE_DATADIR}/korvane/wireshark/korvane.lua
               ${prefix}/lib/${CPACK_KORVANE_MULTIARCH}/wireshark/plugins/korvane.lua)

  file(GLOB programs ${stage}/${prefix}/${CPACK_KORVANE_BINDIR}/*)
  foreach(program IN LISTS programs)
    file(RPATH_REMOVE FILE ${program})
  endforeach()

  file(GLOB pages ${stage}/${prefix}/${CPACK_KORVANE_MANDIR}/man*/*)
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$")
      korvane_gzip(${page})
    endif()
  endforeach()

  set(doc ${stage}/${prefix}/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})
  korvane_copyright(${component} ${doc}/copyright)
  file(COPY_FILE ${CPACK_KORVANE_CHANGELOG} ${doc}/changelog)
  korvane_gzip(${doc}/changelog)
endforeach()

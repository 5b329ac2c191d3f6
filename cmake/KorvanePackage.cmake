# The package's licences and library docs, for an integrator to ship:
#   LICENSE.txt                 Korvane's licence (MIT)
#   THIRD-PARTY-NOTICES.txt     what Korvane.dll and korvane.exe link statically, with their licences
#   doc/README-Windows.md       the README's "Windows" part
#   doc/integration.md, doc/windows.md, doc/cli.md (with the tool)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/windows/THIRD-PARTY-NOTICES.txt DESTINATION .)
# The README's part from its "## Windows" heading to the next heading of
# that level, cut out as the build is configured.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
file(READ ${PROJECT_SOURCE_DIR}/README.md korvane_readme)
string(FIND "${korvane_readme}" "\n## Windows\n" korvane_windows_at)
if(korvane_windows_at EQUAL -1)
  message(FATAL_ERROR "README.md has no \"## Windows\" part for the package's doc/README-Windows.md")
endif()
math(EXPR korvane_windows_at "${korvane_windows_at} + 1")
string(SUBSTRING "${korvane_readme}" ${korvane_windows_at} -1 korvane_windows_part)
string(FIND "${korvane_windows_part}" "\n## " korvane_windows_end)
string(SUBSTRING "${korvane_windows_part}" 0 ${korvane_windows_end} korvane_windows_part)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/doc/README-Windows.md
     CONTENT "${korvane_windows_part}\n" @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/doc/README-Windows.md ${PROJECT_SOURCE_DIR}/docs/integration.md
              ${PROJECT_SOURCE_DIR}/docs/windows.md DESTINATION doc)
# korvane.exe's --help ends with a pointer to docs/cli.md.
if(KORVANE_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/cli.md DESTINATION doc)
endif()

# cpack's package of the Windows build: `cpack -G ZIP` in the build folder
# makes Korvane-VERSION-win32.zip, which holds the tree that `cmake --install`
# installs, under one top folder of the same name.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Korvane)
set(CPACK_PACKAGE_VENDOR "the Korvane authors")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvane matrix administration library for 32-bit Windows")
set(CPACK_PACKAGE_FILE_NAME Korvane-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_CHECKSUM SHA256)
include(CPack)

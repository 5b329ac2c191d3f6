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

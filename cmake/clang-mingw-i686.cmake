# Toolchain file for the Korvane.dll that ships: clang 14 and lld for
# i686-w64-windows-gnu, on mingw-w64's headers and import libraries and GCC
# 12's win32-threads runtime (Debian's gcc-mingw-w64-i686-win32 and
# g++-mingw-w64-i686-win32). The Windows build (cmake/mingw-i686.cmake)
# builds the DLL a second time with it, in a tree of the DLL alone:
#   - the win32-threads libstdc++ needs no winpthreads, whose static copy
#     leaves an event and a thread handle behind at each unload;
#   - CodeView debug information and lld's PDB (bin/Korvane.pdb), which
#     Visual Studio and WinDbg read; the DLL names the PDB by its file name.
# The DLL uses the platform's own locks, never std::thread or std::mutex,
# which the win32-threads runtime of GCC 12 lacks.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(KORVANE_MINGW_PREFIX i686-w64-mingw32)
set(KORVANE_MINGW_RUNTIME /usr/lib/gcc/${KORVANE_MINGW_PREFIX}/12-win32)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET i686-w64-windows-gnu)
set(CMAKE_CXX_COMPILER_TARGET i686-w64-windows-gnu)
set(CMAKE_RC_COMPILER ${KORVANE_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${KORVANE_MINGW_PREFIX}-objdump)
set(CMAKE_OBJCOPY ${KORVANE_MINGW_PREFIX}-objcopy)
set(CMAKE_SYSROOT /usr/${KORVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH /usr/${KORVANE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Windows 7 and later (0x0601), as the GCC build; the C++ headers of the
# win32-threads GCC, which clang does not look for on its own.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -gcodeview")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601 -gcodeview -isystem ${KORVANE_MINGW_RUNTIME}/include/c++ \
-isystem ${KORVANE_MINGW_RUNTIME}/include/c++/${KORVANE_MINGW_PREFIX}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -fuse-ld=lld -L${KORVANE_MINGW_RUNTIME} -Wno-unused-command-line-argument")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -fuse-ld=lld -L${KORVANE_MINGW_RUNTIME} -Wno-unused-command-line-argument")
set(KORVANE_PDB ON)

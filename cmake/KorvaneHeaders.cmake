# The header made from the CMake project's version, written into
# <build>/include/korvane/version.h when the project is configured and
# installed beside the others: KORVANE_VERSION and its parts, with
# korvane::version for C++. It is written only when its text changes, so
# that a new configure rebuilds nothing that includes it.
set(KORVANE_GENERATED_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)

function(korvane_write_if_changed path text)
  if(EXISTS ${path})
    file(READ ${path} old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE ${path} "${text}")
endfunction()

function(korvane_generate_headers)
  set(dir ${KORVANE_GENERATED_INCLUDE_DIR}/korvane)
  korvane_write_if_changed(${dir}/version.h "\
/* Korvane's version: the CMake project's, written when the project is
 * configured (cmake/KorvaneHeaders.cmake); do not edit. The same three
 * numbers as the library's own version text (GetApiVersion, \"1.0.0.5\")
 * without its third field. */
#ifndef KORVANE_VERSION_H
#define KORVANE_VERSION_H

#define KORVANE_VERSION \"${PROJECT_VERSION}\"
#define KORVANE_VERSION_MAJOR ${PROJECT_VERSION_MAJOR}
#define KORVANE_VERSION_MINOR ${PROJECT_VERSION_MINOR}
#define KORVANE_VERSION_PATCH ${PROJECT_VERSION_PATCH}
/* One number that grows with each release: MAJOR * 10000 + MINOR * 100 + PATCH. */
#define KORVANE_VERSION_NUMBER (KORVANE_VERSION_MAJOR * 10000 + KORVANE_VERSION_MINOR * 100 + KORVANE_VERSION_PATCH)

#if defined(__cplusplus) && __cplusplus >= 201703L
namespace korvane {
// The version of the headers that a program was built with.
inline constexpr const char version[] = KORVANE_VERSION;
inline constexpr int version_major = KORVANE_VERSION_MAJOR;
inline constexpr int version_minor = KORVANE_VERSION_MINOR;
inline constexpr int version_patch = KORVANE_VERSION_PATCH;
} // namespace korvane
#endif

#endif /* KORVANE_VERSION_H */
")
endfunction()

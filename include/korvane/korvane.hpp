// Korvane for C++: a header-only layer over the C interface of korvane.h.
//
//   korvane::Session session("192.0.2.10", admin_password);   // logs in
//   session.add_user("alice", "s3cret-pw");
//   for (const korvane::User &user : session.users()) std::cout << user.name_utf8 << '\n';
//   std::error_code ec;
//   session.delete_user("alice", ec);   // the same call without an exception
//   // the destructor logs out
//
// The library keeps one process-wide session, so only one korvane::Session may
// be live in a process at a time; a second one is refused with
// API_ERR_SESSION_IN_USE. A Session may be shared between threads, which may
// call it at once with no lock of their own (docs/integration.md says how
// the calls are ordered).
//
// A failure is a korvane::Error (a std::runtime_error) with the library's code
// or the manager's status byte, its name, text and hint; an argument refused
// before anything is sent is a korvane::ArgumentError (a korvane::Error) that
// names the argument. Each operation also has forms that take a
// std::error_code & or a korvane::ErrorDetail & (which keeps the argument and
// the context too) and do not throw. A code compares with the named
// constants (korvane::code::timed_out, korvane::status::no_such_user) and,
// as a std::error_code, with std::errc::timed_out and
// std::errc::invalid_argument. Names and passwords are taken as UTF-8 or
// UTF-16: names have 1 to 15 UTF-16 units, passwords 6 to 15 (a user's
// password may also be empty); the limits are korvane.h's.
//
// The parts: korvane/version.h (KORVANE_VERSION, korvane::version),
// korvane/cpp/error.hpp (codes, categories, exceptions),
// korvane/cpp/names.hpp (the named codes), korvane/cpp/text.hpp (UTF-8 and
// UTF-16, Text) and korvane/cpp/session.hpp (Session, its records).
// korvane/cpp/resolve.hpp, which this header does not include, resolves a
// manager's host name (resolve_ipv4) with the system's resolver.
#ifndef KORVANE_KORVANE_HPP
#define KORVANE_KORVANE_HPP

#if !defined(__cplusplus) || (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error \
    "korvane.hpp needs C++20 or later: compile with -std=c++20 (MSVC: /std:c++20; CMake: link Korvane::cpp, which asks for cxx_std_20)"
#endif

#include <korvane/korvane.h>
#include <korvane/version.h>

#include <korvane/cpp/error.hpp>
#include <korvane/cpp/names.hpp>
#include <korvane/cpp/session.hpp>
#include <korvane/cpp/text.hpp>

#endif  // KORVANE_KORVANE_HPP

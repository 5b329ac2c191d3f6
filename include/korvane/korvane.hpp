// Korvane for C++: a header-only layer over the C interface of korvane.h.
//
//   korvane::Session session("manager.example", admin_password);   // logs in
//   session.add_user("alice", "s3cret-pw");
//   for (const korvane::User &user : session.users()) std::cout << user.name_utf8 << '\n';
//   std::error_code ec;
//   session.delete_user("bob", ec);     // the same call without an exception
//   // the destructor logs out
//
// The library keeps one process-wide session, so only one korvane::Session may
// be live in a process at a time; a second one is refused with
// API_ERR_SESSION_IN_USE. Calls must not overlap: a program that uses a
// Session from several threads serialises its calls itself.
//
// A failure is a korvane::Error (a std::runtime_error) with the library's code
// or the manager's status byte, its name, text and hint; an argument refused
// before anything is sent is a korvane::ArgumentError (a std::invalid_argument)
// that names the argument. Each operation also has a form that takes a
// std::error_code & and does not throw. Names and passwords are taken as UTF-8
// or UTF-16: names have 1 to 15 UTF-16 units, passwords 6 to 15 (a user's
// password may also be empty); the limits are korvane.h's.
//
// The parts: korvane/cpp/error.hpp (codes, categories, exceptions),
// korvane/cpp/text.hpp (UTF-8 and UTF-16, Text) and korvane/cpp/session.hpp
// (Session, its records, the host-name resolver).
#ifndef KORVANE_KORVANE_HPP
#define KORVANE_KORVANE_HPP

#if !defined(__cplusplus) || (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error \
    "korvane.hpp needs C++20 or later: compile with -std=c++20 (MSVC: /std:c++20; CMake: link Korvane::cpp, which asks for cxx_std_20)"
#endif

#include <korvane/korvane.h>

#include <korvane/cpp/error.hpp>
#include <korvane/cpp/text.hpp>
#include <korvane/cpp/session.hpp>

#endif // KORVANE_KORVANE_HPP

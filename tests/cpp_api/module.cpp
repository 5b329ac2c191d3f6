// A module of a host program (a plugin) that opens a korvane::Session of its
// own: built as a shared object with hidden visibility, as plugins are, and
// loaded twice under two names by modules_test.cpp.
#include <korvane/korvane.hpp>

#include <memory>

namespace {

std::unique_ptr<korvane::Session> session;

}  // namespace

// 0 when this module's Session is open, else the code of the failure.
extern "C" [[gnu::visibility("default")]] int module_open(const char *address, const char *password) {
    korvane::ErrorDetail ec;
    auto opened = std::make_unique<korvane::Session>(address, password, ec);
    if (ec) return ec.value();
    session = std::move(opened);
    return 0;
}

// Closes this module's Session (logs out).
extern "C" [[gnu::visibility("default")]] void module_close() {
    session.reset();
}

// The library's error category as this module sees it: one object for the
// process where the guard is one.
extern "C" [[gnu::visibility("default")]] const void *module_category() {
    return &korvane::library_category();
}

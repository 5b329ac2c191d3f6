// A C++ program that uses the installed C++ API: its version call and the
// installed version header, the names and texts of the codes (from the
// installed korvane/codes.h) and their named constants, the resolver's
// header, and a Session refused, as an argument error, before anything is
// sent.
#include <korvane/cpp/resolve.hpp>
#include <korvane/korvane.hpp>

#include <cstring>

#include <iostream>

int main() {
    if (korvane::api_version() != "1.0.0.5") {
        std::cerr << "unexpected library version " << korvane::api_version() << '\n';
        return 1;
    }
    if (korvane::error_name(ERR_TIMED_OUT) != "ERR_TIMED_OUT" ||
        korvane::manager_status_name(19) != "MANAGER_STATUS_NO_SUCH_USER") {
        std::cerr << "the code names are not those of korvane/codes.h\n";
        return 1;
    }
    if (std::strcmp(KORVANE_VERSION, "1.0.5") != 0 || std::strcmp(korvane::version, KORVANE_VERSION) != 0) {
        std::cerr << "the installed version header says " << KORVANE_VERSION << '\n';
        return 1;
    }
    if (korvane::code::timed_out != ERR_TIMED_OUT || korvane::status::no_such_user != 19) {
        std::cerr << "the named codes are not those of korvane/codes.h\n";
        return 1;
    }
    if (korvane::resolve_ipv4("127.0.0.1") != std::array<std::uint8_t, 4>{127, 0, 0, 1}) {
        std::cerr << "resolve_ipv4 did not take a dotted address as it stands\n";
        return 1;
    }
    try {
        korvane::Session session("127.0.0.1", "short");
        std::cerr << "a five-unit administrator password was not refused\n";
        return 1;
    } catch (const korvane::ArgumentError &error) {
        if (error.code() != ERR_INVALID_ARGUMENT) {
            std::cerr << "unexpected code " << error.code() << '\n';
            return 1;
        }
    }
    std::cout << "korvane C++ " << korvane::api_version() << '\n';
    return 0;
}

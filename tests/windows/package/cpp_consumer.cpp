// A C++ program as a MinGW integrator builds it with the package's
// Korvane::cpp target, and nothing else: no -std flag of its own, so that
// korvane.hpp's C++20 comes from the target, and no ws2_32, which the
// target brings for the resolver. Exits 0 when every result is the
// expected one.
#include <korvane/cpp/resolve.hpp>
#include <korvane/korvane.hpp>

#include <array>
#include <cstdio>
#include <string>
#include <system_error>

namespace {

int wrong = 0;

void report(const std::string &what) {
    std::fprintf(stderr, "cpp consumer: %s\n", what.c_str());
    ++wrong;
}

}  // namespace

int main() {
    const std::string version = korvane::api_version();
    if (version != KORVANE_EXPECTED_API_VERSION)
        report("api_version() is \"" + version + "\", not \"" KORVANE_EXPECTED_API_VERSION "\"");

    // A host name goes through the system's resolver (getaddrinfo, from ws2_32).
    std::error_code resolved;
    const std::array<std::uint8_t, 4> loopback = korvane::resolve_ipv4("localhost", resolved);
    if (resolved || loopback != std::array<std::uint8_t, 4>{127, 0, 0, 1})
        report("resolve_ipv4(\"localhost\") is not 127.0.0.1: " + resolved.message());

    // Where no manager listens, the login throws the library's code.
    try {
        korvane::Session session(KORVANE_NO_MANAGER_TEXT, korvane::Text("admin-pass"));
        report("a login where no manager listens succeeded");
    } catch (const korvane::Error &error) {
        if (error.code() != ERR_NO_REPLY) report(std::string("the login failed otherwise: ") + error.what());
    }
    return wrong == 0 ? 0 : 1;
}

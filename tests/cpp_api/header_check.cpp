// Every template of the C++ API instantiated once, in each form, so that the
// compilers of every tree check the header's code as a program uses it: GCC
// with -Wuseless-cast too (64-bit, i386, mingw-w64), and on Windows the
// win32-threads compiler, whose runtime has no std::mutex. Compiled, never run.
#include <korvane/cpp/resolve.hpp>
#include <korvane/korvane.hpp>

#include <list>
#include <set>
#include <span>
#include <vector>

namespace korvane_check {

template <typename Code>
void every_operation(korvane::Session &session, Code &ec) {
    const std::vector<korvane::Right> table = {korvane::Right{{1}, 1}};
    const std::list<korvane::Right> linked(table.begin(), table.end());
    const std::set<korvane::Right> ordered(table.begin(), table.end());
    korvane::Session opened("127.0.0.1", "pass-word", ec);
    korvane::Session by_address(std::array<std::uint8_t, 4>{127, 0, 0, 1}, "pass-word", ec, 7);
    session.set_timeout(std::chrono::milliseconds(100), ec);
    session.add_user("name", "pass-word", ec);
    session.rename_user("name", u"new-name", ec);
    session.set_password("new-name", "", ec);
    session.set_rights("new-name", table, ec);
    session.set_rights("new-name", linked, ec);
    session.set_rights("new-name", ordered, ec);
    session.set_rights("new-name", std::span<const korvane::Right>(table), ec);
    session.set_rights("new-name", {korvane::Right{{2}, 2}}, ec);
    session.clear_rights("new-name", ec);
    session.delete_user("new-name", ec);
    (void)session.rights("new-name", ec);
    (void)session.users(ec);
    (void)session.servers(ec);
    (void)session.manager_version(ec);
    (void)korvane::resolve_ipv4("127.0.0.1", ec);
    (void)korvane::api_version(ec);
    session.logout(ec);
}

void every_form(korvane::Session &session) {
    std::error_code ec;
    korvane::ErrorDetail detail;
    every_operation(session, ec);
    every_operation(session, detail);
    session.set_rights("name", std::vector<korvane::Right>{korvane::Right{{1}, 1}});
    session.set_rights("name", {korvane::Right{{1}, 1}, korvane::Right{{2}, 0}});
    (void)(ec == std::errc::timed_out);
    (void)(detail.value() == korvane::code::timed_out);
}

}  // namespace korvane_check

// One korvane::Session shared by threads that call it at once with no lock
// of their own, against a real korvane-manager: each list read sees a whole
// list, no list is read while another thread's fetch frees it (the
// sanitizer builds run these), and a call that overlaps a logout either runs
// or fails with ERR_NO_SESSION.
#include <korvane/korvane.hpp>

#include "cli/harness.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace {

class SharedSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        manager_ = new harness::Manager({{"north", 7, 8}, {"south", 9, 10}});
        ::unsetenv("KORVANE_PASSWORD_KEY");
        ::setenv("KORVANE_PASSWORD_KEY_FILE", manager_->key_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete manager_;
        manager_ = nullptr;
    }
    static korvane::Session login() { return korvane::Session(manager_->address(), manager_->admin_password()); }

    static harness::Manager *manager_;
};

harness::Manager *SharedSession::manager_ = nullptr;

// A rights table of its own for each thread, `size` entries long, so that a
// list read that mixed two fetches shows.
std::vector<korvane::Right> table_of(std::size_t thread, std::size_t size) {
    std::vector<korvane::Right> table(size);
    for (std::size_t i = 0; i < size; ++i) {
        table[i].target = {static_cast<std::uint8_t>(thread + 1), 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i >> 8),
                           static_cast<std::uint8_t>(i)};
        table[i].level = static_cast<std::uint8_t>((thread + i) % 3);
    }
    return table;
}

bool lists_user(const std::vector<korvane::User> &users, const std::string &name) {
    return std::any_of(users.begin(), users.end(), [&](const korvane::User &user) { return user.name_utf8 == name; });
}

// An account sync on a pool of four threads: each adds its users, gives them
// rights, reads the lists back and deletes them, all on one Session, at once.
TEST_F(SharedSession, FourThreadsSyncAccountsWithNoLockOfTheirOwn) {
    constexpr std::size_t threads = 4;
    constexpr int rounds = 8;
    korvane::Session session = login();
    std::vector<std::string> faults[threads];
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<std::string> &fault = faults[t];
            // Tables of different lengths, so that one thread's fetch
            // replaces a list of another length than the one being copied.
            const std::vector<korvane::Right> table = table_of(t, 200 + 250 * t);
            try {
                for (int round = 0; round < rounds; ++round) {
                    const std::string name = "sync-" + std::to_string(t) + "-" + std::to_string(round);
                    session.add_user(name, "sync-pass-1");
                    session.set_rights(name, table);
                    for (int read = 0; read < 4; ++read)
                        if (session.rights(name) != table) fault.push_back(name + ": rights read back differ");
                    if (!lists_user(session.users(), name)) fault.push_back(name + ": not in the user list");
                    if (session.servers().size() != 2) fault.push_back(name + ": the server list is not whole");
                    session.delete_user(name);
                    if (lists_user(session.users(), name)) fault.push_back(name + ": listed after its deletion");
                }
            } catch (const korvane::Error &error) {
                fault.push_back(error.what());
            }
        });
    }
    for (std::thread &thread : pool) thread.join();
    for (std::size_t t = 0; t < threads; ++t) EXPECT_TRUE(faults[t].empty()) << t << ": " << faults[t].front();
}

// Eight threads read and change while another thread logs out: every call
// either runs whole or fails with ERR_NO_SESSION, and once one has failed so,
// every later call of that thread does too.
TEST_F(SharedSession, CallsThatOverlapALogoutRunOrFindNoSession) {
    constexpr std::size_t threads = 8;
    constexpr int most_calls = 200000;
    korvane::Session session = login();
    const std::vector<korvane::Right> table = table_of(0, 300);
    session.add_user("reader", "reader-pass");
    session.set_rights("reader", table);

    const std::error_code no_session = korvane::make_error_code(ERR_NO_SESSION, korvane::ErrorSource::library);
    std::latch started(threads);
    std::vector<std::string> faults[threads];
    int closed_at[threads] = {};
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::vector<std::string> &fault = faults[t];
            bool closed = false;
            for (int call = 0; call < most_calls && !closed; ++call) {
                if (call == 2) started.count_down();
                korvane::ErrorDetail ec;
                bool whole = true;
                switch ((t + static_cast<std::size_t>(call)) % 5) {
                case 0:
                    whole = lists_user(session.users(ec), "reader");
                    break;
                case 1:
                    whole = session.servers(ec).size() == 2;
                    break;
                case 2:
                    whole = session.rights("reader", ec) == table;
                    break;
                case 3:
                    whole = !session.manager_version(ec).empty();
                    break;
                case 4:
                    session.set_rights("reader", table, ec);
                    break;
                }
                if (ec == no_session) {
                    closed = true;
                    closed_at[t] = call;
                } else if (ec) {
                    fault.push_back(ec.what());
                } else if (!whole) {
                    fault.push_back("call " + std::to_string(call) + " returned a list that is not whole");
                }
            }
            if (!closed) fault.push_back("no call failed with ERR_NO_SESSION after the logout");
            // After the logout every call finds no session.
            korvane::ErrorDetail after;
            (void)session.users(after);
            if (after != no_session) fault.push_back("a read after the logout: " + after.what());
        });
    }
    started.wait();
    session.logout();
    for (std::thread &thread : pool) thread.join();
    for (std::size_t t = 0; t < threads; ++t) {
        EXPECT_TRUE(faults[t].empty()) << t << ": " << faults[t].front();
        EXPECT_GE(closed_at[t], 2) << t;
    }
    EXPECT_FALSE(session.active());
    // The library's session is gone too, and a new Session may be made.
    korvane::Session again = login();
    again.delete_user("reader");
}

}  // namespace

// The C++ API's side of the Python-against-C++ comparison (bench/api_compare.py):
// against a korvane-manager that the driver prepared, times the user list
// (295 users), one user's rights (1024 entries) and 300 adds (each add timed
// alone, the delete after it not, in the slot that deleting the user bench-0
// makes free), for the given number of rounds, and
// prints the median of each in nanoseconds.
//   korvane-bench-api ADDRESS ROUNDS RIGHTS_USER      (admin password: KORVANE_BENCH_ADMIN_PASSWORD)
#include <korvane/korvane.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

long long median(std::vector<long long> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

long long since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: korvane-bench-api ADDRESS ROUNDS RIGHTS_USER\n");
        return 2;
    }
    const char *password = std::getenv("KORVANE_BENCH_ADMIN_PASSWORD");
    const int rounds = std::atoi(argv[2]);
    if (password == nullptr || rounds < 1 || rounds > 1000) {
        std::fprintf(stderr, "korvane-bench-api: set KORVANE_BENCH_ADMIN_PASSWORD and give 1 to 1000 rounds\n");
        return 2;
    }
    try {
        korvane::Session session(argv[1], password);
        std::vector<long long> users, rights, adds;
        std::size_t listed = 0, entries = 0;
        for (int round = 0; round < rounds; ++round) {
            Clock::time_point start = Clock::now();
            listed = session.users().size();
            users.push_back(since(start));
            start = Clock::now();
            entries = session.rights(argv[3]).size();
            rights.push_back(since(start));
            // The list is full: one slot is made free for the adds, and filled again after them.
            session.delete_user("bench-0");
            long long added = 0;
            for (int i = 0; i < 300; ++i) {
                const std::string name = "bench-add-" + std::to_string(i);
                start = Clock::now();
                session.add_user(name, "");
                added += since(start);
                session.delete_user(name);
            }
            session.add_user("bench-0", "");
            adds.push_back(added);
        }
        std::printf("users %lld %zu\nrights %lld %zu\nadds %lld 300\n", median(users), listed, median(rights),
                    entries, median(adds));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "korvane-bench-api: %s\n", error.what());
        return 1;
    }
    return 0;
}

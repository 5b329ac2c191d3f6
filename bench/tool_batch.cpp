// The korvane tool's batch against the same work through the library: 295
// users added, each with a rights table, against a real korvane-manager
// whose password hash is cheap (--hash-iterations 1000), so that the figures
// are the tool's and the library's, not the hash's. Three forms of the work:
//   library: one korvane::Session, a C++ loop of add_user and set_rights;
//   batch:   one `korvane batch` run of 590 lines, one session;
//   single:  590 `korvane` runs, one session each.
// Each form is followed by deleting the users again (not timed); each round
// starts with another form. The medians and the fastest rounds are printed
// with their ratios to the library's.
//
//   korvane-bench-tool-batch --manager PATH --tool PATH [--rounds R] [--users N]
#include <korvane/korvane.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "programs.h"
#include "responder.h"
#include "support/random_key.h"

namespace {

using bench::Median;
using bench::RunProgram;
using bench::WriteFile;

using Clock = std::chrono::steady_clock;

struct Options {
    std::string manager;
    std::string tool;
    int rounds = 3;
    int users = 295;
};

std::string Name(int i) {
    return "user" + std::to_string(i);
}

// Four entries a user, different targets for each.
std::vector<korvane::Right> Rights(int i) {
    std::vector<korvane::Right> rights;
    for (std::uint8_t k = 0; k < 4; ++k) {
        korvane::Right right;
        right.target = {1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), k, 0, 0, 0, 1};
        right.level = static_cast<std::uint8_t>(k % 3);
        rights.push_back(right);
    }
    return rights;
}

std::string RightsWords(int i) {
    std::string words;
    // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) falsely on
    // a chain of string concatenations here.
    for (const korvane::Right &right : Rights(i)) {
        words += ' ';
        words += korvane::target_to_hex(right.target);
        words += ':';
        words += std::to_string(right.level);
    }
    return words;
}

bool Parse(int argc, char **argv, Options *options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char *value = argv[i + 1];
        if (arg == "--manager")
            options->manager = value;
        else if (arg == "--tool")
            options->tool = value;
        else if (arg == "--rounds")
            options->rounds = std::atoi(value);
        else if (arg == "--users")
            options->users = std::atoi(value);
        else
            return false;
    }
    return argc % 2 == 1 && !options->manager.empty() && !options->tool.empty() && options->rounds >= 1 &&
           options->users >= 1 && options->users <= 295;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: korvane-bench-tool-batch --manager PATH --tool PATH [--rounds R] [--users N]\n");
        return 2;
    }
    char pattern[] = "/tmp/korvane-tool-batch-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("tool-batch: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string db = dir + "/store.db", admin = dir + "/admin.pw", user_pw = dir + "/user.pw";
    const std::string log = dir + "/log", key = dir + "/key";
    test_key::SetRandomPasswordKey();
    // The tool and the manager take the same key from a file.
    if (!WriteFile(key, std::string(std::getenv("KORVANE_PASSWORD_KEY")) + "\n")) return 1;
    ::unsetenv("KORVANE_PASSWORD_KEY");
    ::setenv("KORVANE_PASSWORD_KEY_FILE", key.c_str(), 1);
    // The tool's default time-out, so that the library's loop does the same work.
    ::setenv("KORVANE_TIMEOUT_MS", "10000", 1);
    // The manager's address, held by its lease until the manager binds it.
    const test_net::Lease lease = test_net::TakeAddress();
    const std::string address = lease.text();

    int result = 1;
    test_process::Process manager;
    do {
        if (!WriteFile(admin, "bench-admin-pw\n") || !WriteFile(user_pw, "bench-user-pw\n") ||
            !RunProgram(
                {options.manager, "init", "--db", db, "--admin-password-file", admin, "--hash-iterations", "1000"},
                log)) {
            std::fprintf(stderr, "tool-batch: korvane-manager init failed (log: %s)\n", log.c_str());
            break;
        }
        manager = bench::StartProgram(
            {options.manager, "serve", "--db", db, "--listen", address, "--hash-iterations", "1000"}, log);
        if (!manager.started()) break;
        const std::vector<std::string> tool = {options.tool,      "--manager", address,
                                               "--password-file", admin,       "--no-prompt"};
        auto tool_run = [&](std::vector<std::string> args) {
            std::vector<std::string> words = tool;
            words.insert(words.end(), args.begin(), args.end());
            return RunProgram(words, "/dev/null");
        };
        // Bounded wait for the manager: 10 s in steps of 20 ms.
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            up = tool_run({"users", "list"});
            if (!up) ::usleep(20000);
        }
        if (!up) {
            std::fprintf(stderr, "tool-batch: the manager does not answer (log: %s)\n", log.c_str());
            break;
        }

        std::string batch, cleanup;
        for (int i = 0; i < options.users; ++i) {
            batch += "users add " + Name(i) + " --new-password-file " + user_pw + "\n";
            batch += "rights set " + Name(i) + RightsWords(i) + "\n";
            cleanup += "users delete " + Name(i) + "\n";
        }
        const std::string batch_file = dir + "/add.batch", cleanup_file = dir + "/delete.batch";
        if (!WriteFile(batch_file, batch) || !WriteFile(cleanup_file, cleanup)) break;

        auto library = [&] {
            korvane::Session session(address, "bench-admin-pw");
            for (int i = 0; i < options.users; ++i) {
                session.add_user(Name(i), "bench-user-pw");
                session.set_rights(Name(i), Rights(i));
            }
            session.logout();
            return true;
        };
        auto in_batch = [&] { return tool_run({"batch", batch_file}); };
        auto single = [&] {
            bool ok = true;
            for (int i = 0; i < options.users && ok; ++i) {
                ok = tool_run({"users", "add", Name(i), "--new-password-file", user_pw});
                std::vector<std::string> set = {"rights", "set", Name(i)};
                for (const korvane::Right &right : Rights(i))
                    set.push_back(korvane::target_to_hex(right.target) + ":" + std::to_string(right.level));
                ok = ok && tool_run(set);
            }
            return ok;
        };
        std::vector<double> times[3];
        bool failed = false;
        const std::function<bool()> forms[3] = {library, in_batch, single};
        // Each round starts with another form, so that none always runs first.
        for (int round = 0; round < options.rounds && !failed; ++round) {
            for (int k = 0; k < 3 && !failed; ++k) {
                const int form = (round + k) % 3;
                const auto start = Clock::now();
                bool ok = false;
                try {
                    ok = forms[form]();
                } catch (const korvane::Error &error) {
                    std::fprintf(stderr, "tool-batch: %s\n", error.what());
                }
                times[form].push_back(std::chrono::duration<double>(Clock::now() - start).count());
                failed = !ok || !tool_run({"batch", cleanup_file});
                if (failed) std::fprintf(stderr, "tool-batch: form %d failed (log: %s)\n", form, log.c_str());
            }
        }
        if (failed) break;
        const double lib = Median(times[0]), bat = Median(times[1]), one = Median(times[2]);
        auto least = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
        std::printf("%d users added with 4 rights entries each, manager --hash-iterations 1000, %d rounds\n",
                    options.users, options.rounds);
        std::printf("%-34s %10s %8s %10s %8s\n", "form", "median s", "ratio", "fastest s", "ratio");
        const char *names[3] = {"library, C++ loop, one session", "korvane batch, one session",
                                "korvane single commands"};
        for (int form = 0; form < 3; ++form)
            std::printf("%-34s %10.3f %8.3f %10.3f %8.3f\n", names[form], Median(times[form]),
                        Median(times[form]) / lib, least(times[form]), least(times[form]) / least(times[0]));
        std::printf("single commands / batch (medians): %.1fx\n", one / bat);
        result = 0;
    } while (false);
    manager.Signal(SIGTERM);
    (void)manager.Wait();
    if (result == 0) std::filesystem::remove_all(dir);
    return result;
}

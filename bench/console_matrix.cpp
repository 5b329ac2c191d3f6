// korvane console reading every user's rights beside the library calls it
// needs: 295 users of 4 rights entries each, against a real korvane-manager
// with a cheap password hash (--hash-iterations 1000). Two forms of one
// read, each in a session logged in before the rounds:
//   library: users() and rights() of every user, in this process;
//   console: GET /api/tables, from the request to the answer's last byte,
//            through the console's session (the same 296 calls, plus HTTP
//            and JSON); and, printed beside it, GET /api/matrix of every
//            row and 50 columns, which reads the same.
// Each round starts with another form; the medians and the fastest rounds
// are printed with the console's ratio to the library's (goal: at most 1.2).
//
//   korvane-bench-console --manager PATH --tool PATH [--rounds R]
#include <korvane/korvane.hpp>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "programs.h"
#include "support/random_key.h"
#include "support/test_net.h"

namespace {

using bench::Median;
using bench::RunProgram;
using bench::WriteFile;
using Clock = std::chrono::steady_clock;

constexpr int USERS = 295;

struct Options {
    std::string manager;
    std::string tool;
    int rounds = 21;
};

std::vector<korvane::Right> Rights(int i) {
    std::vector<korvane::Right> rights;
    for (std::uint8_t k = 0; k < 4; ++k) {
        korvane::Right right;
        right.target = {2, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), k, 0, 0, 0, 1};
        right.level = static_cast<std::uint8_t>(k % 3);
        rights.push_back(right);
    }
    return rights;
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
        else
            return false;
    }
    return argc % 2 == 1 && !options->manager.empty() && !options->tool.empty() && options->rounds >= 1;
}

std::string ReadWhole(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        std::fprintf(stderr, "usage: korvane-bench-console --manager PATH --tool PATH [--rounds R]\n");
        return 2;
    }
    char pattern[] = "/tmp/korvane-bench-console-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("console: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string db = dir + "/store.db", admin = dir + "/admin.pw", log = dir + "/log", key = dir + "/key";
    const std::string url_file = dir + "/url";
    test_key::SetRandomPasswordKey();
    if (!WriteFile(key, std::string(std::getenv("KORVANE_PASSWORD_KEY")) + "\n")) return 1;
    ::unsetenv("KORVANE_PASSWORD_KEY");
    ::setenv("KORVANE_PASSWORD_KEY_FILE", key.c_str(), 1);
    ::setenv("KORVANE_TIMEOUT_MS", "10000", 1);
    const test_net::Lease manager_lease = test_net::TakeAddress();
    const test_net::Lease console_lease = test_net::TakeAddress();
    const std::string address = manager_lease.text();

    int result = 1;
    test_process::Process manager;
    test_process::Process console;
    do {
        if (!WriteFile(admin, "bench-admin-pw\n") ||
            !RunProgram(
                {options.manager, "init", "--db", db, "--admin-password-file", admin, "--hash-iterations", "1000"},
                log)) {
            std::fprintf(stderr, "console: korvane-manager init failed (log: %s)\n", log.c_str());
            break;
        }
        manager = bench::StartProgram(
            {options.manager, "serve", "--db", db, "--listen", address, "--hash-iterations", "1000"}, log);
        if (!manager.started()) break;
        // Bounded wait for the manager: 10 s in steps of 20 ms.
        bool up = false;
        for (int i = 0; i < 500 && !up; ++i) {
            up = RunProgram(
                {options.tool, "--manager", address, "--password-file", admin, "--no-prompt", "users", "list"},
                "/dev/null");
            if (!up) ::usleep(20000);
        }
        if (!up) break;
        {
            korvane::Session session(address, "bench-admin-pw");
            for (int i = 0; i < USERS; ++i) {
                session.add_user("user" + std::to_string(i), "bench-user-pw");
                session.set_rights("user" + std::to_string(i), Rights(i));
            }
            session.logout();
        }
        console = bench::StartProgram(
            {options.tool, "--manager", address, "console", "--listen", console_lease.text() + ":0"}, url_file);
        if (!console.started()) break;
        // The URL's line, among the console's output (bounded: 10 s).
        std::string url;
        for (int i = 0; i < 500 && url.empty(); ++i) {
            const std::string text = ReadWhole(url_file);
            const auto at = text.find("http://");
            const auto end = at == std::string::npos ? at : text.find('\n', at);
            if (end != std::string::npos)
                url = text.substr(at, end - at);
            else
                ::usleep(20000);
        }
        const auto token_at = url.find("token=");
        const auto port_at = url.rfind(':');
        if (token_at == std::string::npos || port_at == std::string::npos) {
            std::fprintf(stderr, "console: no URL from korvane console (%s)\n", url_file.c_str());
            break;
        }
        const int port = std::atoi(url.c_str() + port_at + 1);
        httplib::Client client(console_lease.text(), port);
        client.set_read_timeout(60, 0);
        const httplib::Headers bearer = {{"Authorization", "Bearer " + url.substr(token_at + 6)}};
        auto login = client.Post("/api/login", bearer, "{\"password\": \"bench-admin-pw\"}", "application/json");
        if (!login || login->status != 200) {
            std::fprintf(stderr, "console: the console's login failed\n");
            break;
        }

        std::size_t bytes = 0;
        korvane::Session session(address, "bench-admin-pw");
        auto library = [&] {
            std::size_t entries = 0;
            for (const korvane::User &user : session.users()) entries += session.rights(user.name).size();
            return entries == USERS * 4;
        };
        auto get = [&](const char *path) {
            auto reply = client.Get(path, bearer);
            if (!reply || reply->status != 200) return false;
            bytes = reply->body.size();
            return true;
        };
        std::size_t table_bytes = 0;
        auto tables = [&] {
            const bool ok = get("/api/tables");
            table_bytes = bytes;
            return ok;
        };
        auto matrix = [&] { return get("/api/matrix?users_count=295"); };
        std::vector<double> times[3];
        const std::function<bool()> forms[3] = {library, tables, matrix};
        bool failed = false;
        for (int round = 0; round < options.rounds && !failed; ++round) {
            for (int k = 0; k < 3 && !failed; ++k) {
                const int form = (round + k) % 3;
                const auto start = Clock::now();
                bool ok = false;
                try {
                    ok = forms[form]();
                } catch (const korvane::Error &error) {
                    std::fprintf(stderr, "console: %s\n", error.what());
                }
                times[form].push_back(std::chrono::duration<double>(Clock::now() - start).count());
                failed = !ok;
                if (failed) std::fprintf(stderr, "console: form %d failed (log: %s)\n", form, log.c_str());
            }
        }
        if (failed) break;
        auto least = [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); };
        const double ratio = Median(times[1]) / Median(times[0]);
        std::printf("every user's rights: %d users of 4 entries, manager --hash-iterations 1000, %d rounds\n", USERS,
                    options.rounds);
        std::printf("%-44s %10s %10s\n", "form", "median ms", "fastest ms");
        std::printf("%-44s %10.2f %10.2f\n", "library: users() and 295 rights()", Median(times[0]) * 1e3,
                    least(times[0]) * 1e3);
        std::printf("%-44s %10.2f %10.2f\n", "console: GET /api/tables, to its last byte", Median(times[1]) * 1e3,
                    least(times[1]) * 1e3);
        std::printf("%-44s %10.2f %10.2f\n", "console: GET /api/matrix, 295 rows, 50 columns", Median(times[2]) * 1e3,
                    least(times[2]) * 1e3);
        std::printf("console tables / library (medians): %.3f (goal: at most 1.2); matrix / library: %.3f\n", ratio,
                    Median(times[2]) / Median(times[0]));
        std::printf("answers: /api/tables %zu bytes, /api/matrix %zu bytes\n", table_bytes, bytes);
        session.logout();
        // Printed, never judged: a noisy machine does not fail the run (bench/run.sh).
        result = 0;
    } while (false);
    console.Signal(SIGTERM);
    (void)console.Wait();
    manager.Signal(SIGTERM);
    (void)manager.Wait();
    if (result == 0) std::filesystem::remove_all(dir);
    return result;
}

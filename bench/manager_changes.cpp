// What a change costs korvane-manager beside its floor, and whether reads
// wait for changes. The floor of one acknowledged change is one append plus
// fdatasync of a file in the store's folder (the one durable write a change
// needs) plus the bare exchange (the same library call answered by a
// responder with canned replies, bench/support/responder.h). Each client is
// a process of its own (the library's session is the process's):
//
//   1 client:   AssignMatrixUserPermissions of one entry, again and again:
//               its p50 against the floor, and changes a second
//   1 client:   GetMatrixUserList, again and again: its p50
//   16 clients: the same change each, on a user of its own: changes a second
//   64 clients: 63 of them change, one lists; each logs in again after
//               every 50 operations (the peer is trusted: it logged in
//               before): changes a second, the list's p50 against its p50
//               at 1 client, and the logins answered 29 (busy)
//
// Every figure is the median of --rounds rounds of --seconds each.
//
//   korvane-bench-changes --manager PATH [--seconds S] [--rounds R]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/status.h"
#include "korvane/korvane.h"
#include "programs.h"
#include "responder.h"
#include "support/random_key.h"

namespace {

using bench::Median;
using Clock = std::chrono::steady_clock;

constexpr char16_t kPassword[] = u"bench-admin-pw";
constexpr uint32_t kOperationsPerLogin = 50;

struct Options {
    std::string manager;
    double seconds = 2;
    int rounds = 3;
};

enum class Role { Change, List, BareChange };

// What a client process sends back: its counts, then the time of each
// operation in milliseconds.
struct Report {
    uint32_t done = 0;
    uint32_t failed = 0;
    uint32_t logins = 0;
    uint32_t loginsBusy = 0;
    uint32_t firstLoginsBusy = 0;  // answers 29 to the first login, before the start (tried again)
    uint32_t latencies = 0;
};

struct Totals {
    double perSecond = 0;
    double p50 = 0;
    uint32_t failed = 0;
    uint32_t logins = 0;
    uint32_t loginsBusy = 0;
    uint32_t firstLoginsBusy = 0;
};

bool WriteAll(int fd, const void *bytes, size_t length) {
    const auto *at = static_cast<const uint8_t *>(bytes);
    while (length > 0) {
        const ssize_t n = ::write(fd, at, length);
        if (n <= 0) return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void *bytes, size_t length) {
    auto *at = static_cast<uint8_t *>(bytes);
    while (length > 0) {
        const ssize_t n = ::read(fd, at, length);
        if (n <= 0) return false;
        at += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

double Ms(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

std::u16string UserOf(int index) {
    const std::string text = "bench" + std::to_string(index);
    return std::u16string(text.begin(), text.end());
}

// A client process's work: set up, say ready, wait for the start, loop.
int Client(Role role, int index, const std::array<uint8_t, 4> &ip, double seconds, int ready, int start, int out) {
    std::unique_ptr<bench::Responder> responder;
    std::array<uint8_t, 4> target = ip;
    if (role == Role::BareChange) {
        responder = std::make_unique<bench::Responder>();
        target = responder->address();
    }
    Report report;
    std::vector<double> times;
    // Every client logs in at once here; one answered busy tries again.
    bool in = false;
    for (int attempt = 0; attempt < 100 && !in; ++attempt) {
        in = LoginAdministrator(target.data(), kPassword, 0) == 1;
        if (!in && MatrixGetLastError() != MANAGER_STATUS_BUSY) break;
        report.firstLoginsBusy += in ? 0 : 1;
    }
    if (!in) {
        std::fprintf(stderr, "changes: client %d cannot log in (%d)\n", index, MatrixGetLastError());
        return 1;
    }
    const std::u16string user = UserOf(index);
    if (role == Role::Change && AddMatrixUser(user.c_str(), u"bench-user-pw") != 1 &&
        MatrixGetLastError() != MANAGER_STATUS_USER_EXISTS) {
        std::fprintf(stderr, "changes: client %d cannot add its user (%d)\n", index, MatrixGetLastError());
        return 1;
    }
    const char byte = 1;
    char go = 0;
    if (!WriteAll(ready, &byte, 1) || ::read(start, &go, 1) < 0) {
        return 1;
    }
    RightsEntry entry = {{1, 2, 3, 4, 5, 6, 7, 8}, 1, 0};
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (Clock::time_point now = Clock::now(); now < until;) {
        bool ok = false;
        if (role == Role::List) {
            ok = GetMatrixUserList() >= 0;
        } else {
            entry.level = static_cast<uint8_t>(1 + report.done % 2);
            ok = AssignMatrixUserPermissions(user.c_str(), &entry, 1) == 1;
        }
        const Clock::time_point after = Clock::now();
        times.push_back(Ms(now, after));
        ++(ok ? report.done : report.failed);
        now = after;
        if (role != Role::BareChange && (report.done + report.failed) % kOperationsPerLogin == 0) {
            ++report.logins;
            if (LoginAdministrator(target.data(), kPassword, 0) != 1) {
                report.loginsBusy += MatrixGetLastError() == MANAGER_STATUS_BUSY ? 1 : 0;
                ++report.failed;
                if (LoginAdministrator(target.data(), kPassword, 0) != 1) return 1;  // one retry
            }
            now = Clock::now();
        }
    }
    LogoutAdministrator();
    report.latencies = static_cast<uint32_t>(times.size());
    return WriteAll(out, &report, sizeof report) && WriteAll(out, times.data(), times.size() * sizeof(double)) ? 0 : 1;
}

// Runs the clients (roles[i] for client i) at once; totals of those of role
// measured. False when a client failed.
bool Run(const std::vector<Role> &roles, Role measured, const std::array<uint8_t, 4> &ip, double seconds,
         Totals *totals) {
    int ready[2], start[2];
    if (::pipe(ready) != 0 || ::pipe(start) != 0) return false;
    std::vector<std::pair<pid_t, int>> children;
    for (size_t i = 0; i < roles.size(); ++i) {
        int out[2];
        if (::pipe(out) != 0) return false;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ready[0]);
            ::close(start[1]);
            ::close(out[0]);
            std::_Exit(Client(roles[i], static_cast<int>(i), ip, seconds, ready[1], start[0], out[1]));
        }
        ::close(out[1]);
        children.emplace_back(pid, out[0]);
    }
    ::close(ready[1]);
    ::close(start[0]);
    char byte = 0;
    bool ok = true;
    for (size_t i = 0; i < roles.size() && ok; ++i) {
        ok = ::read(ready[0], &byte, 1) == 1;
    }
    ::close(start[1]);  // every client starts now
    std::vector<double> times;
    uint32_t done = 0;
    *totals = Totals{};
    for (size_t i = 0; i < children.size(); ++i) {
        Report report;
        if (ReadAll(children[i].second, &report, sizeof report)) {
            std::vector<double> mine(report.latencies);
            ok = ok && ReadAll(children[i].second, mine.data(), mine.size() * sizeof(double));
            if (roles[i] == measured) {
                times.insert(times.end(), mine.begin(), mine.end());
                done += report.done;
            }
            totals->failed += report.failed;
            totals->logins += report.logins;
            totals->loginsBusy += report.loginsBusy;
            totals->firstLoginsBusy += report.firstLoginsBusy;
        } else {
            ok = false;
        }
        ::close(children[i].second);
        int status = 0;
        ::waitpid(children[i].first, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ::close(ready[0]);
    totals->perSecond = done / seconds;
    totals->p50 = Median(times);
    return ok;
}

// One append of a page and its fdatasync, in folder: the median in ms.
double SyncFloor(const std::string &folder, double seconds) {
    const std::string path = folder + "/sync-floor";
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    std::vector<uint8_t> page(4096 + 24, 0x5A);
    std::vector<double> times;
    off_t end = 0;
    const Clock::time_point until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (Clock::time_point now = Clock::now(); now < until;) {
        if (::pwrite(fd, page.data(), page.size(), end) != static_cast<ssize_t>(page.size()) || ::fdatasync(fd) != 0) {
            ::close(fd);
            return -1;
        }
        end += static_cast<off_t>(page.size());
        const Clock::time_point after = Clock::now();
        times.push_back(Ms(now, after));
        now = after;
    }
    ::close(fd);
    ::unlink(path.c_str());
    return Median(times);
}

bool ParseOptions(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--manager" && more) {
            options->manager = argv[++i];
        } else if (arg == "--seconds" && more) {
            options->seconds = std::atof(argv[++i]);
        } else if (arg == "--rounds" && more) {
            options->rounds = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return !options->manager.empty() && options->seconds > 0 && options->rounds > 0;
}

struct Round {
    double syncFloor, bareChange, change1, changes1, list1, changes16, changes64, list64;
    uint32_t logins64, busy64, firstBusy64, failed;
};

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!ParseOptions(argc, argv, &options)) {
        std::fprintf(stderr, "usage: korvane-bench-changes --manager PATH [--seconds S] [--rounds R]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    test_key::SetRandomPasswordKey();
    char pattern[] = "/tmp/korvane-bench-changes-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("changes: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string db = dir + "/store.db";
    const std::string passwordFile = dir + "/admin-password";
    const std::string log = dir + "/manager.log";
    const test_net::Lease lease = test_net::TakeAddress();
    const std::array<uint8_t, 4> ip = lease.ip();
    test_process::Process manager;
    int result = 1;
    do {
        if (!bench::WriteFile(passwordFile, "bench-admin-pw\n") ||
            !bench::RunProgram({options.manager, "init", "--db", db, "--admin-password-file", passwordFile,
                                "--hash-iterations", "1000"},
                               log)) {
            std::fprintf(stderr, "changes: korvane-manager init failed (log: %s)\n", log.c_str());
            break;
        }
        manager = bench::StartProgram({options.manager, "serve", "--db", db, "--listen", lease.text(),
                                       "--hash-iterations", "1000", "--sessions-per-peer", "128"},
                                      log);
        bool up = false;
        for (int i = 0; i < 1000 && manager.started() && !up; ++i) {
            up = LoginAdministrator(ip.data(), kPassword, 0) == 1;  // the peer is trusted from here on
            if (!up) ::usleep(10000);
        }
        if (!up) {
            std::fprintf(stderr, "changes: the manager does not answer (log: %s)\n", log.c_str());
            break;
        }
        LogoutAdministrator();
        std::vector<Round> rounds;
        bool failed = false;
        for (int r = 0; r < options.rounds && !failed; ++r) {
            Round round{};
            Totals t;
            round.syncFloor = SyncFloor(dir, options.seconds);
            failed = round.syncFloor < 0;
            failed = failed || !Run({Role::BareChange}, Role::BareChange, ip, options.seconds, &t);
            round.bareChange = t.p50;
            failed = failed || !Run({Role::Change}, Role::Change, ip, options.seconds, &t);
            round.change1 = t.p50;
            round.changes1 = t.perSecond;
            round.failed += t.failed;
            failed = failed || !Run({Role::List}, Role::List, ip, options.seconds, &t);
            round.list1 = t.p50;
            round.failed += t.failed;
            failed = failed || !Run(std::vector<Role>(16, Role::Change), Role::Change, ip, options.seconds, &t);
            round.changes16 = t.perSecond;
            round.failed += t.failed;
            std::vector<Role> mixed(63, Role::Change);
            mixed.push_back(Role::List);
            failed = failed || !Run(mixed, Role::Change, ip, options.seconds, &t);
            round.changes64 = t.perSecond;
            failed = failed || !Run(mixed, Role::List, ip, options.seconds, &t);
            round.list64 = t.p50;
            round.logins64 = t.logins;
            round.busy64 = t.loginsBusy;
            round.firstBusy64 = t.firstLoginsBusy;
            round.failed += t.failed;
            rounds.push_back(round);
        }
        if (failed) {
            std::fprintf(stderr, "changes: a client failed (log: %s)\n", log.c_str());
            break;
        }
        auto median = [&](double Round::*field) {
            std::vector<double> values;
            for (const Round &round : rounds) values.push_back(round.*field);
            return Median(values);
        };
        uint32_t logins = 0, busy = 0, firstBusy = 0, failures = 0;
        for (const Round &round : rounds) {
            logins += round.logins64;
            busy += round.busy64;
            firstBusy += round.firstBusy64;
            failures += round.failed;
        }
        const double floor = median(&Round::syncFloor) + median(&Round::bareChange);
        std::printf("medians of %d rounds of %.1f s\n", options.rounds, options.seconds);
        std::printf("floor: append+fdatasync %.3f ms + bare exchange %.3f ms = %.3f ms\n", median(&Round::syncFloor),
                    median(&Round::bareChange), floor);
        std::printf("1 client:   change p50 %.3f ms (%.2fx floor), %.0f changes/s\n", median(&Round::change1),
                    median(&Round::change1) / floor, median(&Round::changes1));
        std::printf("1 client:   list p50 %.3f ms\n", median(&Round::list1));
        std::printf("16 clients: %.0f changes/s\n", median(&Round::changes16));
        std::printf("64 clients: %.0f changes/s (63 changing); list p50 %.3f ms (%.2fx 1 client)\n",
                    median(&Round::changes64), median(&Round::list64), median(&Round::list64) / median(&Round::list1));
        std::printf(
            "64 clients: %u logins of the trusted peer while running, %u answered 29 (busy); "
            "%u failed operations in all\n",
            logins, busy, failures);
        std::printf("64 clients: their 64 first logins at once, in %d rounds: %u answers 29 (busy), tried again\n",
                    options.rounds, firstBusy);
        result = 0;
    } while (false);
    manager.Signal(SIGTERM);
    (void)manager.Wait();
    if (result == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    } else {
        std::fprintf(stderr, "changes: files kept in %s\n", dir.c_str());
    }
    return result;
}

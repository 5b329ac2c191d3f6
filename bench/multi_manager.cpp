// `korvane apply` on many managers against apply on one: a state of N users
// (four rights entries each) applied to one korvane-manager, and the same
// state applied through --managers to S managers with --parallel P, each
// manager with a cheap password hash (--hash-iterations 1000), so that the
// figures are the tool's and its child processes'. Each timed apply is
// followed by an untimed `apply --prune --allow-empty` of an empty state that deletes the
// users again. The medians and fastest rounds are printed with their ratio;
// the goal is S managers within 3 times one manager's time. Beside them, P
// managers at once (one wave of children): when every site takes as long as
// the one, S sites take at least ceil(S/P) such waves, so the ratio is that
// many waves times the cost of running P at once. Run it where the machine
// has 8 cores or more.
//
//   korvane-bench-multi-manager --manager PATH --tool PATH [--rounds R] [--users N] [--sites S] [--parallel P]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "programs.h"
#include "support/random_key.h"
#include "support/test_net.h"

namespace {

using bench::Median;
using bench::RunProgram;
using bench::WriteFile;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string manager, tool;
    int rounds = 5, users = 100, sites = 20, parallel = 8;
};

bool Parse(int argc, char **argv, Options &options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--manager") options.manager = value;
        else if (flag == "--tool") options.tool = value;
        else if (flag == "--rounds") options.rounds = std::atoi(value.c_str());
        else if (flag == "--users") options.users = std::atoi(value.c_str());
        else if (flag == "--sites") options.sites = std::atoi(value.c_str());
        else if (flag == "--parallel") options.parallel = std::atoi(value.c_str());
        else return false;
    }
    return !options.manager.empty() && !options.tool.empty() && options.rounds > 0 && options.users > 0 &&
           options.users <= 295 && options.sites > 0 && options.sites <= 250 && options.parallel > 0;
}

// The benchmark's own loopback addresses: hosts .1 up of a /24 block of the
// tests' range (support/test_net.h), held while the benchmark runs.
const test_net::Lease &Block() {
    static const test_net::Lease block = test_net::TakeBlock();
    return block;
}
std::string Address(int site) {
    return Block().HostText(static_cast<uint8_t>(site + 1));
}

bool Listens(const std::string &address) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(9734);
    ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr *>(&where), sizeof where) == 0;
    ::close(fd);
    return ok;
}

std::string State(int users) {
    std::string text;
    for (int i = 0; i < users; ++i) {
        char rights[160];
        std::snprintf(rights, sizeof rights,
                      "rights = { \"01%04x0000000001\" = 0, \"01%04x0100000001\" = 1, \"01%04x0200000001\" = 2, "
                      "\"01%04x0300000001\" = 0 }\n",
                      i, i, i, i);
        text += "[users.user" + std::to_string(i) + "]\n" + rights;
    }
    return text;
}

// Starts the managers; false (with a message) when one cannot be started.
bool StartManagers(const Options &options, const std::string &dir, std::vector<test_process::Process> &managers) {
    for (int site = 0; site < options.sites; ++site) {
        const std::string address = Address(site), db = dir + "/site" + std::to_string(site) + ".db";
        const std::string log = dir + "/site" + std::to_string(site) + ".log";
        if (Listens(address)) {
            std::fprintf(stderr, "multi-manager: another program listens on %s\n", address.c_str());
            return false;
        }
        if (!RunProgram({options.manager, "init", "--db", db, "--admin-password-file", dir + "/admin.pw",
                         "--hash-iterations", "1000"},
                        log)) {
            std::fprintf(stderr, "multi-manager: korvane-manager init failed (log: %s)\n", log.c_str());
            return false;
        }
        managers.push_back(bench::StartProgram(
            {options.manager, "serve", "--db", db, "--listen", address, "--hash-iterations", "1000"}, log));
        if (!managers.back().started()) return false;
    }
    // Bounded wait until every listener is up: 10 s in steps of 20 ms.
    for (int site = 0; site < options.sites; ++site)
        for (int i = 0; i < 500 && !Listens(Address(site)); ++i) ::usleep(20000);
    return true;
}

double Seconds(const std::vector<std::string> &args, bool &ok) {
    const auto start = Clock::now();
    ok = ok && RunProgram(args, "/dev/null");
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    if (!Parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: korvane-bench-multi-manager --manager PATH --tool PATH [--rounds R] [--users N] "
                             "[--sites S] [--parallel P]\n");
        return 2;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores < 8) std::fprintf(stderr, "multi-manager: %u cores; the goal is set for 8 or more\n", cores);
    // The stores on tmpfs where there is one: the figures are then the tool's
    // and the managers', not the disk's syncs of twenty stores at once.
    std::string pattern = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                          "/korvane-multi-manager-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const std::string dir = pattern;
    test_key::SetRandomPasswordKey();
    if (!WriteFile(dir + "/key", std::string(std::getenv("KORVANE_PASSWORD_KEY")) + "\n")) return 1;
    ::unsetenv("KORVANE_PASSWORD_KEY");
    ::setenv("KORVANE_PASSWORD_KEY_FILE", (dir + "/key").c_str(), 1);
    const int wave = std::min(options.parallel, options.sites);
    std::string inventory, wave_inventory, passwords;
    for (int site = 0; site < options.sites; ++site) {
        inventory += "[site" + std::to_string(site) + "]\nmanager = \"" + Address(site) + "\"\n";
        if (site == wave - 1) wave_inventory = inventory;
    }
    for (int i = 0; i < options.users; ++i) passwords += "user" + std::to_string(i) + "\tbench-user-pw\n";
    if (!WriteFile(dir + "/admin.pw", "bench-admin-pw\n") || !WriteFile(dir + "/state.toml", State(options.users)) ||
        !WriteFile(dir + "/empty.toml", "") || !WriteFile(dir + "/sites.toml", inventory) ||
        !WriteFile(dir + "/wave.toml", wave_inventory) ||
        !WriteFile(dir + "/pw.tsv", passwords))
        return 1;

    std::vector<test_process::Process> managers;
    if (!StartManagers(options, dir, managers)) return 1;
    const std::vector<std::string> tool = {options.tool, "--no-prompt", "--quiet", "--password-file", dir + "/admin.pw"};
    auto command = [&](std::vector<std::string> args) {
        std::vector<std::string> words = tool;
        words.insert(words.end(), args.begin(), args.end());
        return words;
    };
    const std::string parallel = std::to_string(options.parallel);
    // Applies the state to the managers of `sites`, timed, then prunes them
    // again, untimed.
    auto apply_on = [&](const std::string &sites, bool &fine) {
        const double seconds = Seconds(command({"apply", dir + "/state.toml", "--passwords", dir + "/pw.tsv",
                                                "--managers", sites, "--parallel", parallel}),
                                       fine);
        (void)Seconds(
            command({"apply", dir + "/empty.toml", "--prune", "--yes", "--allow-empty", "--managers", sites, "--parallel",
                     parallel}),
            fine);
        return seconds;
    };
    std::vector<double> one, at_once, many;
    bool ok = true;
    for (int round = 0; round < options.rounds && ok; ++round) {
        one.push_back(Seconds(command({"--manager", Address(0), "apply", dir + "/state.toml", "--passwords",
                                       dir + "/pw.tsv"}),
                              ok));
        (void)Seconds(
            command({"--manager", Address(0), "apply", dir + "/empty.toml", "--prune", "--yes", "--allow-empty"}), ok);
        at_once.push_back(apply_on(dir + "/wave.toml", ok));
        many.push_back(apply_on(dir + "/sites.toml", ok));
    }
    for (test_process::Process &manager : managers) (void)manager.Stop(std::chrono::seconds(10));
    if (!ok) {
        std::fprintf(stderr, "multi-manager: a run of the tool failed (logs in %s)\n", dir.c_str());
        return 1;
    }
    const double one_median = Median(one), many_median = Median(many);
    const double one_best = *std::min_element(one.begin(), one.end());
    const double many_best = *std::min_element(many.begin(), many.end());
    std::printf("apply of %d users with 4 rights each, %d rounds, %u cores\n", options.users, options.rounds, cores);
    std::printf("%-28s %10s %10s\n", "form", "median s", "best s");
    std::printf("%-28s %10.3f %10.3f\n", "one manager", one_median, one_best);
    std::printf("%-28s %10.3f %10.3f\n", (std::to_string(wave) + " managers at once").c_str(), Median(at_once),
                *std::min_element(at_once.begin(), at_once.end()));
    std::printf("%-28s %10.3f %10.3f\n", (std::to_string(options.sites) + " managers, --parallel " + parallel).c_str(),
                many_median, many_best);
    const double ratio = many_median / one_median;
    const int waves = (options.sites + wave - 1) / wave;
    std::printf("ratio (median): %.2fx for %dx the work; goal within 3x: %s\n", ratio, options.sites,
                ratio <= 3.0 ? "met" : "missed");
    std::printf("%d waves of %d; %d managers at once cost %.2fx one manager\n", waves, wave, wave,
                Median(at_once) / one_median);
    std::string cleanup = "rm -rf '" + dir + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}

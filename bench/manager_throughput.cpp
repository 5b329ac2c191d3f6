// Requests per second of the reference manager beside a bare server on the
// same machine; with --flood, the latency one client sees while another host
// floods the manager with silent connections. Client processes each loop for a fixed time: connect, send a
// probe (MSG_MANAGER_INFO_QUERY, the request every login starts with and
// the one that needs no session), read the whole reply, close. The bare
// server does nothing but accept, read the request, send the reply that the
// manager gave to the same request, and close, on as many threads as the
// manager has workers. Manager and bare rounds alternate; the median of the
// rounds is printed with the ratio manager / bare.
//
//   korvane-bench-throughput --manager PATH [--seconds S] [--rounds R]
//                            [--clients 1,4,16] [--workers N]
//   korvane-bench-throughput --manager PATH --flood [--seconds S]
//                            [--silent 5000] [--rate 400]
//
// The flood: one process, all its connections from 127.0.0.9, opens
// --silent connections that never send a byte, then --rate more a second
// (closing its oldest, so that it keeps --silent open). Meanwhile a client
// on 127.0.0.10 sends probes one after another, each on a new connection,
// and the time from connect to the whole reply is taken; the same client
// is measured first without the flood. Printed: p50, p99 and the largest
// time, and the probes not answered.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
    double seconds = 3;
    int rounds = 1;
    std::vector<int> clients = {1, 4, 16};
    int workers = 8;
    bool flood = false;
    int silent = 5000;
    int rate = 400;
};

constexpr std::array<uint8_t, 4> FLOOD_SOURCE = {127, 0, 0, 9};
constexpr std::array<uint8_t, 4> CLIENT_SOURCE = {127, 0, 0, 10};

sockaddr_in Endpoint(const std::array<uint8_t, 4> &ip) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(MANAGER_PORT);
    std::memcpy(&address.sin_addr, ip.data(), 4);
    return address;
}

// Binds the source address only: the port is chosen at connect, by the whole
// address pair, so that thousands of held connections do not slow the
// search for a free port.
bool BindSource(int s, const std::array<uint8_t, 4> &ip) {
    const int one = 1;
    ::setsockopt(s, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    std::memcpy(&from.sin_addr, ip.data(), 4);
    return ::bind(s, reinterpret_cast<const sockaddr *>(&from), sizeof from) == 0;
}

// One request on a fresh connection; the reply is gathered whole. With a
// source, the connection comes from that loopback address, and a reply
// must come within 5 s.
bool Exchange(const sockaddr_in &address, const bench::Bytes &request, bench::Bytes *reply,
              const std::array<uint8_t, 4> *source = nullptr) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    if (source != nullptr) {
        const timeval limit{5, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (!BindSource(s, *source)) {
            ::close(s);
            return false;
        }
    }
    const bool ok = ::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                    bench::SendAll(s, request.data(), request.size()) && bench::ReadRequest(s, reply);
    ::close(s);
    return ok;
}

// A client process: waits for the start byte, runs for seconds, writes its
// count of answered requests to done.
[[noreturn]] void Client(const sockaddr_in &address, const bench::Bytes &request, double seconds, int start, int done) {
    char go = 0;
    if (::read(start, &go, 1) != 1) ::_exit(1);
    bench::Bytes reply;
    reply.reserve(256);
    uint64_t answered = 0;
    uint64_t failed = 0;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end && failed < 1000) {
        if (Exchange(address, request, &reply))
            ++answered;
        else
            ++failed;
    }
    const uint64_t counts[2] = {answered, failed};
    const bool written = ::write(done, counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
    ::_exit(written ? 0 : 1);
}

// Runs n client processes against address; returns requests per second, or
// -1 when a client failed.
double Round(const sockaddr_in &address, const bench::Bytes &request, int n, double seconds) {
    int start[2], done[2];
    if (::pipe2(start, O_CLOEXEC) != 0) return -1;
    if (::pipe2(done, O_CLOEXEC) != 0) {
        ::close(start[0]);
        ::close(start[1]);
        return -1;
    }
    std::vector<pid_t> children;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(start[1]);
            ::close(done[0]);
            Client(address, request, seconds, start[0], done[1]);
        }
        if (pid > 0) children.push_back(pid);
    }
    ::close(start[0]);
    ::close(done[1]);
    const std::string go(children.size(), 'g');
    (void)!::write(start[1], go.data(), go.size());
    ::close(start[1]);
    uint64_t answered = 0;
    uint64_t failed = 0;
    size_t reports = 0;
    uint64_t counts[2];
    while (::read(done[0], counts, sizeof counts) == static_cast<ssize_t>(sizeof counts)) {
        answered += counts[0];
        failed += counts[1];
        ++reports;
    }
    ::close(done[0]);
    bool clean = true;
    for (pid_t pid : children) {
        int status = 0;
        clean = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && clean;
    }
    if (!clean || reports != static_cast<size_t>(n) || static_cast<int>(children.size()) != n) return -1;
    if (failed > 0) {
        std::fprintf(stderr, "throughput: %llu requests failed\n", static_cast<unsigned long long>(failed));
    }
    return static_cast<double>(answered) / seconds;
}

// The bare server, in a process of its own: threads that accept, read one
// request, send the fixed reply and close.
pid_t StartBareServer(int listener, const bench::Bytes &reply, int threads) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([listener, &reply] {
            bench::Bytes request;
            request.reserve(256);
            for (;;) {
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    return;
                }
                if (bench::ReadRequest(connection, &request)) {
                    (void)bench::SendAll(connection, reply.data(), reply.size());
                }
                ::close(connection);
            }
        });
    }
    for (auto &thread : pool) thread.join();
    ::_exit(0);
}

void Stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    (void)::waitpid(pid, &status, 0);
}

// The flooding host, in a process of its own: opens silent connections from
// FLOOD_SOURCE, writes one byte to ready once it holds silent of them, then
// opens rate a second, closing its oldest, until it is killed. It writes to
// ready how many it holds (fewer when the descriptor limit is lower).
pid_t StartFlood(const sockaddr_in &address, int silent, int rate, int ready) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(silent) + 256);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> held;
    size_t oldest = 0;
    const auto open = [&] {
        const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (s < 0) return false;
        if (!BindSource(s, FLOOD_SOURCE)) {
            ::close(s);
            return false;
        }
        (void)::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address);
        if (held.size() < static_cast<size_t>(silent)) {
            held.push_back(s);
        } else {
            ::close(held[oldest]);
            held[oldest] = s;
            oldest = (oldest + 1) % held.size();
        }
        return true;
    };
    // A descriptor limit below silent: the flood holds what it could open.
    while (held.size() < static_cast<size_t>(silent) && open()) {
    }
    const uint32_t holding = static_cast<uint32_t>(held.size());
    (void)!::write(ready, &holding, sizeof holding);
    if (holding == 0) ::_exit(1);
    silent = static_cast<int>(holding);
    const auto pause = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
    auto next = Clock::now();
    for (;;) {
        next += pause;
        std::this_thread::sleep_until(next);
        (void)open();
    }
}

struct Latency {
    std::vector<double> ms;
    int failed = 0;
};

// Probes one after another from CLIENT_SOURCE for seconds.
Latency MeasureProbes(const sockaddr_in &address, const bench::Bytes &request, double seconds) {
    Latency latency;
    bench::Bytes reply;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end) {
        const auto start = Clock::now();
        const bool ok = Exchange(address, request, &reply, &CLIENT_SOURCE) && reply.size() > FRAME_COMMAND &&
                        reply[FRAME_COMMAND] == MSG_MANAGER_INFO;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (ok) {
            latency.ms.push_back(ms);
        } else {
            ++latency.failed;
        }
    }
    std::sort(latency.ms.begin(), latency.ms.end());
    return latency;
}

void PrintLatency(const char *what, const Latency &latency) {
    const auto at = [&](double share) {
        return latency.ms.empty()
                   ? 0.0
                   : latency.ms[std::min(latency.ms.size() - 1,
                                         static_cast<size_t>(share * static_cast<double>(latency.ms.size())))];
    };
    std::printf("%-34s %8zu %8d %9.2f %9.2f %9.2f\n", what, latency.ms.size(), latency.failed, at(0.5), at(0.99),
                latency.ms.empty() ? 0.0 : latency.ms.back());
}

// The flood measurement; 0 when it ran.
int RunFlood(const Options &options, const sockaddr_in &managerAddress, const bench::Bytes &request) {
    std::printf(
        "probe latency (ms) of a client on 127.0.0.10; flood from 127.0.0.9: %d silent connections held, "
        "%d new a second; %.1f s each\n",
        options.silent, options.rate, options.seconds);
    std::printf("%-34s %8s %8s %9s %9s %9s\n", "", "served", "failed", "p50", "p99", "max");
    PrintLatency("no flood", MeasureProbes(managerAddress, request, options.seconds));
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
    const pid_t flood = StartFlood(managerAddress, options.silent, options.rate, ready[1]);
    ::close(ready[1]);
    uint32_t holding = 0;
    const bool opened = flood > 0 && ::read(ready[0], &holding, sizeof holding) == sizeof holding && holding > 0;
    ::close(ready[0]);
    if (!opened) {
        std::fprintf(stderr, "throughput: the flood could not open its connections\n");
        Stop(flood);
        return 1;
    }
    if (holding < static_cast<uint32_t>(options.silent)) {
        std::printf("(the descriptor limit let the flood hold %u connections)\n", holding);
    }
    PrintLatency("flood", MeasureProbes(managerAddress, request, options.seconds));
    Stop(flood);
    return 0;
}

bool Parse(int argc, char **argv, Options *options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--flood") {
            options->flood = true;
            continue;
        }
        if (value == nullptr) return false;
        if (arg == "--manager") {
            options->manager = value;
        } else if (arg == "--seconds") {
            options->seconds = std::atof(value);
        } else if (arg == "--rounds") {
            options->rounds = std::atoi(value);
        } else if (arg == "--workers") {
            options->workers = std::atoi(value);
        } else if (arg == "--silent") {
            options->silent = std::atoi(value);
        } else if (arg == "--rate") {
            options->rate = std::atoi(value);
        } else if (arg == "--clients") {
            options->clients.clear();
            for (const char *p = value; *p != 0;) {
                options->clients.push_back(std::atoi(p));
                const char *comma = std::strchr(p, ',');
                if (comma == nullptr) break;
                p = comma + 1;
            }
        } else {
            return false;
        }
        ++i;
    }
    const bool clientsValid =
        std::all_of(options->clients.begin(), options->clients.end(), [](int n) { return n >= 1 && n <= 256; });
    return !options->manager.empty() && options->seconds > 0 && options->rounds >= 1 && options->workers >= 1 &&
           options->workers <= 256 && clientsValid && options->silent >= 1 && options->silent <= 100000 &&
           options->rate >= 1 && options->rate <= 100000 && !options->clients.empty();
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    if (!Parse(argc, argv, &options)) {
        std::fprintf(stderr,
                     "usage: korvane-bench-throughput --manager PATH [--seconds S] [--rounds R] "
                     "[--clients 1,4,16] [--workers N]\n"
                     "       korvane-bench-throughput --manager PATH --flood [--seconds S] [--silent N] "
                     "[--rate N]\n");
        return 2;
    }
    test_key::SetRandomPasswordKey();
    char pattern[] = "/tmp/korvane-throughput-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        std::perror("throughput: mkdtemp");
        return 1;
    }
    const std::string dir = pattern;
    const std::string db = dir + "/store.db";
    const std::string passwordFile = dir + "/admin-password";
    const std::string log = dir + "/manager.log";

    // The bare server's address, bound here, and the manager's, held by its
    // lease until the manager binds it: each of the tests' range.
    test_net::Lease bareLease;
    const int bareListener = bench::BindLoopback(&bareLease);
    const test_net::Lease managerLease = test_net::TakeAddress();
    if (bareListener < 0) {
        std::fprintf(stderr, "throughput: no free loopback address\n");
        return 1;
    }
    const std::array<uint8_t, 4> bareIp = bareLease.ip(), managerIp = managerLease.ip();
    const std::string managerText = managerLease.text();

    int result = 1;
    test_process::Process manager;
    pid_t bare = -1;
    const bench::Bytes request = frames::ProbeRequest();
    bench::Bytes reply;
    const sockaddr_in managerAddress = Endpoint(managerIp);
    const sockaddr_in bareAddress = Endpoint(bareIp);
    do {
        if (!WriteFile(passwordFile, "bench-admin-pw\n") ||
            !RunProgram({options.manager, "init", "--db", db, "--admin-password-file", passwordFile}, log)) {
            std::fprintf(stderr, "throughput: korvane-manager init failed (log: %s)\n", log.c_str());
            break;
        }
        manager = bench::StartProgram({options.manager, "serve", "--db", db, "--listen", managerText, "--workers",
                                       std::to_string(options.workers)},
                                      log);
        if (!manager.started()) {
            break;
        }
        // Bounded wait for the manager's listener: 10 s in steps of 10 ms.
        bool up = false;
        for (int i = 0; i < 1000 && !up; ++i) {
            up = Exchange(managerAddress, request, &reply);
            if (!up) ::usleep(10000);
        }
        if (!up || reply.size() < FRAME_HEADER_SIZE || reply[FRAME_COMMAND] != MSG_MANAGER_INFO) {
            std::fprintf(stderr, "throughput: the manager does not answer the probe (log: %s)\n", log.c_str());
            break;
        }
        if (options.flood) {
            result = RunFlood(options, managerAddress, request);
            break;
        }
        bare = StartBareServer(bareListener, reply, options.workers);
        if (bare < 0) break;

        std::printf("probe requests per second, %d worker threads each, %.1f s per round, median of %d\n",
                    options.workers, options.seconds, options.rounds);
        std::printf("%8s %14s %14s %8s\n", "clients", "manager", "bare server", "ratio");
        bool failed = false;
        for (int n : options.clients) {
            std::vector<double> managerRates, bareRates;
            for (int round = 0; round < options.rounds && !failed; ++round) {
                const double m = Round(managerAddress, request, n, options.seconds);
                const double b = Round(bareAddress, request, n, options.seconds);
                failed = m < 0 || b < 0;
                managerRates.push_back(m);
                bareRates.push_back(b);
            }
            if (failed) {
                std::fprintf(stderr, "throughput: a client process failed\n");
                break;
            }
            const double m = Median(managerRates);
            const double b = Median(bareRates);
            std::printf("%8d %14.0f %14.0f %8.3f\n", n, m, b, b > 0 ? m / b : 0.0);
            std::fflush(stdout);
        }
        result = failed ? 1 : 0;
    } while (false);

    Stop(bare);
    manager.Signal(SIGTERM);
    (void)manager.Wait();
    ::close(bareListener);
    if (result == 0) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    } else {
        std::fprintf(stderr, "throughput: files kept in %s\n", dir.c_str());
    }
    return result;
}

// korvane-bench-proxy: the time the decoding proxy adds to one exchange. An
// in-process manager and a proxy in front of it, each on a loopback address
// of the tests' range (records written to /dev/null, as a file log costs
// about the same); one client makes the same exchange, a fresh connection each time
// as the library does, alternately direct and through the proxy, and the
// p50 and p99 of each and their difference are printed. The exchanges are
// a probe (the manager's cheapest answer) and a user list of 200 entries
// (12 KiB through the proxy's buffers). Then a load: CLIENTS threads each
// make user lists one after another for SECONDS, direct and through the proxy
// in turn, ROUNDS times; the lists a second of each, their p50, the failures,
// and the median of the rounds' ratios (through the proxy / direct) are
// printed. With --records FILE the records go to FILE instead; --loops N
// sets the proxy's forwarding loops.
//
//   korvane-bench-proxy [EXCHANGES] [--clients N] [--seconds S] [--rounds R] [--records FILE] [--loops N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/passwords.h"
#include "proxy/proxy.h"
#include "server/server.h"
#include "store/store.h"
#include "support/frames.h"
#include "support/test_net.h"
#include "wire/frame.h"
#include "wire/password_block.h"

namespace {

using Bytes = std::vector<uint8_t>;
using BenchClock = std::chrono::steady_clock;

// From the leases that main holds (support/test_net.h).
std::array<uint8_t, 4> managerIp{};
std::array<uint8_t, 4> proxyIp{};
// The manager and Session must work from the same key, because the login block made with it has to
// be accepted by the manager's copy in config.
constexpr char kKeyText[] = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";

// One exchange on a fresh connection; its time in ms, or -1 when it failed.
double Exchange(const std::array<uint8_t, 4> &to, const Bytes &request, size_t replySize) {
    // The clock runs from before the socket is made until after it is closed, so connection set-up
    // and teardown are part of each figure.
    const auto start = BenchClock::now();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(MANAGER_PORT);
    std::memcpy(&address.sin_addr, to.data(), 4);
    // A failed socket call needs no check of its own: connect then fails on the bad descriptor and
    // the exchange ends as -1. A partial send counts as a failure too.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    size_t got = 0;
    uint8_t buffer[65536];
    // Reading stops once replySize bytes are in, without waiting for the peer to close. An end of
    // stream or an error before that clears ok, so a truncated reply is never timed as a success.
    while (ok && got < replySize) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ok = n > 0;
        got += ok ? static_cast<size_t>(n) : 0;
    }
    ::close(fd);
    return ok ? std::chrono::duration<double, std::milli>(BenchClock::now() - start).count() : -1;
}

// Takes its own copy because it sorts. The rank is rounded down with no interpolation: for 5000
// times, p50 is index 2499 (from 2499.5) and p99 is index 4949 (from 4949.01).
double Percentile(std::vector<double> times, double percent) {
    if (times.empty()) return -1;
    std::sort(times.begin(), times.end());
    const auto at = static_cast<size_t>(percent / 100.0 * static_cast<double>(times.size() - 1));
    return times[at];
}

void Measure(const char *what, const Bytes &request, size_t replySize, int exchanges) {
    std::vector<double> direct, proxied;
    for (int i = 0; i < exchanges; ++i) {
        const double d = Exchange(managerIp, request, replySize);
        const double p = Exchange(proxyIp, request, replySize);
        if (d >= 0) direct.push_back(d);
        if (p >= 0) proxied.push_back(p);
    }
    std::printf("%-24s %6zu %9.3f %9.3f %6zu %9.3f %9.3f %9.3f %9.3f\n", what, direct.size(), Percentile(direct, 50),
                Percentile(direct, 99), proxied.size(), Percentile(proxied, 50), Percentile(proxied, 99),
                Percentile(proxied, 50) - Percentile(direct, 50), Percentile(proxied, 99) - Percentile(direct, 99));
}

// One side of a load: lists a second, their p50 in ms, and the failures.
struct LoadFigures {
    double perSecond = 0;
    double p50 = -1;
    size_t failures = 0;
};

// clients threads each make one exchange after another for seconds.
LoadFigures Load(const std::array<uint8_t, 4> &to, const Bytes &request, size_t replySize, int clients,
                 double seconds) {
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    std::vector<size_t> failures(static_cast<size_t>(clients), 0);
    std::atomic<bool> go{false};
    const auto until = BenchClock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> threads;
    for (size_t c = 0; c < times.size(); ++c) {
        threads.emplace_back([&, c] {
            while (!go.load()) std::this_thread::yield();
            while (BenchClock::now() < until) {
                const double ms = Exchange(to, request, replySize);
                if (ms >= 0) {
                    times[c].push_back(ms);
                } else {
                    ++failures[c];
                }
            }
        });
    }
    go = true;
    for (std::thread &thread : threads) thread.join();
    LoadFigures figures;
    std::vector<double> all;
    for (size_t c = 0; c < times.size(); ++c) {
        all.insert(all.end(), times[c].begin(), times[c].end());
        figures.failures += failures[c];
    }
    figures.perSecond = static_cast<double>(all.size()) / seconds;
    figures.p50 = Percentile(std::move(all), 50);
    return figures;
}

void MeasureLoad(const Bytes &request, size_t replySize, int clients, double seconds, int rounds) {
    std::printf("\n%d clients, user lists (200 users) one after another, %.1f s each way a round\n", clients, seconds);
    std::printf("%-6s %12s %9s %8s %12s %9s %8s %7s\n", "round", "direct /s", "p50", "failed", "proxy /s", "p50",
                "failed", "ratio");
    std::vector<double> ratios;
    for (int round = 1; round <= rounds; ++round) {
        const LoadFigures direct = Load(managerIp, request, replySize, clients, seconds);
        const LoadFigures proxied = Load(proxyIp, request, replySize, clients, seconds);
        const double ratio = direct.perSecond > 0 ? proxied.perSecond / direct.perSecond : 0;
        ratios.push_back(ratio);
        std::printf("%-6d %12.0f %9.3f %8zu %12.0f %9.3f %8zu %7.3f\n", round, direct.perSecond, direct.p50,
                    direct.failures, proxied.perSecond, proxied.p50, proxied.failures, ratio);
    }
    std::printf("median ratio (through the proxy / direct): %.3f\n", Percentile(ratios, 50));
}

// A session address, from a login straight to the manager.
bool Session(const PasswordKey &key, frames::Address *session) {
    Bytes login = frames::AdminLoginRequest();
    const char16_t password[] = u"adminpw1";
    uint8_t block[PASSWORD_BLOCK_SIZE];
    if (!MakePasswordBlock(key, password, 8, block)) return false;
    PlacePasswordBlock(login.data(), LOGIN_PASSWORD, block);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(MANAGER_PORT);
    std::memcpy(&address.sin_addr, managerIp.data(), 4);
    uint8_t reply[LOGIN_REPLY_MIN_SIZE] = {};
    size_t got = 0;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::send(fd, login.data(), login.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(login.size())) {
        for (ssize_t n = 1; n > 0 && got < sizeof reply; got += static_cast<size_t>(std::max<ssize_t>(n, 0))) {
            n = ::recv(fd, reply + got, sizeof reply - got, 0);
        }
    }
    ::close(fd);
    std::memcpy(session->data(), reply + FRAME_RECEIVER, ADDRESS_SIZE);
    return got == sizeof reply && reply[LOGIN_REPLY_STATUS] == 1;
}

}  // namespace

int main(int argc, char **argv) {
    int exchanges = 5000;
    int clients = 64;
    double seconds = 2;
    int rounds = 3;
    std::string recordsPath = "/dev/null";
    ProxyOptions proxyOptions;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool valued = i + 1 < argc;
        if (arg == "--clients" && valued) {
            clients = std::atoi(argv[++i]);
        } else if (arg == "--seconds" && valued) {
            seconds = std::atof(argv[++i]);
        } else if (arg == "--rounds" && valued) {
            rounds = std::atoi(argv[++i]);
        } else if (arg == "--records" && valued) {
            recordsPath = argv[++i];
        } else if (arg == "--loops" && valued) {
            proxyOptions.loops = static_cast<size_t>(std::max(std::atoi(argv[++i]), 1));
        } else {
            exchanges = std::atoi(arg.c_str());
        }
    }
    if (exchanges < 1 || clients < 0 || clients > 1024 || seconds <= 0 || rounds < 1) {
        std::fprintf(stderr,
                     "usage: korvane-bench-proxy [EXCHANGES] [--clients N] [--seconds S] [--rounds R] "
                     "[--records FILE] [--loops N]\n");
        return 2;
    }
    ManagerConfig config;
    if (!ParsePasswordKey(kKeyText, sizeof kKeyText - 1, &config.key)) return 1;
    config.hashIterations = MIN_HASH_ITERATIONS;
    const Bytes password = {0, 'a', 0, 'd', 0, 'm', 0, 'i', 0, 'n', 0, 'p', 0, 'w', 0, '1'};
    std::string error;
    auto store = Store::CreateInMemory(HashPassword(password.data(), password.size(), MIN_HASH_ITERATIONS), &error);
    if (store == nullptr) return 1;
    const test_net::Lease managerAddress = test_net::TakeAddress();
    const test_net::Lease proxyAddress = test_net::TakeAddress();
    managerIp = managerAddress.ip();
    proxyIp = proxyAddress.ip();
    ServerOptions options;
    std::memcpy(options.listen, managerIp.data(), 4);
    options.logQueue = 1000;
    Server server;
    std::memcpy(proxyOptions.listen, proxyIp.data(), 4);
    std::memcpy(proxyOptions.upstream, managerIp.data(), 4);
    Proxy proxy;
    std::FILE *records = std::fopen(recordsPath.c_str(), "w");
    if (server.Listen(options) != 0 || proxy.Listen(proxyOptions) != 0 || records == nullptr) {
        std::perror(("listen on " + managerAddress.text() + " and " + proxyAddress.text()).c_str());
        return 1;
    }
    std::thread manager([&] { server.Run(*store, config); });
    std::thread forwarding([&] { proxy.Run(records); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string hash = HashPassword(password.data(), password.size(), MIN_HASH_ITERATIONS);
    for (int i = 0; i < 200; ++i) {
        const NameKey name = {0, 'u', 0, static_cast<uint8_t>('A' + i / 26), 0, static_cast<uint8_t>('a' + i % 26)};
        store->AddUser(name, hash, USER_LIST_MAX);
    }
    frames::Address session{};
    if (!Session(config.key, &session)) {
        std::fprintf(stderr, "the login failed\n");
        return 1;
    }
    std::printf("%d exchanges each way, a fresh connection each, times in ms\n", exchanges);
    std::printf("%-24s %6s %9s %9s %6s %9s %9s %9s %9s\n", "exchange", "direct", "p50", "p99", "proxy", "p50", "p99",
                "added p50", "added p99");
    Measure("probe (22 + 66 bytes)", frames::ProbeRequest(), PROBE_REPLY_MIN_SIZE, exchanges);
    Measure("user list (200 users)", frames::UserListRequest(session.data(), OWN_MANAGER_ADDRESS.data()),
            LIST_ENTRIES + 200 * USER_ENTRY_SIZE, exchanges);
    if (clients > 0) {
        MeasureLoad(frames::UserListRequest(session.data(), OWN_MANAGER_ADDRESS.data()),
                    LIST_ENTRIES + 200 * USER_ENTRY_SIZE, clients, seconds, rounds);
    }
    proxy.Stop();
    forwarding.join();
    server.Stop();
    manager.join();
    std::fclose(records);
    return 0;
}

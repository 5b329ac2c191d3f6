// korvane-bench-manager-attack: the login floods and the spread guessing
// against an in-process korvane-manager server, read by the manager's own
// login counters. For each attack: the logins hashed, answered 29 (to the
// untrusted attackers and to the trusted administrator), turned away by the
// guessing budget and dropped because their client had gone, and the
// administrator's login p50 and p99 beside those without an attack.
//
//   korvane-bench-manager-attack [SECONDS_PER_ATTACK] [HASH_ITERATIONS]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/passwords.h"
#include "server/server.h"
#include "store/store.h"
#include "support/frames.h"
#include "support/test_net.h"
#include "wire/frame.h"
#include "wire/password_block.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;
using Ip = std::array<uint8_t, 4>;

constexpr char kKeyText[] = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";
Ip managerIp{};  // from the lease that main holds (support/test_net.h)
constexpr Ip kAdmin = {127, 77, 1, 1};

// Places the encrypted password in a ready-made login frame. The result is sent unchanged as often
// as needed, which is how one round replays the same login.
Bytes Login(const PasswordKey &key, const std::u16string &password) {
    Bytes frame = frames::AdminLoginRequest();
    uint8_t block[PASSWORD_BLOCK_SIZE];
    MakePasswordBlock(key, password.data(), password.size(), block);
    PlacePasswordBlock(frame.data(), LOGIN_PASSWORD, block);
    return frame;
}

// One connection from source: sends the frame, reads the reply (or resets
// at once); the login status, -1 without one.
int Exchange(const Ip &source, const Bytes &frame, bool reset) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    std::memcpy(&from.sin_addr, source.data(), 4);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MANAGER_PORT);
    std::memcpy(&to.sin_addr, managerIp.data(), 4);
    int status = -1;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size()) && !reset) {
        uint8_t reply[64];
        size_t held = 0;
        for (ssize_t n = 1; n > 0 && held < sizeof reply;) {
            n = ::recv(fd, reply + held, sizeof reply - held, 0);
            held += n > 0 ? static_cast<size_t>(n) : 0;
        }
        status = held == LOGIN_REPLY_MIN_SIZE ? reply[LOGIN_REPLY_STATUS] : -1;
    }
    if (reset) {
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
    return status;
}

// One round's load. addresses is the number of source addresses that the senders share; RunAttack
// divides by it, so it must be at least 1 when there are senders.
struct Attack {
    const char *what;
    int senders;
    int addresses;
    bool rightPassword;
    bool reset;
    int pauseMs;  // between two logins of one sender
};

// A login answered 29 counts in both adminBusy and adminFailed, and failed logins are timed too:
// statuses 1, 29 and -1 give three times, one busy and two failed.
struct Figures {
    std::vector<double> adminMs;
    int adminBusy = 0;
    int adminFailed = 0;
};

// Takes the value at index p times the count, rounded down: of 50 values, p50 is index 25 and p99
// is index 49, the slowest. The cap keeps p = 1 inside the vector, and no values give 0.
double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The administrator's logins, one after another, until until.
Figures AdministratorLogins(const Bytes &login, Clock::time_point until) {
    Figures figures;
    // The deadline is checked only between logins, so the last one may end after it.
    for (int i = 0; i < 100000 && Clock::now() < until; ++i) {
        const Clock::time_point start = Clock::now();
        const int status = Exchange(kAdmin, login, false);
        figures.adminMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        figures.adminBusy += status == 29 ? 1 : 0;
        figures.adminFailed += status != 1 ? 1 : 0;
    }
    return figures;
}

void Report(const char *what, const Figures &figures, const LoginCounters &before, const LoginCounters &after,
            double seconds) {
    const auto delta = [&](const std::atomic<uint64_t> LoginCounters::*field) {
        return static_cast<unsigned long long>((after.*field).load() - (before.*field).load());
    };
    std::printf("%-44s %5.0f s  hashed %6llu  failed-hashed %6llu  busy %6llu  busy-trusted %3llu  turned-away %6llu"
                "  gone %6llu  admin %3zu logins, %d answered 29, %d not ok, p50 %.1f ms, p99 %.1f ms\n",
                what, seconds, delta(&LoginCounters::hashed), delta(&LoginCounters::hashedFailed),
                delta(&LoginCounters::busy), delta(&LoginCounters::busyTrusted), delta(&LoginCounters::turnedAway),
                delta(&LoginCounters::gone), figures.adminMs.size(), figures.adminBusy, figures.adminFailed,
                Percentile(figures.adminMs, 0.5), Percentile(figures.adminMs, 0.99));
}

// Atomics cannot be copied as a whole, so each field is loaded in turn. A counter added to the
// report must be copied here too, or its difference would be wrong.
void Snapshot(const LoginCounters &from, LoginCounters *to) {
    to->hashed = from.hashed.load();
    to->hashedFailed = from.hashedFailed.load();
    to->busy = from.busy.load();
    to->busyTrusted = from.busyTrusted.load();
    to->turnedAway = from.turnedAway.load();
    to->gone = from.gone.load();
    to->delayed = from.delayed.load();
}

// Each attack from addresses of its own (127.(78 + index).x.y), so that an
// address one attack made trusted does not carry into the next.
void RunAttack(const Attack &attack, int index, const PasswordKey &key, const LoginCounters &counters,
               double seconds) {
    const Bytes adminLogin = Login(key, u"adminpw1");
    const Bytes attackLogin = Login(key, attack.rightPassword ? u"adminpw1" : u"guess-pw");
    LoginCounters before;
    Snapshot(counters, &before);
    const Clock::time_point until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(seconds));
    std::vector<std::thread> senders;
    for (int s = 0; s < attack.senders; ++s) {
        // s is captured by value because the loop changes it. The other captures are references to
        // this call's locals, valid because the threads are joined before it returns.
        senders.emplace_back([&, s] {
            for (int i = 0; i < 1000000 && Clock::now() < until; ++i) {
                // The factor spreads the senders' starting points, and each login moves on by one
                // address. With 240 addresses, senders 0, 1 and 2 start at 0, 239 and 238, so
                // equal numbers of senders and addresses start without overlap.
                const int n = (s * 7919 + i) % attack.addresses;
                // The last byte stays within 1 to 250: in the second round, n = 199 gives
                // 127.79.0.200.
                const Ip source = {127, static_cast<uint8_t>(78 + index), static_cast<uint8_t>(n / 250),
                                   static_cast<uint8_t>(1 + n % 250)};
                Exchange(source, attackLogin, attack.reset);
                if (attack.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(attack.pauseMs));
            }
        });
    }
    const Figures figures = AdministratorLogins(adminLogin, until);
    // Joining before the second snapshot lets the senders' last exchanges finish first.
    for (std::thread &sender : senders) sender.join();
    LoginCounters after;
    Snapshot(counters, &after);
    Report(attack.what, figures, before, after, seconds);
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
    const uint32_t iterations = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : DEFAULT_HASH_ITERATIONS;
    ManagerConfig config;
    if (!ParsePasswordKey(kKeyText, sizeof kKeyText - 1, &config.key)) return 1;
    // The budget's window is the seconds of one attack, its budget scaled
    // from 30 a minute, so that one run shows whether it holds.
    config.loginFailureWindow = std::chrono::seconds(static_cast<int64_t>(std::max(1.0, seconds)));
    config.loginFailuresPerWindow = static_cast<unsigned>(std::max(1.0, 30.0 * seconds / 60.0));
    const Bytes password = {0, 'a', 0, 'd', 0, 'm', 0, 'i', 0, 'n', 0, 'p', 0, 'w', 0, '1'};
    std::string error;
    auto store = Store::CreateInMemory(HashPassword(password.data(), password.size(), iterations), &error);
    if (store == nullptr) return 1;
    const test_net::Lease managerAddress = test_net::TakeAddress();
    managerIp = managerAddress.ip();
    ServerOptions options;
    std::memcpy(options.listen, managerIp.data(), 4);
    options.hashThreads = 2;
    options.logQueue = 1000;
    Server server;
    if (server.Listen(options) != 0) {
        std::perror(("listen on " + managerAddress.text()).c_str());
        return 1;
    }
    std::thread running([&] { server.Run(*store, config); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::printf("hash iterations %u, 2 hash threads, budget %u failed logins per %lld s\n", iterations,
                config.loginFailuresPerWindow, static_cast<long long>(config.loginFailureWindow.count()));
    const Attack attacks[] = {
        {"no attack (the trusted administrator alone)", 0, 1, false, false, 0},
        {"64 senders, wrong passwords, 200 addresses", 64, 200, false, false, 0},
        {"64 senders, one captured login replayed", 64, 1, true, false, 0},
        {"64 senders, logins reset at once", 64, 1, false, true, 0},
        {"240 addresses, slow guessing (1 a second each)", 240, 240, false, false, 1000},
    };
    for (size_t i = 0; i < std::size(attacks); ++i) {
        RunAttack(attacks[i], static_cast<int>(i), config.key, *config.counters, seconds);
    }
    server.Stop();
    running.join();
    return 0;
}

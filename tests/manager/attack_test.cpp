// korvane-manager under attack from one host: each attacker on a loopback
// source address of its own, and the real administrator on another, who
// must still be served. Also the store's faults as an operator meets them.
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "korvane/korvane.h"
#include "manager_harness.h"
#include "server/workers.h"

namespace {

using namespace mgr;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Ip = std::array<uint8_t, 4>;

constexpr Ip kAdminSource = {127, 0, 0, 1};

int LoginStatus(const Bytes &reply) {
    return reply.size() == LOGIN_REPLY_MIN_SIZE ? reply[LOGIN_REPLY_STATUS] : -1;
}

Address SessionOf(const Bytes &loginReply) {
    Address session{};
    if (loginReply.size() == LOGIN_REPLY_MIN_SIZE) {
        std::memcpy(session.data(), loginReply.data() + FRAME_RECEIVER, ADDRESS_SIZE);
    }
    return session;
}

// A list without entries carries a status byte; one with entries was served.
int ListStatus(const Bytes &reply) {
    if (reply.size() == LIST_STATUS + 1) {
        return reply[LIST_STATUS];
    }
    return reply.size() > LIST_ENTRIES ? MANAGER_STATUS_OK : -1;
}

// The real administrator from its own address: logs in and lists the users,
// each reply within the client's wait. True when both were served.
bool AdministratorServed(const Ip &manager, int waitSeconds, const Ip &source = kAdminSource) {
    RawClient login(manager, &source, waitSeconds);
    const Bytes reply = login.Exchange(LoginRequest(TestKey(), kAdminPassword));
    if (LoginStatus(reply) != MANAGER_STATUS_OK) {
        return false;
    }
    RawClient list(manager, &source, waitSeconds);
    return ListStatus(list.Exchange(UserListRequest(SessionOf(reply)))) == MANAGER_STATUS_OK;
}

// Raises the soft descriptor limit to the hard one, for the floods.
void AllowDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

class ManagerAttack : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestKey();
        std::string error;
        store = Store::CreateInMemory(HashOf(kAdminPassword), &error);
        ASSERT_NE(store, nullptr) << error;
        config = TestConfig();
    }

    void Start(ServerOptions options = {}) { ASSERT_TRUE(manager.Start(*store, config, options)); }

    std::unique_ptr<Store> store;
    ManagerConfig config;
    RunningManager manager;
};

TEST_F(ManagerAttack, SilentConnectionFloodLeavesOthersServed) {
    // One host holds far more silent connections than the manager takes and
    // keeps opening more; each new one pushes out its own oldest, never the
    // connection of another peer address.
    constexpr int kSilent = 1500;
    AllowDescriptors(kSilent + 512);
    ASSERT_NO_FATAL_FAILURE(Start());
    const Ip attacker = {127, 0, 0, 9};
    std::atomic<bool> done{false};
    std::atomic<int> opened{0};
    std::thread flood([&] {
        std::vector<std::unique_ptr<RawClient>> held;
        while (!done.load() && opened.load() < kSilent) {
            held.push_back(std::make_unique<RawClient>(manager.address(), &attacker));
            opened.fetch_add(1);
        }
        // Hold the connections until the administrator is done.
        for (int i = 0; i < 3000 && !done.load(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
    });
    for (int i = 0; i < 200 && opened.load() < 400; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    int served = 0;
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        served += AdministratorServed(manager.address(), 5) ? 1 : 0;
        const Ip other = {127, 0, 0, 10};
        RawClient probe(manager.address(), &other);
        served += probe.Exchange(ProbeRequest()).size() == PROBE_REPLY_MIN_SIZE ? 1 : 0;
    }
    done.store(true);
    flood.join();
    EXPECT_GT(opened.load(), 400);
    EXPECT_EQ(served, 2 * kRounds);
}

TEST_F(ManagerAttack, LimitsCloseTheOldestConnectionOfTheBusiestPeer) {
    ServerOptions options;
    options.maxPendingPerPeer = 3;
    options.maxConnections = 5;
    options.readTimeout = 20s;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    const Ip a = {127, 0, 0, 21};
    const Ip b = {127, 0, 0, 22};
    const Ip c = {127, 0, 0, 23};
    std::vector<std::unique_ptr<RawClient>> fromA;
    const auto open = [&](const Ip &source) {
        auto client = std::make_unique<RawClient>(manager.address(), &source);
        EXPECT_TRUE(client->connected());
        std::this_thread::sleep_for(50ms);  // in the reading loop before the next
        return client;
    };
    for (int i = 0; i < 3; ++i) {
        fromA.push_back(open(a));
    }
    // The fourth of A pushes out A's first: the per-peer limit.
    fromA.push_back(open(a));
    EXPECT_TRUE(fromA[0]->ClosedWithin(2000));
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_FALSE(fromA[i]->ClosedWithin(0)) << i;
    }
    // Open: A 3, B 1, C 1. The next connection is over the limit of 5 and
    // pushes out the oldest of A, the peer with the most.
    auto fromB = open(b);
    auto firstC = open(c);
    auto secondC = open(c);
    EXPECT_TRUE(fromA[1]->ClosedWithin(2000));
    EXPECT_FALSE(fromA[2]->ClosedWithin(0));
    EXPECT_FALSE(fromB->ClosedWithin(0));
    EXPECT_FALSE(firstC->ClosedWithin(0));
    EXPECT_FALSE(secondC->ClosedWithin(0));
    // What stays is served once its request comes.
    EXPECT_EQ(fromB->Exchange(ProbeRequest()).size(), PROBE_REPLY_MIN_SIZE);
}

TEST_F(ManagerAttack, ReplayedLoginsDoNotLockTheAdministratorOut) {
    // A captured login frame logs in again at every replay: the replaying
    // address keeps at most its own share of sessions, and the table always
    // has room for another peer address.
    ASSERT_NO_FATAL_FAILURE(Start());
    const Ip replayer = {127, 0, 0, 11};
    const Bytes captured = LoginRequest(TestKey(), kAdminPassword);
    int accepted = 0;
    for (int i = 0; i < 1100; ++i) {
        RawClient client(manager.address(), &replayer);
        accepted += LoginStatus(client.Exchange(captured)) == MANAGER_STATUS_OK ? 1 : 0;
    }
    EXPECT_EQ(accepted, 1100);
    EXPECT_TRUE(AdministratorServed(manager.address(), 5));
    ASSERT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 0), 1) << MatrixGetLastError();
    EXPECT_EQ(AddMatrixUser(u"alice", u"secret12"), 1) << MatrixGetLastError();
    EXPECT_EQ(GetMatrixUserList(), 1) << MatrixGetLastError();
    EXPECT_EQ(LogoutAdministrator(), 1);
}

TEST_F(ManagerAttack, GuessingFromOneAddressDelaysOnlyThatAddress) {
    config.loginFailures = 5;
    config.loginDelayMax = 60s;
    ServerOptions options;
    options.hashThreads = 2;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    const Ip guesser = {127, 0, 0, 12};
    const Bytes guess = LoginRequest(TestKey(), u"guess-pw");
    // 32 senders guess for 4 s: failures at about 0, 1 and 3 s, and a delay
    // of 4 s from the last.
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> senders;
    const auto end = std::chrono::steady_clock::now() + 4s;
    for (int s = 0; s < 32; ++s) {
        senders.emplace_back([&] {
            for (int i = 0; i < 100000 && std::chrono::steady_clock::now() < end; ++i) {
                RawClient client(manager.address(), &guesser);
                const int status = LoginStatus(client.Exchange(guess));
                answered.fetch_add(status > 0 ? 1 : 0);
                wrong.fetch_add(status == MANAGER_STATUS_LOGIN_REFUSED || status == MANAGER_STATUS_LOGIN_DELAYED ? 1
                                                                                                                 : 0);
            }
        });
    }
    std::this_thread::sleep_for(1500ms);
    // The administrator, from another address, is served within 3 s.
    const bool administrator = AdministratorServed(manager.address(), 3);
    for (std::thread &sender : senders) {
        sender.join();
    }
    EXPECT_TRUE(administrator);
    EXPECT_GT(wrong.load(), 32);
    // Even the right password is answered "delayed" from the guessing
    // address while its delay lasts.
    RawClient right(manager.address(), &guesser);
    EXPECT_EQ(LoginStatus(right.Exchange(LoginRequest(TestKey(), kAdminPassword))), MANAGER_STATUS_LOGIN_DELAYED);
    EXPECT_TRUE(AdministratorServed(manager.address(), 3));
}

TEST_F(ManagerAttack, LoginsBeyondTheHashQueueAreAnsweredBusy) {
    // A slow hash and one hash thread: of many logins at once, those that
    // find the queue full get "busy" at once; every one gets an answer.
    std::string error;
    const std::vector<uint8_t> password = PasswordBytes(kAdminPassword);
    store = Store::CreateInMemory(HashPassword(password.data(), password.size(), 400000), &error);
    ASSERT_NE(store, nullptr) << error;
    ServerOptions options;
    options.hashThreads = 1;
    options.workers = 4;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    constexpr int kLogins = 24;
    std::atomic<int> ok{0};
    std::atomic<int> busy{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kLogins; ++i) {
        clients.emplace_back([&, i] {
            const Ip source = {127, 0, 1, static_cast<uint8_t>(1 + i)};
            RawClient client(manager.address(), &source, 60);
            const int status = LoginStatus(client.Exchange(LoginRequest(TestKey(), kAdminPassword)));
            ok.fetch_add(status == MANAGER_STATUS_OK ? 1 : 0);
            busy.fetch_add(status == MANAGER_STATUS_BUSY ? 1 : 0);
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(ok.load() + busy.load(), kLogins);
    EXPECT_GE(ok.load(), 1);
    EXPECT_GE(busy.load(), 1);
}

TEST_F(ManagerAttack, TrustedAdministratorGetsRoomWhenEveryConnectionIsBeingAnswered) {
    // Four probes, their replies held back, fill a manager of four
    // connections, and none of them waits for its request: nothing can be
    // pushed out. A newcomer from an untrusted address is refused; the
    // trusted administrator still logs in.
    ServerOptions options;
    options.maxConnections = 4;
    options.fault.kind = FaultKind::Delay;
    options.fault.command = MSG_MANAGER_INFO_QUERY;
    options.fault.delay = 5s;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    const Ip admin = {127, 0, 0, 33};
    ASSERT_TRUE(AdministratorServed(manager.address(), 20, admin));  // trusted from now on
    constexpr int kHolders = 4;
    std::atomic<int> sent{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> holders;
    for (int i = 0; i < kHolders; ++i) {
        holders.emplace_back([&, i] {
            const Ip source = {127, 0, 2, static_cast<uint8_t>(1 + i)};
            RawClient client(manager.address(), &source, 30);
            sent.fetch_add(client.Send(ProbeRequest()) ? 1 : 0);
            bool closed = false;
            answered.fetch_add(client.ReadToClose(&closed).empty() ? 0 : 1);
        });
    }
    for (int wait = 0; wait < 2000 && sent.load() < kHolders; ++wait) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(sent.load(), kHolders);
    // Full once an untrusted user list (never held back) goes unanswered.
    const Ip stranger = {127, 0, 3, 1};
    bool full = false;
    for (int attempt = 0; attempt < 400 && !full; ++attempt) {
        RawClient client(manager.address(), &stranger, 5);
        full = client.Exchange(UserListRequest(Address{})).empty();
        if (!full) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(full) << "the untrusted newcomer was let in beyond the limit";
    RawClient login(manager.address(), &admin, 20);
    EXPECT_EQ(LoginStatus(login.Exchange(LoginRequest(TestKey(), kAdminPassword))), MANAGER_STATUS_OK);
    for (std::thread &holder : holders) {
        holder.join();
    }
    EXPECT_EQ(answered.load(), kHolders) << "a connection being answered was pushed out";
}

// Whole requests wait for a late worker, each holding room of
// --max-connections; those whose client has gone are closed for a
// newcomer's room, so that clients that send and leave cannot fill the
// manager while its workers are held. Judged by the counters and the room.
TEST_F(ManagerAttack, WaitingRequestsOfClientsThatHaveGoneGiveBackTheirRoom) {
    ServerOptions options;
    RunningServer server(*store, config, options, -1, -1);
    constexpr int kRequests = 5;
    std::vector<Descriptor> clients;
    for (int i = 0; i < kRequests; ++i) {
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        clients.emplace_back(ends[1]);
        Job job;
        job.socket.Reset(ends[0]);
        job.peer = static_cast<PeerAddress>(i);
        job.frame = ProbeRequest();
        server.open.fetch_add(1);
        server.Dispatch(std::move(job));
    }
    EXPECT_EQ(server.DropGoneRequests(), 0u);  // every client is still there
    clients[0].Close();
    ::shutdown(clients[2].get(), SHUT_WR);  // gone as well: it sends no more and waits for nothing
    clients[4].Close();
    EXPECT_EQ(server.DropGoneRequests(), 3u);
    EXPECT_EQ(server.DropGoneRequests(), 0u);
    EXPECT_EQ(server.open.load(), static_cast<size_t>(kRequests - 3));
    EXPECT_EQ(config.counters->gone.load(), 3u);
    const auto counted = server.TakeWithoutRequestCounts();
    ASSERT_EQ(counted.size(), 3u);
    for (const PeerAddress peer : {0u, 2u, 4u}) {
        ASSERT_EQ(counted.count(peer), 1u) << peer;
        EXPECT_EQ(counted.at(peer)[static_cast<size_t>(WithoutRequest::Closed)], 1u) << peer;
    }
    // The others wait still, in their order.
    server.work.Close();
    std::vector<PeerAddress> left;
    for (Job job; server.work.Pop(&job);) {
        left.push_back(job.peer);
    }
    EXPECT_EQ(left, (std::vector<PeerAddress>{1, 3}));
}

TEST_F(ManagerAttack, SessionAddressFromAnotherPeerIsNotLoggedIn) {
    ASSERT_NO_FATAL_FAILURE(Start());
    const Ip owner = {127, 0, 0, 13};
    const Ip thief = {127, 0, 0, 14};
    RawClient login(manager.address(), &owner);
    const Bytes reply = login.Exchange(LoginRequest(TestKey(), kAdminPassword));
    ASSERT_EQ(LoginStatus(reply), MANAGER_STATUS_OK);
    const Bytes list = UserListRequest(SessionOf(reply));
    RawClient stolen(manager.address(), &thief);
    EXPECT_EQ(ListStatus(stolen.Exchange(list)), MANAGER_STATUS_NOT_LOGGED_IN);
    RawClient own(manager.address(), &owner);
    EXPECT_EQ(ListStatus(own.Exchange(list)), MANAGER_STATUS_OK);
}

// Sends a login and resets the connection at once (SO_LINGER 0), as a
// client that floods and never reads does.
void SendLoginAndReset(const Ip &manager, const Ip &source, const Bytes &login) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    std::memcpy(&from.sin_addr, source.data(), 4);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(MANAGER_PORT);
    std::memcpy(&to.sin_addr, manager.data(), 4);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) == 0 &&
        ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        const ssize_t sent = ::send(fd, login.data(), login.size(), MSG_NOSIGNAL);
        (void)sent;
    }
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
}

// The floods a trusted administrator must come through: who sends, what.
struct Flood {
    const char *what;
    int addresses;       // attacker addresses 127.0.(100 + i / 250).(1 + i % 250)
    bool rightPassword;  // a captured login frame, replayed
    bool reset;          // each connection reset right after its login
};

class ManagerLoginFlood : public ManagerAttack, public ::testing::WithParamInterface<Flood> {};

TEST_P(ManagerLoginFlood, TrustedAdministratorIsNeverAnsweredBusy) {
    const Flood flood = GetParam();
    // A slow hash and two hash threads: 64 senders fill the queue at once.
    std::string error;
    const std::vector<uint8_t> password = PasswordBytes(kAdminPassword);
    store = Store::CreateInMemory(HashPassword(password.data(), password.size(), 100000), &error);
    ASSERT_NE(store, nullptr) << error;
    ServerOptions options;
    options.hashThreads = 2;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    const Ip admin = {127, 0, 0, 31};
    ASSERT_TRUE(AdministratorServed(manager.address(), 20, admin));  // trusted from now on
    const Bytes login = LoginRequest(TestKey(), flood.rightPassword ? kAdminPassword : u"guess-pw");
    std::atomic<bool> done{false};
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 64; ++s) {
        senders.emplace_back([&, s] {
            for (int i = 0; i < 2000 && !done.load(); ++i) {
                const int n = (s * 2000 + i) % flood.addresses;
                const Ip source = {127, 0, static_cast<uint8_t>(100 + n / 250), static_cast<uint8_t>(1 + n % 250)};
                if (flood.reset) {
                    SendLoginAndReset(manager.address(), source, login);
                } else {
                    RawClient client(manager.address(), &source, 20);
                    client.Exchange(login);
                }
                sent.fetch_add(1);
            }
        });
    }
    // The administrator logs in 10 times while the flood lasts.
    int served = 0;
    int busy = 0;
    for (int i = 0; i < 200 && sent.load() < 200; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    for (int round = 0; round < 10; ++round) {
        RawClient client(manager.address(), &admin, 20);
        const int status = LoginStatus(client.Exchange(LoginRequest(TestKey(), kAdminPassword)));
        served += status == MANAGER_STATUS_OK ? 1 : 0;
        busy += status == MANAGER_STATUS_BUSY ? 1 : 0;
    }
    done.store(true);
    for (std::thread &sender : senders) {
        sender.join();
    }
    const LoginCounters &counters = *config.counters;
    EXPECT_EQ(served, 10) << flood.what;
    EXPECT_EQ(busy, 0) << flood.what;
    if (!flood.rightPassword) {
        // A replayed login makes its sender trusted; any other flood is not.
        EXPECT_EQ(counters.busyTrusted.load(), 0u) << flood.what;
    }
    // The flood was one: logins beyond the queue were answered busy, and
    // those whose client had gone were dropped unhashed.
    EXPECT_GT(counters.busy.load() + counters.gone.load(), 0u) << flood.what;
    if (flood.reset) {
        EXPECT_GT(counters.gone.load(), 0u);
        EXPECT_LT(counters.hashed.load(), static_cast<uint64_t>(sent.load()));
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, ManagerLoginFlood,
                         ::testing::Values(Flood{"wrong passwords from 200 addresses", 200, false, false},
                                           Flood{"a captured login replayed from one address", 1, true, false},
                                           Flood{"logins reset at once", 1, false, true}),
                         [](const ::testing::TestParamInfo<Flood> &param) {
                             return std::string(param.param.rightPassword ? "Replayed"
                                                : param.param.reset       ? "Reset"
                                                                          : "Spread");
                         });

// Floods in which every connection slot or every place of the trusted hash
// queue is taken by the time the administrator comes.
struct RoomFlood {
    const char *what;
    bool replayed;          // a captured login frame from many addresses, each of them trusted
    size_t maxConnections;  // the manager's limit
};

class ManagerRoomFlood : public ManagerAttack, public ::testing::WithParamInterface<RoomFlood> {};

TEST_P(ManagerRoomFlood, TrustedAdministratorIsNeverRefusedNorAnsweredBusy) {
    const RoomFlood flood = GetParam();
    std::string error;
    const std::vector<uint8_t> password = PasswordBytes(kAdminPassword);
    const std::string hash = HashPassword(password.data(), password.size(), 30000);
    constexpr int kRuns = 10;
    constexpr int kAddresses = 200;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        manager.Stop();  // the last run's, before its store goes
        store = Store::CreateInMemory(hash, &error);
        ASSERT_NE(store, nullptr) << error;
        config = TestConfig();
        if (flood.replayed) {
            // The replaying addresses have logged in before: trusted.
            PeerBlock attackers;
            const Ip network = {127, 0, 100, 0};
            std::memcpy(&attackers.network, network.data(), 4);
            attackers.prefix = 24;
            config.trustedPeers.push_back(attackers);
        }
        ServerOptions options;
        options.hashThreads = 1;
        options.maxConnections = flood.maxConnections;
        ASSERT_NO_FATAL_FAILURE(Start(options));
        const Ip admin = {127, 0, 0, 32};
        ASSERT_TRUE(AdministratorServed(manager.address(), 20, admin));  // trusted from now on
        const Bytes login = LoginRequest(TestKey(), flood.replayed ? kAdminPassword : u"guess-pw");
        std::atomic<bool> done{false};
        std::atomic<int> sent{0};
        std::vector<std::thread> senders;
        for (int s = 0; s < 16; ++s) {
            senders.emplace_back([&, s] {
                for (int i = 0; i < 2000 && !done.load(); ++i) {
                    const int n = (s * 2000 + i) % kAddresses;
                    const Ip source = {127, 0, static_cast<uint8_t>(100 + n / 250), static_cast<uint8_t>(1 + n % 250)};
                    if (flood.replayed) {
                        RawClient client(manager.address(), &source, 20);
                        client.Exchange(login);
                    } else {
                        SendLoginAndReset(manager.address(), source, login);
                    }
                    sent.fetch_add(1);
                }
            });
        }
        for (int i = 0; i < 200 && sent.load() < 200; ++i) {
            std::this_thread::sleep_for(10ms);
        }
        int served = 0;
        for (int round = 0; round < 10; ++round) {
            RawClient client(manager.address(), &admin, 20);
            served += LoginStatus(client.Exchange(LoginRequest(TestKey(), kAdminPassword))) == MANAGER_STATUS_OK;
        }
        done.store(true);
        for (std::thread &sender : senders) {
            sender.join();
        }
        const LoginCounters &counters = *config.counters;
        EXPECT_EQ(served, 10) << flood.what;
        EXPECT_EQ(counters.refusedTrusted.load(), 0u) << flood.what;
        if (!flood.replayed) {
            // Only the administrator is trusted: nothing trusted was answered
            // busy, and the gone logins were dropped unhashed.
            EXPECT_EQ(counters.busyTrusted.load(), 0u) << flood.what;
            EXPECT_GT(counters.gone.load(), 0u) << flood.what;
        }
        EXPECT_GT(sent.load(), 200) << flood.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Floods, ManagerRoomFlood,
                         ::testing::Values(RoomFlood{"wrong logins reset at once, a manager of 16 connections", false,
                                                     16},
                                           RoomFlood{"a captured login replayed from 200 addresses", true, 256}),
                         [](const ::testing::TestParamInfo<RoomFlood> &param) {
                             return std::string(param.param.replayed ? "Replayed" : "Reset");
                         });

TEST_F(ManagerAttack, GuessingBudgetSpreadOverManyAddressesIsHeld) {
    // 240 addresses, 2 guesses each: never the per-address delay, but the
    // budget of the whole manager holds the hashes to 20.
    config.loginFailures = 5;
    config.loginFailuresPerWindow = 20;
    config.loginFailureWindow = 600s;
    ASSERT_NO_FATAL_FAILURE(Start());
    const Ip admin = {127, 0, 0, 32};
    // The log is written by a thread of its own: it is captured from before
    // the administrator's first login, whose line says the address is trusted.
    ::testing::internal::CaptureStderr();
    const bool served = AdministratorServed(manager.address(), 10, admin);
    if (!served) (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(served);
    const Bytes guess = LoginRequest(TestKey(), u"guess-pw");
    int refused = 0;
    int delayed = 0;
    for (int round = 0; round < 2; ++round) {
        for (int n = 0; n < 240; ++n) {
            const Ip source = {127, 0, 110, static_cast<uint8_t>(1 + n)};
            RawClient client(manager.address(), &source);
            const int status = LoginStatus(client.Exchange(guess));
            refused += status == MANAGER_STATUS_LOGIN_REFUSED ? 1 : 0;
            delayed += status == MANAGER_STATUS_LOGIN_DELAYED ? 1 : 0;
        }
    }
    const LoginCounters &counters = *config.counters;
    EXPECT_EQ(refused, 20);
    EXPECT_EQ(delayed, 480 - 20);
    EXPECT_EQ(counters.hashedFailed.load(), 20u);
    EXPECT_EQ(counters.turnedAway.load(), 460u);
    // The trusted administrator is not held by the spent budget.
    EXPECT_TRUE(AdministratorServed(manager.address(), 10, admin));
    manager.Stop();
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("login budget spent: 20 failed logins within 600 s"), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("status=30 ms="), std::string::npos);
    EXPECT_NE(log.find(" delayed="), std::string::npos);
    EXPECT_NE(log.find("peer=127.0.0.32 trusted"), std::string::npos);
}

class ManagerStoreFaults : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestKey();
        std::filesystem::create_directory(folder);
        std::string error;
        store = Store::Create(db, HashOf(kAdminPassword), &error);
        ASSERT_NE(store, nullptr) << error;
        ASSERT_TRUE(manager.Start(*store, TestConfig()));
        ASSERT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 0), 1) << MatrixGetLastError();
    }
    void TearDown() override { LogoutAdministrator(); }

    TempDir dir;
    std::string folder = dir.File("store");
    std::string db = folder + "/store.db";
    std::unique_ptr<Store> store;
    RunningManager manager;
};

TEST_F(ManagerStoreFaults, ChangesAfterTheFolderIsRemovedAreRefused) {
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    ::testing::internal::CaptureStderr();
    std::filesystem::remove_all(folder);
    // A commit now would land in files nobody can open again.
    EXPECT_EQ(AddMatrixUser(u"bob", u"secret34"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_STORE_FAILURE);
    EXPECT_EQ(DeleteMatrixUser(u"alice"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_STORE_FAILURE);
    // The same holds when another file takes the path.
    std::filesystem::create_directory(folder);
    std::string error;
    ASSERT_NE(Store::Create(db, HashOf(kAdminPassword), &error), nullptr) << error;
    EXPECT_EQ(AddMatrixUser(u"carol", u"secret56"), 0);
    EXPECT_EQ(MatrixGetLastError(), MANAGER_STATUS_STORE_FAILURE);
    LogoutAdministrator();
    manager.Stop();  // writes the log out
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("store: adding a user failed: " + db +
                       " no longer names the store opened: the store "
                       "file was removed"),
              std::string::npos)
        << log;
}

TEST_F(ManagerStoreFaults, AnotherConnectionCannotOpenTheStoreNorHoldChangesBack) {
    ASSERT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    sqlite3 *other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    // No transaction of another connection begins, a writer's or a
    // reader's: none can hold a snapshot that keeps a change in the log.
    for (const char *sql :
         {"BEGIN IMMEDIATE", "BEGIN; SELECT count(*) FROM users", "SELECT count(*) FROM users", "DELETE FROM users"}) {
        EXPECT_EQ(sqlite3_exec(other, sql, nullptr, nullptr, nullptr) & 0xFF, SQLITE_BUSY) << sql;
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // Meanwhile the manager reads and changes the store as ever.
    EXPECT_TRUE(AdministratorServed(manager.address(), 3));
    EXPECT_EQ(GetMatrixUserList(), 1) << MatrixGetLastError();
    EXPECT_EQ(AddMatrixUser(u"bob", u"secret34"), 1) << MatrixGetLastError();
    sqlite3_close(other);
    std::vector<NameKey> names;
    ASSERT_EQ(store->ListUsers(&names), StoreResult::Ok);
    EXPECT_EQ(names, (std::vector<NameKey>{Key(u"alice"), Key(u"bob")}));
}

}  // namespace

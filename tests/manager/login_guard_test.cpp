// What guards the administrator's logins, without sockets: peer groups by
// network prefix, trust by exact address (kept in the store), the guessing
// budget of the whole manager, and the hash queue that serves trusted work
// first and the untrusted peer groups in turn.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manager_harness.h"
#include "server/workers.h"

namespace {

using namespace mgr;
using Bytes = std::vector<uint8_t>;

PeerAddress Ip(const char *text) {
    in_addr address{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &address), 1) << text;
    return address.s_addr;
}

// The hint of a delayed login (codes.h, shared by the library, the tool and
// Python) states this manager's own defaults: they must move together.
TEST(PeerGroups, TheDelayedLoginsHintStatesTheManagersDefaults) {
    std::string hint;
#define KORVANE_HINT_OF(name, value, text, what_to_do) \
    if (value == MANAGER_STATUS_LOGIN_DELAYED) hint = what_to_do;
    KORVANE_MANAGER_STATUSES(KORVANE_HINT_OF)
#undef KORVANE_HINT_OF
    const ManagerConfig defaults{};
    EXPECT_NE(hint.find("after " + std::to_string(defaults.loginFailures) + " failed logins in a row"),
              std::string::npos)
        << hint;
    EXPECT_NE(hint.find("up to " + std::to_string(defaults.loginDelayMax.count()) + " s by default"),
              std::string::npos)
        << hint;
}

TEST(PeerGroups, PrefixKeepsTheLeadingBits) {
    struct Case {
        const char *peer;
        unsigned prefix;
        const char *group;
    };
    const Case cases[] = {{"10.1.2.3", 32, "10.1.2.3"},
                          {"10.1.2.3", 24, "10.1.2.0"},
                          {"10.1.2.3", 16, "10.1.0.0"},
                          {"10.1.2.3", 0, "0.0.0.0"},
                          {"10.1.2.255", 25, "10.1.2.128"}};
    for (const Case &c : cases) {
        EXPECT_EQ(PeerGroup(Ip(c.peer), c.prefix), Ip(c.group)) << c.peer << "/" << c.prefix;
    }
}

class LoginPolicy : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        store = Store::CreateInMemory(HashOf(kAdminPassword), &error);
        ASSERT_NE(store, nullptr) << error;
        config = TestConfig();
    }

    // A login answered, and its record kept, as the server does after the reply.
    int LoginFrom(const char *peer, const std::u16string &password, Clock::time_point at) {
        const Bytes frame = LoginRequest(TestKey(), password);
        const Outcome outcome =
            HandleRequest(*store, sessions, guard, config, frame.data(), frame.size(), at, Ip(peer));
        RecordTrust(*store, outcome);
        return outcome.status;
    }

    int64_t Wall() const {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    std::unique_ptr<Store> store;
    Sessions sessions;
    LoginGuard guard;
    ManagerConfig config;
    Clock::time_point now = Clock::now();
};

TEST_F(LoginPolicy, FailuresOfAGroupDelayItsUntrustedAddressesOnly) {
    config.peerPrefix = 24;
    config.loginFailures = 3;
    ASSERT_EQ(LoginFrom("127.8.1.200", kAdminPassword, now), MANAGER_STATUS_OK);  // trusted from now on
    for (const char *guesser : {"127.8.1.1", "127.8.1.2", "127.8.1.3"}) {
        EXPECT_EQ(LoginFrom(guesser, u"guess123", now), MANAGER_STATUS_LOGIN_REFUSED) << guesser;
    }
    // Three addresses of 127.8.1.0/24 failed: the group is delayed, whatever
    // the password; another group and the trusted address are not.
    EXPECT_EQ(LoginFrom("127.8.1.77", kAdminPassword, now), MANAGER_STATUS_LOGIN_DELAYED);
    EXPECT_EQ(LoginFrom("127.8.2.1", kAdminPassword, now), MANAGER_STATUS_OK);
    EXPECT_EQ(LoginFrom("127.8.1.200", kAdminPassword, now), MANAGER_STATUS_OK);
    EXPECT_EQ(config.counters->delayed.load(), 1u);
}

TEST_F(LoginPolicy, SessionsPerPeerCountTheGroup) {
    config.peerPrefix = 24;
    config.sessionsPerPeer = 2;
    Address first{};
    ASSERT_TRUE(sessions.Open(Ip("127.8.3.1"), now, config, &first));
    Address second{};
    ASSERT_TRUE(sessions.Open(Ip("127.8.3.2"), now + std::chrono::milliseconds(1), config, &second));
    Address third{};
    ASSERT_TRUE(sessions.Open(Ip("127.8.3.3"), now + std::chrono::milliseconds(2), config, &third));
    // The group's least recently used session made room; a session stays
    // bound to its exact address.
    EXPECT_EQ(sessions.Count(), 2u);
    EXPECT_FALSE(sessions.Touch(first, Ip("127.8.3.1"), now, config));
    EXPECT_FALSE(sessions.Touch(second, Ip("127.8.3.3"), now, config));
    EXPECT_TRUE(sessions.Touch(second, Ip("127.8.3.2"), now, config));
}

TEST_F(LoginPolicy, TrustIsKeptInTheStoreAndEnds) {
    ASSERT_EQ(LoginFrom("127.8.4.1", kAdminPassword, now), MANAGER_STATUS_OK);
    EXPECT_EQ(LoginFrom("127.8.4.2", u"guess123", now), MANAGER_STATUS_LOGIN_REFUSED);
    std::vector<std::pair<uint32_t, int64_t>> kept;
    ASSERT_EQ(store->TrustedPeers(0, TRUSTED_RECORDS, &kept), StoreResult::Ok);
    ASSERT_EQ(kept.size(), 1u);  // the exact address, and only after a success
    EXPECT_EQ(kept[0].first, Ip("127.8.4.1"));
    // A manager started again reads it back.
    LoginGuard restarted;
    LoadTrustedPeers(*store, config, &restarted);
    EXPECT_TRUE(restarted.Trusted(Ip("127.8.4.1"), Wall(), config));
    EXPECT_FALSE(restarted.Trusted(Ip("127.8.4.2"), Wall(), config));
    // Trust ends trustedFor after the last successful login.
    EXPECT_FALSE(restarted.Trusted(Ip("127.8.4.1"), kept[0].second + config.trustedFor.count(), config));
    // A block given as trusted holds every address in it.
    config.trustedPeers.push_back(PeerBlock{Ip("10.9.0.0"), 16});
    EXPECT_TRUE(restarted.Trusted(Ip("10.9.200.7"), Wall(), config));
    EXPECT_FALSE(restarted.Trusted(Ip("10.10.0.1"), Wall(), config));
}

TEST_F(LoginPolicy, TheTrustRecordIsWrittenAfterTheReplyNotOnTheLoginsPath) {
    // The reply is made without a commit; the outcome carries the record
    // for the server to write once the reply has gone.
    const Bytes frame = LoginRequest(TestKey(), kAdminPassword);
    const Outcome first =
        HandleRequest(*store, sessions, guard, config, frame.data(), frame.size(), now, Ip("127.8.7.1"));
    EXPECT_EQ(first.status, MANAGER_STATUS_OK);
    std::vector<std::pair<uint32_t, int64_t>> kept;
    ASSERT_EQ(store->TrustedPeers(0, TRUSTED_RECORDS, &kept), StoreResult::Ok);
    EXPECT_TRUE(kept.empty());
    ASSERT_TRUE(first.recordTrust);
    EXPECT_EQ(first.trustedPeer, Ip("127.8.7.1"));
    RecordTrust(*store, first);
    ASSERT_EQ(store->TrustedPeers(0, TRUSTED_RECORDS, &kept), StoreResult::Ok);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].second, first.trustedAt);
    // A failed login, and a second success within the day, bring none.
    const Bytes wrong = LoginRequest(TestKey(), u"guess123");
    EXPECT_FALSE(
        HandleRequest(*store, sessions, guard, config, wrong.data(), wrong.size(), now, Ip("127.8.7.2")).recordTrust);
    EXPECT_FALSE(
        HandleRequest(*store, sessions, guard, config, frame.data(), frame.size(), now, Ip("127.8.7.1")).recordTrust);
}

TEST_F(LoginPolicy, AnAddressWhoseTrustExpiredIsDelayedWithItsGroup) {
    config.peerPrefix = 24;
    config.loginFailures = 3;
    // 127.8.6.200 logged in once, longer ago than trust lasts.
    guard.LoadTrusted({{Ip("127.8.6.200"), Wall() - config.trustedFor.count() - 10}});
    ASSERT_FALSE(guard.Trusted(Ip("127.8.6.200"), Wall(), config));
    // Its failure counts with its group's: with two more the group is delayed,
    // and so is the address itself, whatever the password.
    for (const char *guesser : {"127.8.6.200", "127.8.6.1", "127.8.6.2"}) {
        EXPECT_EQ(LoginFrom(guesser, u"guess123", now), MANAGER_STATUS_LOGIN_REFUSED) << guesser;
    }
    EXPECT_EQ(LoginFrom("127.8.6.77", kAdminPassword, now), MANAGER_STATUS_LOGIN_DELAYED);
    EXPECT_EQ(LoginFrom("127.8.6.200", kAdminPassword, now), MANAGER_STATUS_LOGIN_DELAYED);
    EXPECT_EQ(config.counters->delayed.load(), 2u);
}

TEST_F(LoginPolicy, TrustedPeersAreCappedAndPrunedAcrossARestart) {
    // Records of more addresses than are kept, the oldest five long expired.
    const int64_t wall = Wall();
    const size_t expired = 5;
    const size_t surplus = 10;
    const size_t records = expired + surplus + TRUSTED_RECORDS;
    const auto peer = [](size_t i) { return htonl(0x0A000000u + static_cast<uint32_t>(i)); };
    for (size_t i = 0; i < records; ++i) {
        const int64_t seconds = i < expired ? wall - config.trustedFor.count() - 100 + static_cast<int64_t>(i)
                                            : wall - static_cast<int64_t>(records - i);
        ASSERT_EQ(store->RecordTrustedPeer(peer(i), seconds), StoreResult::Ok);
    }
    LoginGuard restarted;
    LoadTrustedPeers(*store, config, &restarted);
    // The store keeps the newest TRUSTED_RECORDS and nothing expired.
    std::vector<std::pair<uint32_t, int64_t>> kept;
    ASSERT_EQ(store->TrustedPeers(0, records, &kept), StoreResult::Ok);
    ASSERT_EQ(kept.size(), TRUSTED_RECORDS);
    EXPECT_EQ(kept.front().first, peer(records - 1));
    EXPECT_EQ(kept.back().first, peer(expired + surplus));
    // The restarted manager trusts exactly those.
    EXPECT_TRUE(restarted.Trusted(peer(records - 1), wall, config));
    EXPECT_TRUE(restarted.Trusted(peer(expired + surplus), wall, config));
    EXPECT_FALSE(restarted.Trusted(peer(expired + surplus - 1), wall, config));
    EXPECT_FALSE(restarted.Trusted(peer(0), wall, config));
}

TEST_F(LoginPolicy, BudgetTurnsAwayUntrustedLoginsWithoutAHash) {
    config.loginFailuresPerWindow = 4;
    config.loginFailureWindow = std::chrono::seconds(60);
    ASSERT_EQ(LoginFrom("127.8.5.250", kAdminPassword, now), MANAGER_STATUS_OK);  // trusted
    const uint64_t hashedBefore = config.counters->hashed.load();
    int refused = 0;
    int delayed = 0;
    for (int i = 0; i < 10; ++i) {
        const std::string peer = "127.8.5." + std::to_string(i + 1);
        const int status = LoginFrom(peer.c_str(), u"guess123", now);
        refused += status == MANAGER_STATUS_LOGIN_REFUSED ? 1 : 0;
        delayed += status == MANAGER_STATUS_LOGIN_DELAYED ? 1 : 0;
    }
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(delayed, 6);
    EXPECT_EQ(config.counters->hashed.load() - hashedBefore, 4u);
    EXPECT_EQ(config.counters->turnedAway.load(), 6u);
    // Spent: the right password from an untrusted address is turned away,
    // the trusted address logs in; once the window has moved on, guesses
    // are hashed again.
    EXPECT_EQ(LoginFrom("127.8.5.99", kAdminPassword, now), MANAGER_STATUS_LOGIN_DELAYED);
    EXPECT_EQ(LoginFrom("127.8.5.250", kAdminPassword, now), MANAGER_STATUS_OK);
    EXPECT_EQ(LoginFrom("127.8.5.99", kAdminPassword, now + std::chrono::seconds(61)), MANAGER_STATUS_OK);
}

// A task that records its name when it runs or is refused.
struct Journal {
    std::vector<std::string> ran;
    std::vector<std::string> refused;
    Task Run(const std::string &name) {
        return [this, name] { ran.push_back(name); };
    }
    Task Refuse(const std::string &name) {
        return [this, name] { refused.push_back(name); };
    }
};

TEST(HashQueueOrder, TrustedFirstThenGroupsInTurnAndNoGroupBeyondItsShare) {
    HashQueue queue(4);
    Journal journal;
    const PeerAddress a = Ip("10.0.0.1");
    const PeerAddress b = Ip("10.0.0.2");
    for (const char *name : {"a1", "a2", "a3", "a4"}) {
        EXPECT_TRUE(queue.TryPushLogin(a, false, journal.Run(name), journal.Refuse(name)));
    }
    // Full: a fifth of A is refused; B takes the place of A's newest.
    EXPECT_FALSE(queue.TryPushLogin(a, false, journal.Run("a5"), journal.Refuse("a5")));
    EXPECT_TRUE(queue.TryPushLogin(b, false, journal.Run("b1"), journal.Refuse("b1")));
    EXPECT_EQ(journal.refused, std::vector<std::string>{"a4"});
    // Trusted work is never held by untrusted work.
    EXPECT_TRUE(queue.TryPushLogin(b, true, journal.Run("trusted"), journal.Refuse("trusted")));
    EXPECT_EQ(journal.refused.size(), 1u);
    queue.Push(journal.Run("session"));
    queue.Close();
    Task task;
    for (int i = 0; i < 10 && queue.Pop(&task); ++i) {
        task();
    }
    EXPECT_EQ(journal.ran, (std::vector<std::string>{"session", "trusted", "a1", "b1", "a2", "a3"}));
}

TEST(HashQueueOrder, TrustedNewcomerComesInWhateverOtherTrustedQueuesHold) {
    HashQueue queue(4);
    Journal journal;
    const char *const holders[] = {"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4"};
    for (const char *holder : holders) {
        EXPECT_TRUE(queue.TryPushLogin(Ip(holder), true, journal.Run(holder), journal.Refuse(holder)));
    }
    // Full with one login of each: a newcomer's first login comes in and
    // pushes nobody out; a second of a holder does not.
    EXPECT_TRUE(queue.TryPushLogin(Ip("10.0.1.9"), true, journal.Run("newcomer"), journal.Refuse("newcomer")));
    EXPECT_FALSE(queue.TryPushLogin(Ip(holders[0]), true, journal.Run("again"), journal.Refuse("again")));
    EXPECT_TRUE(journal.refused.empty());
    queue.Close();
    Task task;
    for (int i = 0; i < 10 && queue.Pop(&task); ++i) {
        task();
    }
    EXPECT_EQ(journal.ran, (std::vector<std::string>{"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4", "newcomer"}));
}

TEST(HashQueueOrder, GoneLoginsAreDroppedAndUntrustedOnesPushedOutForRoom) {
    HashQueue queue(8);
    Journal journal;
    const PeerAddress a = Ip("10.0.2.1");
    const PeerAddress b = Ip("10.0.2.2");
    const PeerAddress admin = Ip("10.0.2.9");
    struct Waiting {
        const char *name;
        PeerAddress key;
        bool trusted;
        bool gone;
    };
    const Waiting waiting[] = {
        {"a1", a, false, true},  {"a2", a, false, false},   {"a3", a, false, true},
        {"b1", b, false, false}, {"t1", admin, true, true}, {"t2", admin, true, false},
    };
    for (const Waiting &w : waiting) {
        const bool gone = w.gone;
        EXPECT_TRUE(
            queue.TryPushLogin(w.key, w.trusted, journal.Run(w.name), journal.Refuse(w.name), [gone] { return gone; }));
    }
    // The gone ones are taken out and run (their run drops them).
    EXPECT_EQ(queue.DropGone(), 3u);
    EXPECT_EQ(journal.ran, (std::vector<std::string>{"t1", "a1", "a3"}));
    EXPECT_EQ(queue.DropGone(), 0u);
    // The untrusted ones are answered busy, newest of the fullest first,
    // until none is left; the trusted one stays.
    EXPECT_TRUE(queue.PushOutUntrusted());
    EXPECT_TRUE(queue.PushOutUntrusted());
    EXPECT_FALSE(queue.PushOutUntrusted());
    EXPECT_EQ(journal.refused.size(), 2u);
    EXPECT_EQ(std::count(journal.refused.begin(), journal.refused.end(), "t2"), 0);
    queue.Close();
    journal.ran.clear();
    Task task;
    for (int i = 0; i < 10 && queue.Pop(&task); ++i) {
        task();
    }
    EXPECT_EQ(journal.ran, std::vector<std::string>{"t2"});
}

}  // namespace

// HandleRequest without sockets, against an in-memory store: reply layouts
// byte for byte, the session table, and the refusals that the library itself
// never provokes because it checks its arguments first.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/faults.h"
#include "manager_harness.h"
#include "common/text.h"

namespace {

using namespace mgr;
using Bytes = std::vector<uint8_t>;

const uint8_t *const ADMIN_FIELD = kAdminField;

// The field starts as zeros and the name is handed over with its terminator, so whatever
// EncodeName leaves unwritten stays zero. That matters because a nonzero unit after the terminator
// makes the manager refuse the name.
Bytes Field(const std::u16string &name) {
    Bytes field(NAME_FIELD_SIZE, 0);
    std::u16string units = name;
    units.push_back(0);
    EncodeName(units.data(), field.data());
    return field;
}

// The range must lie inside bytes, since nothing here checks it. The tests therefore assert the
// size of a reply before they slice it.
Bytes Slice(const Bytes &bytes, size_t at, size_t length) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                 bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
}

class Protocol : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        store = Store::CreateInMemory(HashOf(kAdminPassword), &error);
        // A fatal failure in SetUp keeps gtest from running the test body, so the Handle helpers
        // never dereference a null store.
        ASSERT_NE(store, nullptr) << error;
        config = TestConfig();
        // IdleSessionsExpire counts its 59 s and 60 s steps against this limit, so the two must
        // change together.
        config.sessionIdle = std::chrono::seconds(60);
    }

    Outcome Handle(const Bytes &frame, Clock::time_point at) {
        return HandleRequest(*store, sessions, guard, config, frame.data(), frame.size(), at);
    }
    Outcome Handle(const Bytes &frame) { return Handle(frame, now); }
    Outcome HandleFrom(PeerAddress peer, const Bytes &frame, Clock::time_point at) {
        return HandleRequest(*store, sessions, guard, config, frame.data(), frame.size(), at, peer);
    }

    // Logs in from peer at the given time; the session address of the reply.
    Address LogInFrom(PeerAddress peer, Clock::time_point at) {
        const Outcome outcome = HandleFrom(peer, LoginFrame(kAdminPassword), at);
        // The function returns a value, which rules out the ASSERT macros. A failed login is
        // recorded here and the caller then gets the all-zero address, because the size check
        // below keeps a shorter reply from being read.
        EXPECT_EQ(outcome.status, MANAGER_STATUS_OK);
        Address address{};
        if (outcome.reply.size() == LOGIN_REPLY_MIN_SIZE) {
            std::memcpy(address.data(), outcome.reply.data() + FRAME_RECEIVER, ADDRESS_SIZE);
        }
        return address;
    }

    // The status of a user list asked for by session from peer.
    int ListFrom(PeerAddress peer, const Address &session, Clock::time_point at) {
        Bytes list = Request(MSG_LIST_QUERY, LIST_QUERY_REQUEST_SIZE);
        // Request has filled in client as the sender, so it is overwritten with the session under
        // test. The receiver stays the configured manager address, and the client member is not
        // touched.
        std::memcpy(list.data() + FRAME_SENDER, session.data(), ADDRESS_SIZE);
        list[LIST_QUERY_SELECTOR] = LIST_SELECT_USERS;
        return HandleFrom(peer, list, at).status;
    }

    // A request in form (short unless told) with the session's addresses.
    Bytes Request(uint8_t command, size_t total, FrameForm form = FrameForm::Short) const {
        // client is read at the time of the call. A frame built earlier keeps the address it was
        // given, even when client changes afterwards.
        return frames::Frame(command, form, total, frames::Ends{client, config.address});
    }

    void PutPassword(Bytes &frame, size_t offset, const std::u16string &password) const {
        PutPassword(frame, offset, password, config.key);
    }
    // Taking the key as an argument lets a test encrypt under a key the manager does not hold. A
    // failed ASSERT leaves only this helper: the test is marked as failed, but the caller goes on
    // with a frame that has no block.
    static void PutPassword(Bytes &frame, size_t offset, const std::u16string &password, const PasswordKey &key) {
        uint8_t block[PASSWORD_BLOCK_SIZE];
        ASSERT_TRUE(MakePasswordBlock(key, password.data(), password.size(), block));
        // The whole frame is passed, not just a pointer to the offset, because the block is not
        // stored in one run: frame byte 0 carries block byte 30.
        PlacePasswordBlock(frame.data(), offset, block);
    }

    Bytes LoginFrame(const std::u16string &password) const { return LoginRequest(config.key, password); }

    // Logs in and keeps the client address of the reply.
    void LogIn() {
        // The ASSERT below returns from this function only, so tests call it inside
        // ASSERT_NO_FATAL_FAILURE to stop as well. After it, Request builds frames that come from
        // a live session.
        const Outcome outcome = Handle(LoginFrame(kAdminPassword));
        ASSERT_EQ(outcome.status, MANAGER_STATUS_OK);
        std::memcpy(client.data(), outcome.reply.data() + FRAME_RECEIVER, ADDRESS_SIZE);
    }

    // Neither name nor password is checked for validity here, so the same helper builds requests
    // the manager accepts and requests it has to refuse. LogIn must come first if the frame is to
    // name a live session.
    Bytes AddFrame(const std::u16string &name, const std::u16string &password) const {
        Bytes frame = Request(MSG_ADD_USER, ADD_USER_REQUEST_SIZE);
        const Bytes field = Field(name);
        std::copy(field.begin(), field.end(), frame.begin() + ADD_USER_NAME);
        PutPassword(frame, ADD_USER_PASSWORD, password);
        return frame;
    }

    std::unique_ptr<Store> store;
    Sessions sessions;
    LoginGuard guard;
    ManagerConfig config;
    // All zeros until LogIn fills it in.
    Address client{};
    Clock::time_point now = Clock::now();
};

TEST_F(Protocol, ProbeReplyCarriesVersionAndRule) {
    config.version = {7, 8, 9, 10};
    config.versionRule = 0;
    // No addresses are passed, and no login comes before it: the probe is answered without a
    // session.
    Bytes probe = frames::Frame(MSG_MANAGER_INFO_QUERY, FrameForm::Short, PROBE_REQUEST_SIZE);
    probe[20] = PROBE_PAYLOAD_0;
    probe[21] = PROBE_PAYLOAD_1;
    const Outcome outcome = Handle(probe);
    ASSERT_EQ(outcome.reply.size(), PROBE_REPLY_MIN_SIZE);
    // The length field holds the total size less 3. The long form subtracts the same 3 but keeps
    // the result in bytes 0 and 1.
    EXPECT_EQ(outcome.reply[FRAME_SHORT_LENGTH], PROBE_REPLY_MIN_SIZE - 3);
    EXPECT_EQ(outcome.reply[FRAME_COMMAND], MSG_MANAGER_INFO);
    EXPECT_EQ(outcome.reply[PROBE_REPLY_RULE], 0);
    EXPECT_EQ(Slice(outcome.reply, PROBE_REPLY_VERSION, 4), (Bytes{7, 8, 9, 10}));
}

TEST_F(Protocol, EachLoginGetsAFreshClientAddress) {
    const Outcome first = Handle(LoginFrame(kAdminPassword));
    const Outcome second = Handle(LoginFrame(kAdminPassword));
    // Going through pointers avoids copying both outcomes into the initializer list.
    for (const Outcome *outcome : {&first, &second}) {
        ASSERT_EQ(outcome->reply.size(), LOGIN_REPLY_MIN_SIZE);
        EXPECT_EQ(outcome->reply[FRAME_SHORT_LENGTH], LOGIN_REPLY_MIN_SIZE - 3);
        EXPECT_EQ(outcome->reply[FRAME_COMMAND], MSG_LOGIN_REPLY);
        EXPECT_EQ(Slice(outcome->reply, FRAME_SENDER, ADDRESS_SIZE),
                  Bytes(config.address.begin(), config.address.end()));
        // Vectors of different lengths never compare equal, so this also requires NAME_FIELD_SIZE
        // to be 30.
        EXPECT_EQ(Slice(outcome->reply, LOGIN_NAME, NAME_FIELD_SIZE), Bytes(ADMIN_FIELD, ADMIN_FIELD + 30));
        EXPECT_EQ(outcome->reply[LOGIN_REPLY_STATUS], MANAGER_STATUS_OK);
        EXPECT_NE(Slice(outcome->reply, FRAME_RECEIVER, ADDRESS_SIZE), Bytes(ADDRESS_SIZE, 0));
    }
    EXPECT_NE(Slice(first.reply, FRAME_RECEIVER, 8), Slice(second.reply, FRAME_RECEIVER, 8));
    // The second login adds a session and does not replace the first, although both come from the
    // same peer.
    EXPECT_EQ(sessions.Count(), 2u);
}

TEST_F(Protocol, SessionsAreBoundToTheirPeerAndMadeRoomFor) {
    constexpr PeerAddress kAttacker = 0x0900007F;  // 127.0.0.9
    constexpr PeerAddress kAdmin = 0x0100007F;     // 127.0.0.1
    // The limits are chosen to be reached one after the other: one admin session plus four of the
    // second peer make 5, and a single login from a third peer then fills the table at 6.
    config.maxSessions = 6;
    config.sessionsPerPeer = 4;
    // A session names its own peer only: the same session address from
    // another peer address is no session.
    const Address admin = LogInFrom(kAdmin, now);
    EXPECT_EQ(ListFrom(kAdmin, admin, now), MANAGER_STATUS_OK);
    EXPECT_EQ(ListFrom(kAttacker, admin, now), MANAGER_STATUS_NOT_LOGGED_IN);

    // A peer at its limit loses its least recently used session, never
    // another peer's.
    std::vector<Address> mine;
    // The logins are 1 ms apart, so each session has its own time of last use and the least recent
    // one is well defined.
    for (int i = 0; i < 4; ++i) {
        mine.push_back(LogInFrom(kAttacker, now + std::chrono::milliseconds(i + 1)));
    }
    // Using [0] at 10 ms makes [1], last used at 2 ms, the oldest. The fifth login must therefore
    // drop [1]; dropping by order of creation would take [0] instead.
    EXPECT_EQ(ListFrom(kAttacker, mine[0], now + std::chrono::milliseconds(10)), MANAGER_STATUS_OK);  // [0] used
    const Address fifth = LogInFrom(kAttacker, now + std::chrono::milliseconds(20));
    EXPECT_EQ(sessions.CountOf(kAttacker), 4u);
    EXPECT_EQ(ListFrom(kAttacker, mine[1], now + std::chrono::milliseconds(21)), MANAGER_STATUS_NOT_LOGGED_IN);
    for (const Address &live : {mine[0], mine[2], mine[3], fifth}) {
        EXPECT_EQ(ListFrom(kAttacker, live, now + std::chrono::milliseconds(22)), MANAGER_STATUS_OK);
    }
    EXPECT_EQ(ListFrom(kAdmin, admin, now + std::chrono::milliseconds(22)), MANAGER_STATUS_OK);

    // A full table: a new peer gets room from the peer with the most
    // sessions, and the others keep theirs.
    const PeerAddress other = 0x0500007F;
    LogInFrom(other, now + std::chrono::milliseconds(30));
    ASSERT_EQ(sessions.Count(), 6u);
    // The table holds 1 + 4 + 1 sessions, so the peer with 4 gives one up and the total stays 6.
    // Only the counts are checked, not which session went, because all four were last used at 22
    // ms.
    const Address newcomer = LogInFrom(0x0600007F, now + std::chrono::milliseconds(40));
    EXPECT_EQ(sessions.Count(), 6u);
    EXPECT_EQ(sessions.CountOf(kAttacker), 3u);
    EXPECT_EQ(sessions.CountOf(other), 1u);
    EXPECT_EQ(ListFrom(0x0600007F, newcomer, now + std::chrono::milliseconds(41)), MANAGER_STATUS_OK);
    EXPECT_EQ(ListFrom(kAdmin, admin, now + std::chrono::milliseconds(41)), MANAGER_STATUS_OK);
}

TEST_F(Protocol, RepeatedLoginFailuresDelayThePeersLogins) {
    constexpr PeerAddress kGuesser = 0x0900007F;
    constexpr PeerAddress kAdmin = 0x0100007F;
    config.loginFailures = 3;
    config.loginDelayMax = std::chrono::seconds(4);
    using std::chrono::milliseconds;
    const auto at = [&](int ms) { return now + milliseconds(ms); };
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(HandleFrom(kGuesser, LoginFrame(u"guess123"), at(i)).status, MANAGER_STATUS_LOGIN_REFUSED);
    }
    // The third failure starts a delay of 1 s: even the right password is
    // answered "delayed", with the time left, from that peer only.
    EXPECT_TRUE(guard.LoginDelayed(kGuesser, at(3), WallSeconds(), config));
    const Outcome delayed = HandleFrom(kGuesser, LoginFrame(kAdminPassword), at(500));
    EXPECT_EQ(delayed.status, MANAGER_STATUS_LOGIN_DELAYED);
    EXPECT_EQ(delayed.delayLeftSeconds, 1);
    LogInFrom(kAdmin, at(500));
    // After the delay a guess is tried again; a failure doubles the delay.
    EXPECT_FALSE(guard.LoginDelayed(kGuesser, at(1003), WallSeconds(), config));
    EXPECT_EQ(HandleFrom(kGuesser, LoginFrame(u"guess456"), at(1100)).status, MANAGER_STATUS_LOGIN_REFUSED);
    EXPECT_TRUE(guard.LoginDelayed(kGuesser, at(3000), WallSeconds(), config));
    EXPECT_FALSE(guard.LoginDelayed(kGuesser, at(3101), WallSeconds(), config));
    // The delay stops growing at its limit.
    for (int i = 0; i < 6; ++i) {
        const int t = 10000 * (i + 1);
        EXPECT_EQ(HandleFrom(kGuesser, LoginFrame(u"guess789"), at(t)).status, MANAGER_STATUS_LOGIN_REFUSED);
    }
    EXPECT_TRUE(guard.LoginDelayed(kGuesser, at(60000 + 3900), WallSeconds(), config));
    EXPECT_FALSE(guard.LoginDelayed(kGuesser, at(60000 + 4001), WallSeconds(), config));
    // A successful login resets the count.
    LogInFrom(kGuesser, at(70000));
    EXPECT_EQ(HandleFrom(kGuesser, LoginFrame(u"guess000"), at(70001)).status, MANAGER_STATUS_LOGIN_REFUSED);
    EXPECT_FALSE(guard.LoginDelayed(kGuesser, at(70002), WallSeconds(), config));

    // 0 turns the limit off.
    config.loginFailures = 0;
    for (int i = 0; i < 10; ++i) {
        HandleFrom(kAdmin, LoginFrame(u"wrong123"), at(80000 + i));
    }
    EXPECT_FALSE(guard.LoginDelayed(kAdmin, at(80011), WallSeconds(), config));
    LogInFrom(kAdmin, at(80012));
}

TEST_F(Protocol, LoginRefusals) {
    struct Case {
        const char *what;
        Bytes frame;
    };
    Bytes otherName = LoginFrame(kAdminPassword);
    const Bytes root = Field(u"root");
    std::copy(root.begin(), root.end(), otherName.begin() + LOGIN_NAME);
    Bytes withSender = LoginFrame(kAdminPassword);
    // A client has no address before it logs in. A login that names a sender is malformed, so it
    // gets BAD_REQUEST although its password is right.
    withSender[FRAME_SENDER] = 1;
    const Case cases[] = {
        {"wrong password", LoginFrame(u"adminpw2")},
        {"empty password", LoginFrame(u"")},
        {"account other than admin", otherName},
    };
    for (const Case &c : cases) {
        const Outcome outcome = Handle(c.frame);
        ASSERT_EQ(outcome.reply.size(), LOGIN_REPLY_MIN_SIZE) << c.what;
        EXPECT_EQ(outcome.reply[LOGIN_REPLY_STATUS], MANAGER_STATUS_LOGIN_REFUSED) << c.what;
        // The refusal echoes the name field of the request, also for an account that is not admin.
        EXPECT_EQ(Slice(outcome.reply, LOGIN_NAME, NAME_FIELD_SIZE), Slice(c.frame, LOGIN_NAME, NAME_FIELD_SIZE));
    }
    EXPECT_EQ(Handle(withSender).status, MANAGER_STATUS_BAD_REQUEST);
    EXPECT_EQ(sessions.Count(), 0u);
}

// Where each request's reply holds its status byte, for the refusal of a
// sender that is no session.
struct StatusPlace {
    uint8_t command;
    size_t total;
    uint8_t payload20;  // request byte 20 (mode, selector)
    uint8_t replyCommand;
    size_t statusAt;
};

// RIGHTS_CONTROL and LIST_QUERY appear twice because byte 20 selects which reply they get. A
// refusal keeps the command and layout of the reply that was asked for, so the status has to be
// looked up per row.
const StatusPlace STATUS_PLACES[] = {
    {MSG_LOGOUT, LOGOUT_REQUEST_SIZE, 0, MSG_ADMIN_ACK, ACK_STATUS},
    {MSG_ADD_USER, ADD_USER_REQUEST_SIZE, 0, MSG_ACK, ACK_STATUS},
    {MSG_UPDATE_USER, UPDATE_USER_REQUEST_SIZE, 0, MSG_ACK, ACK_STATUS},
    {MSG_DELETE_USER, DELETE_USER_REQUEST_SIZE, 0, MSG_ACK, ACK_STATUS},
    {MSG_RIGHTS_CONTROL, RIGHTS_CONTROL_REQUEST_SIZE, RIGHTS_MODE_CLEAR, MSG_ACK, ACK_STATUS},
    {MSG_RIGHTS_CONTROL, RIGHTS_CONTROL_REQUEST_SIZE, RIGHTS_MODE_GET, MSG_RIGHTS_TABLE, RIGHTS_TABLE_STATUS},
    {MSG_LIST_QUERY, LIST_QUERY_REQUEST_SIZE, LIST_SELECT_USERS, MSG_USER_LIST, LIST_STATUS},
    {MSG_LIST_QUERY, LIST_QUERY_REQUEST_SIZE, LIST_SELECT_SERVERS, MSG_SERVER_LIST, LIST_STATUS},
};

TEST_F(Protocol, RequestsFromNoSessionAreRefused) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
    // The loop overwrites client, so the live address is kept aside. The logout frame below is
    // built before that happens and keeps the live sender.
    const Address live = client;
    // An unknown sender, a live sender addressed to another manager, and a
    // session that logged out.
    Bytes logout = Request(MSG_LOGOUT, LOGOUT_REQUEST_SIZE);
    std::memcpy(logout.data() + LOGOUT_NAME, ADMIN_FIELD, NAME_FIELD_SIZE);
    std::memcpy(logout.data() + LOGOUT_NAME_AGAIN, ADMIN_FIELD, NAME_FIELD_SIZE);
    for (int variant = 0; variant < 3; ++variant) {
        for (const StatusPlace &place : STATUS_PLACES) {
            client = variant == 0 ? Address{9, 9, 9, 9, 9, 9, 9, 9} : live;
            Bytes frame = Request(place.command, place.total);
            frame[20] = place.payload20;
            if (variant == 1) {
                // This only tests something if the configured manager address differs from
                // DEFAULT_MANAGER_ADDRESS.
                std::memcpy(frame.data() + FRAME_RECEIVER, DEFAULT_MANAGER_ADDRESS, ADDRESS_SIZE);
            }
            const Outcome outcome = Handle(frame);
            // The assertion is fatal because the checks below index the reply at statusAt.
            ASSERT_GT(outcome.reply.size(), place.statusAt) << variant << " " << int{place.command};
            EXPECT_EQ(outcome.reply[FRAME_COMMAND], place.replyCommand);
            EXPECT_EQ(outcome.reply[place.statusAt], MANAGER_STATUS_NOT_LOGGED_IN)
                << variant << " " << int{place.command};
        }
        if (variant == 1) {
            client = live;
            // Success here also shows that the refusals of variant 1, a misaddressed logout among
            // them, did not end the session. Variant 2 then reuses the same address after its
            // session is gone.
            ASSERT_EQ(Handle(logout).status, MANAGER_STATUS_OK);
        }
    }
    // The table assignment, in the long form, is refused in its own reply.
    const Bytes table = frames::Frame(MSG_RIGHTS_TABLE, FrameForm::Long, RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE);
    const Outcome outcome = Handle(table);
    ASSERT_EQ(outcome.reply.size(), RIGHTS_CONTROL_MIN_SIZE);
    EXPECT_EQ(outcome.reply[RIGHTS_CONTROL_STATUS], MANAGER_STATUS_NOT_LOGGED_IN);
}

TEST_F(Protocol, IdleSessionsExpire) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
    Bytes list = Request(MSG_LIST_QUERY, LIST_QUERY_REQUEST_SIZE);
    list[LIST_QUERY_SELECTOR] = LIST_SELECT_USERS;
    EXPECT_EQ(Handle(list, now + std::chrono::seconds(59)).status, MANAGER_STATUS_OK);
    // Each request renews the session: 59 s after the last one it still lives.
    EXPECT_EQ(Handle(list, now + std::chrono::seconds(118)).status, MANAGER_STATUS_OK);
    // This is exactly 60 s after the request at 118 s, so a session idle for the full limit is
    // already expired.
    EXPECT_EQ(Handle(list, now + std::chrono::seconds(178)).status, MANAGER_STATUS_NOT_LOGGED_IN);
}

TEST_F(Protocol, RequestsTheLibraryNeverSendsAreRefused) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
    // This accepted frame is the yardstick for the add requests below, which each differ from it
    // in name and one defect. It also creates the user that the update and rights cases refer to.
    ASSERT_EQ(Handle(AddFrame(u"alice", u"secret12")).status, MANAGER_STATUS_OK);

    Bytes garbageName = AddFrame(u"bob", u"secret12");
    garbageName[ADD_USER_NAME + 20] = 0x41;  // a unit after the terminator
    Bytes emptyName = AddFrame(u"bob", u"secret12");
    std::fill(emptyName.begin() + ADD_USER_NAME, emptyName.begin() + ADD_USER_NAME + NAME_FIELD_SIZE, 0);
    Bytes shortPassword = AddFrame(u"bob", u"abc");  // 3 units: not a valid password
    Bytes foreignKey = AddFrame(u"bob", u"secret12");
    // The key is copied, so the manager goes on decrypting with the unchanged config.key.
    PasswordKey other = config.key;
    other.bytes[0] ^= 0x02;  // bit 0 is parity and would change nothing
    PutPassword(foreignKey, ADD_USER_PASSWORD, u"secret12", other);
    Bytes damaged = AddFrame(u"bob", u"secret12");
    damaged[0] ^= 0x01;  // block byte 30: the last 8 bytes decrypt to noise

    Bytes both = Request(MSG_UPDATE_USER, UPDATE_USER_REQUEST_SIZE);
    const Bytes alice = Field(u"alice");
    const Bytes carol = Field(u"carol");
    std::copy(alice.begin(), alice.end(), both.begin() + UPDATE_USER_NAME);
    // The copy must be taken here, after the user's name is set but before the new name and
    // password are added. It then differs from both only in lacking the two changes.
    Bytes neither = both;
    std::copy(carol.begin(), carol.end(), both.begin() + UPDATE_USER_NEW_NAME);
    PutPassword(both, UPDATE_USER_PASSWORD, u"secret99");

    Bytes badMode = Request(MSG_RIGHTS_CONTROL, RIGHTS_CONTROL_REQUEST_SIZE);
    badMode[RIGHTS_CONTROL_MODE] = 2;
    std::copy(alice.begin(), alice.end(), badMode.begin() + RIGHTS_CONTROL_NAME);
    Bytes badSelector = Request(MSG_LIST_QUERY, LIST_QUERY_REQUEST_SIZE);
    badSelector[LIST_QUERY_SELECTOR] = 6;

    struct Case {
        const char *what;
        Bytes frame;
        int status;
    };
    const Case cases[] = {
        {"bytes after the name's terminator", garbageName, MANAGER_STATUS_BAD_NAME},
        {"empty name", emptyName, MANAGER_STATUS_BAD_NAME},
        {"password of 3 units", shortPassword, MANAGER_STATUS_BAD_PASSWORD},
        {"block under another key", foreignKey, MANAGER_STATUS_BAD_PASSWORD},
        {"block with a damaged last part", damaged, MANAGER_STATUS_BAD_PASSWORD},
        {"rename and new password at once", both, MANAGER_STATUS_BAD_REQUEST},
        {"neither rename nor new password", neither, MANAGER_STATUS_BAD_REQUEST},
        {"rights mode 2", badMode, MANAGER_STATUS_BAD_REQUEST},
        {"list selector 6", badSelector, MANAGER_STATUS_BAD_REQUEST},
    };
    for (const Case &c : cases) {
        const Outcome outcome = Handle(c.frame);
        EXPECT_EQ(outcome.status, c.status) << c.what;
        EXPECT_FALSE(outcome.reply.empty()) << c.what;
    }
    std::vector<NameKey> names;
    ASSERT_EQ(store->ListUsers(&names), StoreResult::Ok);
    // The store must still hold alice alone. An added bob or a half-applied rename to carol would
    // show up here even if the status was right.
    EXPECT_EQ(names, std::vector<NameKey>{Key(u"alice")});
}

// Every request of KORVANE_MESSAGES in the shape the list gives it is
// answered with the list's replies (both of them where byte 20, a mode or a
// selector, chooses), is logged and aimed at by the list's log name, and in
// the other form or one byte longer gets no reply.
TEST_F(Protocol, EveryRequestIsAnsweredAsItsListEntrySays) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
    for (const RequestCommand &command : REQUEST_COMMANDS) {
        SCOPED_TRACE(command.name);
        const size_t length = command.length != 0 ? command.length : RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE;
        std::set<int> replies;
        for (const uint8_t byte20 : {RIGHTS_MODE_CLEAR, RIGHTS_MODE_GET, LIST_SELECT_USERS, LIST_SELECT_SERVERS}) {
            Bytes frame = Request(command.code, length, command.form);
            frame[FRAME_PAYLOAD] = byte20;
            const Outcome outcome = Handle(frame);
            ASSERT_GE(outcome.reply.size(), FRAME_HEADER_SIZE) << "byte 20: " << int{byte20};
            EXPECT_EQ(outcome.command, command.code);
            replies.insert(outcome.reply[FRAME_COMMAND]);
        }
        std::set<int> listed{command.reply};
        if (command.otherReply != 0) {
            listed.insert(command.otherReply);
        }
        EXPECT_EQ(replies, listed);

        EXPECT_STREQ(CommandName(command.code), command.logName);
        FaultPlan plan;
        std::string error;
        ASSERT_TRUE(ParseFault(std::string("no-reply@") + command.logName, &plan, &error)) << error;
        EXPECT_EQ(plan.command, command.code);

        const FrameForm other = command.form == FrameForm::Long ? FrameForm::Short : FrameForm::Long;
        EXPECT_TRUE(Handle(Request(command.code, length, other)).reply.empty());
        EXPECT_TRUE(Handle(Request(command.code, length + 1, command.form)).reply.empty());
    }
    EXPECT_STREQ(CommandName(MSG_ACK), "unknown");
}

TEST_F(Protocol, RightsTablesAreCheckedWhole) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
    ASSERT_EQ(Handle(AddFrame(u"alice", u"secret12")).status, MANAGER_STATUS_OK);
    // Builds a table of count entries for alice with at most one bad entry. A badLevel of 0 also
    // clears that entry's target; any other value changes the level alone.
    auto table = [&](size_t count, size_t badEntry, uint8_t badLevel) {
        const size_t total = RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * count;
        Bytes frame = Request(MSG_RIGHTS_TABLE, total, FrameForm::Long);
        const Bytes alice = Field(u"alice");
        std::copy(alice.begin(), alice.end(), frame.begin() + RIGHTS_TABLE_NAME);
        for (size_t i = 0; i < count; ++i) {
            uint8_t *entry = frame.data() + RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * i;
            entry[0] = static_cast<uint8_t>(i & 0xFF);
            // The high part is raised by 1 so that no target is all zeros, which would be refused.
            // Entry 0 becomes 00 01 and entry 1023 becomes FF 04, and no two targets are alike.
            entry[1] = static_cast<uint8_t>((i >> 8) + 1);
            entry[RIGHTS_ENTRY_LEVEL] = i == badEntry ? badLevel : 1;
            if (i == badEntry && badLevel == 0) {
                std::fill(entry, entry + RIGHTS_ENTRY_TARGET_SIZE, 0);
            }
        }
        return frame;
    };
    // No entry index reaches SIZE_MAX, so a table built with it has no bad entry.
    constexpr size_t none = SIZE_MAX;
    EXPECT_EQ(Handle(table(1024, none, 1)).status, MANAGER_STATUS_OK);
    EXPECT_EQ(Handle(table(1025, none, 1)).status, MANAGER_STATUS_RIGHTS_TOO_LONG);
    EXPECT_EQ(Handle(table(3, 2, 0)).status, MANAGER_STATUS_BAD_RIGHTS);  // all-zero target
    EXPECT_EQ(Handle(table(3, 1, 3)).status, MANAGER_STATUS_BAD_RIGHTS);  // level 3
    // A refused table leaves the stored one as it was.
    std::vector<RightsRow> rows;
    ASSERT_EQ(store->GetRights(Key(u"alice"), &rows), StoreResult::Ok);
    // 1024 rows can only come from the first table, so none of the three refused ones was stored,
    // not even in part.
    EXPECT_EQ(rows.size(), 1024u);

    // The full table comes back in the long form, entries in order.
    Bytes get = Request(MSG_RIGHTS_CONTROL, RIGHTS_CONTROL_REQUEST_SIZE);
    get[RIGHTS_CONTROL_MODE] = RIGHTS_MODE_GET;
    const Bytes alice = Field(u"alice");
    std::copy(alice.begin(), alice.end(), get.begin() + RIGHTS_CONTROL_NAME);
    const Outcome outcome = Handle(get);
    const size_t total = RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * 1024;
    ASSERT_EQ(outcome.reply.size(), total);
    // The request was short, but the size of this reply does not fit in one byte. The short length
    // field therefore holds the escape value, and bytes 0 and 1 hold the length, high byte first.
    EXPECT_EQ(outcome.reply[FRAME_SHORT_LENGTH], LENGTH_ESCAPE);
    EXPECT_EQ(size_t{outcome.reply[0]} << 8 | outcome.reply[1], total - 3);
    EXPECT_EQ(Slice(outcome.reply, RIGHTS_TABLE_NAME, NAME_FIELD_SIZE), alice);
    // Entry 1023 was sent as FF 04 with level 1. Finding it in the last place shows that the order
    // and the full count survived storage.
    EXPECT_EQ(outcome.reply[RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * 1023], 0xFF);
    EXPECT_EQ(outcome.reply[RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * 1023 + 1], 4);
    EXPECT_EQ(outcome.reply[RIGHTS_TABLE_ENTRIES + RIGHTS_ENTRY_SIZE * 1023 + RIGHTS_ENTRY_LEVEL], 1);
}

TEST_F(Protocol, UserListStopsAtWhatTheLibraryAccepts) {
    ASSERT_NO_FATAL_FAILURE(LogIn());
    config.hashIterations = MIN_HASH_ITERATIONS;
    for (int i = 0; i < USER_LIST_MAX; ++i) {
        // The two letters count in base 26: 0 gives Aa, 25 gives Az, 26 gives Ba. Names stay
        // distinct, and within the alphabet up to 676 users.
        const std::u16string name = u"user" + std::u16string(1, static_cast<char16_t>(u'A' + i / 26)) +
                                    std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
        // The users go straight into the store with a dummy hash, so no password block or login is
        // involved. The limit is passed in, and the last user must still fit under it.
        ASSERT_EQ(store->AddUser(Key(name), "x", static_cast<size_t>(USER_LIST_MAX)), StoreResult::Ok) << i;
    }
    // Name and password are valid, so the full store is the only reason left to refuse this
    // request.
    EXPECT_EQ(Handle(AddFrame(u"one-too-many", u"secret12")).status, MANAGER_STATUS_USER_LIMIT);
    Bytes list = Request(MSG_LIST_QUERY, LIST_QUERY_REQUEST_SIZE);
    list[LIST_QUERY_SELECTOR] = LIST_SELECT_USERS;
    const Outcome outcome = Handle(list);
    const size_t total = LIST_ENTRIES + USER_ENTRY_SIZE * static_cast<size_t>(USER_LIST_MAX);
    ASSERT_EQ(outcome.reply.size(), total);
    EXPECT_EQ(size_t{outcome.reply[0]} << 8 | outcome.reply[1], total - 3);
    // userAa was added first and also sorts first, so this holds for either order.
    EXPECT_EQ(Slice(outcome.reply, LIST_ENTRIES, NAME_FIELD_SIZE), Field(u"userAa"));
}

TEST_F(Protocol, ArbitraryBytesNeverCrashAndMostGetNoReply) {
    // Random frames with a valid length field for their size, some with a
    // real command code; run under the sanitizers, this is where a read past
    // a frame would show. The generator is seeded: every run is the same.
    ASSERT_NO_FATAL_FAILURE(LogIn());
    std::mt19937 random(20240601);
    const uint8_t commands[] = {MSG_MANAGER_INFO_QUERY,
                                MSG_LOGIN,
                                MSG_LOGOUT,
                                MSG_ADD_USER,
                                MSG_UPDATE_USER,
                                MSG_DELETE_USER,
                                MSG_RIGHTS_TABLE,
                                MSG_RIGHTS_CONTROL,
                                MSG_LIST_QUERY,
                                0x00,
                                0xFF};
    size_t replies = 0;
    for (int round = 0; round < 3000; ++round) {
        const size_t total = FRAME_HEADER_SIZE + random() % 140;
        Bytes frame(total);
        for (uint8_t &byte : frame) byte = static_cast<uint8_t>(random());
        // sizeof gives the number of elements because each one is a single byte.
        frame[FRAME_COMMAND] = commands[random() % sizeof commands];
        // About half the frames get a length that matches their size. The rest keep a random
        // length byte, so mismatched lengths are tried as well.
        if (random() % 2 == 0) {
            frame[FRAME_SHORT_LENGTH] = static_cast<uint8_t>(total - 3);
        }
        // A random sender would hardly ever match a session. Copying in the live addresses takes
        // about half the frames past that refusal and on to the handling of their random payload.
        if (random() % 2 == 0) {
            std::memcpy(frame.data() + FRAME_SENDER, client.data(), ADDRESS_SIZE);
            std::memcpy(frame.data() + FRAME_RECEIVER, config.address.data(), ADDRESS_SIZE);
        }
        const Outcome outcome = Handle(frame);
        if (!outcome.reply.empty()) {
            ++replies;
            // The size is checked first because FrameTotalLength reads the length out of the
            // reply's header.
            ASSERT_GE(outcome.reply.size(), FRAME_HEADER_SIZE);
            ASSERT_EQ(FrameTotalLength(outcome.reply.data()), outcome.reply.size());
        }
    }
    // Without this, the test would also pass if every frame was dropped unanswered, and the reply
    // checks in the loop would never have run.
    EXPECT_GT(replies, 0u);  // some random frames are well-formed requests
}

}  // namespace

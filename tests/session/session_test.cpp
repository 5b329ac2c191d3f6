// The administrator session against a fake manager and the fault-injecting
// platform: the exact probe, login and logout frames, the version rule, every
// refusal with what it leaves behind, the state the session moves through,
// and the unload step.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "admin/live_session.h"
#include "session/session.h"
#include "support/fake_platform.h"

namespace {

using fake::Bytes;
using ops::kAliceField;
using ops::Zeros;

// Parses the hex and prints it again, so expected strings may be spaced and cased freely and still
// compare equal to what Hex and fake::ToHex print.
std::string Normal(const std::string &hex) { return fake::ToHex(fake::Hex(hex)); }
std::string Hex(const uint8_t *bytes, size_t n) { return fake::ToHex(Bytes(bytes, bytes + n)); }

// The manager address that requests carry until an accepted login supplies another; a successful
// logout brings it back.
const std::string kDefaultAddress = "0120110000007800";
// A name field is 30 bytes: two per character with the high byte first, then zeros. "admin" takes
// 10 bytes, which leaves 20 of padding.
const std::string kAdminField = "0061 0064 006d 0069 006e" + Zeros(20);
// "adminpw1" under the test key: block bytes 0-29 in the body, 30-31 in bytes 0-1.
const std::string kAdminBlock = "7d2d57c00d7df9e24cac834276d47ae14eba739c998bcb604eba739c998bcb60";
// Byte 2 of a request is its size less 3: the probe has 22 bytes, so it reads 0x13, which is 19.
// The client address is sent as eight zeros.
const std::string kProbe = "0000 13 80" + Zeros(8) + kDefaultAddress + "01 0c";

// Builds the expected login request of 86 bytes, hence 0x53 (83) in byte 2. Offsets into
// kAdminBlock count hex digits, two per byte: digits 60-63 are block bytes 30-31 and go first,
// digits 0-59 fill request bytes 50-79. The value is given as the four bytes on the wire, low byte
// first.
std::string LoginFrame(const std::string &managerAddress, const std::string &value) {
    return kAdminBlock.substr(60, 4) + "53 82" + Zeros(8) + managerAddress + kAdminField +
           kAdminBlock.substr(0, 60) + value + "0000";
}

// These share no byte with the addresses the other replies carry, so a test can tell which login
// an address in gState came from.
const std::array<uint8_t, 8> kOtherManager{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
const std::array<uint8_t, 8> kOtherClient{0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8};

// Runs the library's global state against one scripted manager per test. Tests queue replies with
// Script, call the library, then look at the requests received, at gState and at the fake
// platform's counters. Since gState is shared by the whole process, it is reset both before and
// after each test.
class Session : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibraryState();
        fake_platform::Reset();
        ops::UseTestKey();
        // Read last, so that whatever the resets and the key setup allocate or free is not counted
        // by Held.
        base_ = fake_platform::LiveAllocations();
    }
    void TearDown() override {
        // The lists are dropped before the state is reset, because their heads are fields of
        // gState.
        ops::DropLists();
        ResetLibraryState();
        fake_platform::Reset();
    }

    // Returns the requests received so far. The count n is cumulative over the whole test, not
    // since the last call: after two full logins it is 4. A wrong count is only recorded as a
    // failure here, so callers assert the size before they index the result.
    std::vector<Bytes> Sent(size_t n) {
        EXPECT_TRUE(manager.WaitForConnections(n));
        auto requests = manager.Requests();
        EXPECT_EQ(requests.size(), n);
        return requests;
    }
    // Silence can only be shown by waiting, so a connection gets 250 ms to turn up; a passing
    // check costs that time.
    bool NothingSent() const {
        return !manager.WaitForConnections(1, std::chrono::milliseconds(250)) && manager.Requests().empty();
    }
    void ScriptAcceptedLogin(std::array<uint8_t, 8> managerAddress = ops::kManagerAddress,
                             std::array<uint8_t, 8> clientAddress = ops::kClientAddress) {
        manager.Script({fake::Reply(fake::ManagerInfo(1, {6, 0, 0, 5})),
                        fake::Reply(fake::LoginReply(managerAddress, clientAddress, 1))});
    }
    // The password must stay the one kAdminBlock was made from, or the golden login frames no
    // longer match.
    int32_t Login(uint32_t value = 0) { return LoginAdministrator(manager.address(), u"adminpw1", value); }
    // Puts one node in each of the three lists without any request, so connection counts are not
    // disturbed. Tests that call it expect Held to be 3 while the lists survive and 0 once they
    // are freed.
    static void Prefill() {
        AppendUserNode(fake::NameField(u"u").data());
        const uint8_t server[38] = {0, 's'};
        AppendServerNode(server);
        const uint8_t right[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
        AppendRightsNode(right);
    }
    static bool ListsEmpty() {
        return gState.UserListHead == nullptr && gState.ServerListHead == nullptr &&
               gState.RightsListHead == nullptr;
    }

    // Allocations made since SetUp and not yet freed. The subtraction is unsigned, so freeing more
    // than was allocated gives a huge number and fails the comparison too.
    size_t Held() const { return fake_platform::LiveAllocations() - base_; }

    size_t base_ = 0;
    fake::FakeManager manager;
};

// ------------------------------------------------------------ golden frames

TEST_F(Session, LoginSendsProbeThenLoginAndTakesTheAddresses) {
    struct Row {
        uint32_t value;
        const char *bytes;  // request bytes 80-83
    };
    // The value travels low byte first: 256 is 00 01 00 00, and 0x12345678 has four different
    // bytes, so any swapped order shows.
    const std::vector<Row> rows = {{1, "01000000"}, {256, "00010000"}, {0x12345678, "78563412"},
                                   {0xFFFFFFFF, "ffffffff"}};
    size_t connections = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.value);
        // Without this reset the second round would send the address learned in the first, and the
        // frames expected here hold the default one.
        ResetLibraryState();
        ScriptAcceptedLogin();
        ASSERT_EQ(Login(row.value), 1);
        EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
        // The manager keeps the requests of earlier rounds, so this round's probe and login are
        // the last two: entries 2 and 3 in the second round.
        connections += 2;
        const auto requests = Sent(connections);
        ASSERT_EQ(requests.size(), connections);
        EXPECT_EQ(fake::ToHex(requests[connections - 2]), Normal(kProbe));
        EXPECT_EQ(fake::ToHex(requests[connections - 1]), Normal(LoginFrame(kDefaultAddress, row.bytes)));
        EXPECT_EQ(Hex(gState.ManagerAddress, 8), "11 22 33 44 55 66 77 88");
        EXPECT_EQ(Hex(gState.ClientAddress, 8), "C1 C2 C3 C4 C5 C6 C7 C8");
        EXPECT_EQ(gState.SessionActive, 1);
        EXPECT_EQ(gState.ReplyFrame, nullptr);
    }
}

// The login's password block does not stay in the request buffer, whatever
// the reply; the name that the reply must echo is kept for that test.
TEST_F(Session, TheSentPasswordBlockIsWiped) {
    // One accepted login, one refused with status 9 and one left unanswered, so the wipe is
    // checked on each way out.
    const std::vector<fake::Step> logins = {
        fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 1)),
        fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 9)), fake::NoReply()};
    for (size_t i = 0; i < logins.size(); ++i) {
        SCOPED_TRACE(i);
        manager.Script({fake::Reply(fake::ManagerInfo(1, {6, 0, 0, 5})), logins[i]});
        (void)Login(0x01020304);
        ASSERT_EQ(Sent(2 * i + 2).size(), 2 * i + 2);
        // The buffer still holds the last request, so the places checked are those of the frame:
        // the block was in bytes 0-1 and 50-79. Finding the name in bytes 20-49 shows that this is
        // a used login frame and not a buffer that was never filled.
        const uint8_t *held = gState.RequestBuffer;
        EXPECT_EQ(Hex(held, 2), "00 00");
        EXPECT_EQ(Hex(held + 50, 30), Normal(Zeros(30)));
        EXPECT_EQ(Hex(held + 20, 30), Normal(kAdminField));
    }
}

TEST_F(Session, LogoutSendsTheAdministratorNameTwice) {
    ScriptAcceptedLogin();
    ASSERT_EQ(Login(), 1);
    // Queued after the login has used up its two replies, so this one answers the third
    // connection, the logout.
    manager.Script({fake::Reply(fake::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 1))});
    EXPECT_EQ(LogoutAdministrator(), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    const auto requests = Sent(3);
    ASSERT_EQ(requests.size(), 3u);
    // The frame is 20 bytes of header and two name fields of 30, 80 in all, so byte 2 is 77, or
    // 0x4d.
    EXPECT_EQ(fake::ToHex(requests[2]), Normal("0000 4d 89" + ops::kRequestAddresses + kAdminField + kAdminField));
}

TEST_F(Session, PasswordsOfSixAndFifteenUnitsAreSent) {
    struct Row {
        const char16_t *password;
        const char *block;
    };
    // Six and fifteen units are the shortest and longest passwords accepted; five and sixteen are
    // refused in LoginRefusedBeforeAnythingIsStarted.
    const std::vector<Row> rows = {
        {u"abcdef", "a6d9509a01ec3c142b4d1ba935d7c0f64eba739c998bcb604eba739c998bcb60"},
        {u"abcdefghijklmno", "a6d9509a01ec3c14f51eb1126c4d6da630239a53550f893153da0dd9e9e3b46a"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        ResetLibraryState();
        ScriptAcceptedLogin();
        ASSERT_EQ(LoginAdministrator(manager.address(), rows[i].password, 0), 1);
        const auto requests = Sent(2 * i + 2);
        ASSERT_EQ(requests.size(), 2 * i + 2);
        // The login follows its probe, so it is the last request of the round.
        const Bytes &login = requests.back();
        const std::string block = rows[i].block;
        EXPECT_EQ(Hex(login.data(), 2), Normal(block.substr(60, 4)));
        EXPECT_EQ(Hex(login.data() + 50, 30), Normal(block.substr(0, 60)));
    }
}

// ---------------------------------------------------------- version rule

TEST(ManagerVersionRule, Table) {
    struct Row {
        uint8_t rule;
        std::array<uint8_t, 4> version;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {1, {6, 0, 0, 4}, false},       {1, {5, 255, 255, 255}, false}, {1, {0, 0, 0, 0}, false},
        {1, {6, 0, 0, 5}, true},        {1, {6, 0, 0, 255}, true},      {1, {6, 0, 1, 0}, true},
        {1, {6, 1, 0, 0}, true},        {1, {7, 0, 0, 0}, true},        {1, {255, 0, 0, 0}, true},
        {0, {2, 255, 255, 255}, false}, {0, {3, 0, 0, 0}, true},        {2, {2, 255, 255, 255}, false},
        {2, {3, 0, 0, 0}, true},        {255, {6, 0, 0, 4}, true},      {0, {0, 0, 0, 0}, false},
    };
    for (const Row &row : rows) {
        // The casts to int are needed because a uint8_t would be printed as a character.
        EXPECT_EQ(ManagerVersionAccepted(row.rule, row.version.data()), row.accepted)
            << "rule " << int(row.rule) << " version " << int(row.version[0]) << "." << int(row.version[1]) << "."
            << int(row.version[2]) << "." << int(row.version[3]);
    }
}

TEST_F(Session, ProbeAppliesTheRuleAndKeepsTheVersionText) {
    struct Row {
        uint8_t rule;
        std::array<uint8_t, 4> version;
        bool accepted;
        const char *text;
    };
    const std::vector<Row> rows = {
        {1, {6, 0, 0, 4}, false, "6.0.0.4"},           {1, {5, 255, 255, 255}, false, "5.255.255.255"},
        {1, {6, 0, 0, 5}, true, "6.0.0.5"},            {1, {7, 0, 0, 0}, true, "7.0.0.0"},
        {0, {2, 255, 255, 255}, false, "2.255.255.255"}, {0, {3, 0, 0, 0}, true, "3.0.0.0"},
    };
    size_t connections = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        manager.Script({fake::Reply(fake::ManagerInfo(row.rule, row.version))});
        // A login reply is queued only if the login will be sent; one left over would answer the
        // next row's probe.
        if (row.accepted) {
            manager.Script({fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 1))});
        }
        EXPECT_EQ(Login(), row.accepted ? 1 : 0);
        EXPECT_EQ(MatrixGetLastError(), row.accepted ? ERR_SUCCESS : ERR_MANAGER_TOO_OLD);
        // The text is set for refused versions as well, so a caller can still show which version
        // was turned down.
        EXPECT_STREQ(gState.ManagerVersionText, row.text);
        // This holds from the first row on, whose probe is refused: the flag says that networking
        // is started, not that a login was accepted.
        EXPECT_EQ(gState.SessionActive, 1);
        connections += row.accepted ? 2 : 1;
        EXPECT_EQ(Sent(connections).size(), connections) << "no login after a refused probe";
    }
}

// ------------------------------------------------------------- refusals

TEST_F(Session, LoginRefusedBeforeAnythingIsStarted) {
    // The call is a function so that a row can set up its own fault and undo it before returning;
    // the rows share one fixture, and a fault left in place would change the result of the rows
    // after it.
    struct Row {
        const char *what;
        std::function<int32_t(const uint8_t *ip)> call;
        int32_t error;
    };
    const char16_t sixteen[] = u"abcdefghijklmnop";
    const std::vector<Row> rows = {
        {"null password", [](const uint8_t *ip) { return LoginAdministrator(ip, nullptr, 0); }, ERR_INVALID_ARGUMENT},
        {"null address", [](const uint8_t *) { return LoginAdministrator(nullptr, u"adminpw1", 0); },
         ERR_INVALID_ARGUMENT},
        {"both null", [](const uint8_t *) { return LoginAdministrator(nullptr, nullptr, 0); }, ERR_INVALID_ARGUMENT},
        {"empty password", [](const uint8_t *ip) { return LoginAdministrator(ip, u"", 0); }, ERR_INVALID_ARGUMENT},
        {"five units", [](const uint8_t *ip) { return LoginAdministrator(ip, u"abcde", 0); }, ERR_INVALID_ARGUMENT},
        {"sixteen units", [&](const uint8_t *ip) { return LoginAdministrator(ip, sixteen, 0); },
         ERR_INVALID_ARGUMENT},
        {"no key", [](const uint8_t *ip) {
             // The password is a valid one here, so the missing key is the only thing left to
             // refuse.
             ops::DropKey();
             const int32_t result = LoginAdministrator(ip, u"adminpw1", 0);
             ops::UseTestKey();
             return result;
         },
         ERR_NO_PASSWORD_KEY},
        {"start-up fails", [](const uint8_t *ip) {
             fake_platform::FailStartup(true);
             const int32_t result = LoginAdministrator(ip, u"adminpw1", 0);
             fake_platform::FailStartup(false);
             return result;
         },
         ERR_NETWORK_START},
        {"version 2.1 granted", [](const uint8_t *ip) {
             // The low byte is the major version and the high byte the minor one, so 0x0102 is
             // 2.1. Both it and 1.1 are refused; 0x0202, version 2.2, is what the login needs.
             fake_platform::GrantVersion(0x0102);
             const int32_t result = LoginAdministrator(ip, u"adminpw1", 0);
             fake_platform::GrantVersion(0x0202);
             return result;
         },
         ERR_NETWORK_START},
        {"version 1.1 granted", [](const uint8_t *ip) {
             fake_platform::GrantVersion(0x0101);
             const int32_t result = LoginAdministrator(ip, u"adminpw1", 0);
             fake_platform::GrantVersion(0x0202);
             return result;
         },
         ERR_NETWORK_START},
    };
    // Replies for a full login are ready, so a row that wrongly went on to the network would
    // succeed and be noticed.
    ScriptAcceptedLogin();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(manager.address()), 0);
        EXPECT_EQ(MatrixGetLastError(), row.error);
        EXPECT_EQ(gState.SessionActive, 0);
        // A start-up that granted the wrong version was shut down again.
        EXPECT_EQ(fake_platform::OutstandingStartups(), 0);
    }
    // Two shut-downs, one for each wrong version granted. The row whose start-up failed has
    // nothing to undo.
    EXPECT_EQ(fake_platform::CleanupCalls(), 2u);
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(Hex(gState.ManagerAddress, 8), Normal(kDefaultAddress));
}

// One way for a login to fail after networking has started. The connections are those of the
// failing login alone: 1 if it stops at the probe, 2 if the login frame went out. The name becomes
// part of the test's name, so it must be unique and made of letters and digits.
struct LoginFailure {
    const char *name;
    std::vector<fake::Step> steps;
    int32_t error;
    size_t connections;
};

class LoginFails : public Session, public ::testing::WithParamInterface<LoginFailure> {};

// Every failure after networking started leaves a session whose addresses,
// lists and earlier state are unchanged.
TEST_P(LoginFails, LeavesNetworkingStartedAndTheAddressesAsTheyWere) {
    const LoginFailure &c = GetParam();
    // The first login stores addresses that none of the failing replies carry, so any address
    // taken from a refused reply shows up below.
    ScriptAcceptedLogin(kOtherManager, kOtherClient);
    ASSERT_EQ(Login(), 1);
    Prefill();
    manager.Script(c.steps);
    EXPECT_EQ(Login(), 0);
    EXPECT_EQ(MatrixGetLastError(), c.error);
    EXPECT_EQ(gState.SessionActive, 1);
    // Each login that gets as far as networking adds a start-up, and a failed one does not take
    // its own back: two logins, two start-ups.
    EXPECT_EQ(fake_platform::OutstandingStartups(), 2);
    EXPECT_EQ(Hex(gState.ManagerAddress, 8), "A1 A2 A3 A4 A5 A6 A7 A8");
    EXPECT_EQ(Hex(gState.ClientAddress, 8), "B1 B2 B3 B4 B5 B6 B7 B8");
    EXPECT_FALSE(ListsEmpty());
    EXPECT_EQ(gState.ReplyFrame, nullptr);
    EXPECT_EQ(Sent(2 + c.connections).size(), 2 + c.connections);
    EXPECT_EQ(Held(), 3u) << "only the three list nodes are held";
}

// A login reply with a name of the caller's choice. The payload begins at byte 20, which puts the
// status at byte 50, and the two addresses are copied into bytes 4-19 in front of it.
Bytes LoginReplyNamed(const std::u16string &name, uint8_t status) {
    Bytes payload = fake::NameField(name);
    payload.push_back(status);
    Bytes frame = fake::ShortFrame(MSG_LOGIN_REPLY, payload);
    std::memcpy(frame.data() + 4, ops::kManagerAddress.data(), 8);
    std::memcpy(frame.data() + 12, ops::kClientAddress.data(), 8);
    return frame;
}

// Cuts bytes off the end and corrects the length byte to match: 51 bytes cut by one leave 50, so
// byte 2 becomes 47. The frame stays consistent, and what gets it refused is the missing field,
// not a wrong length. The frame is taken by value, so the caller's copy is untouched.
Bytes Shortened(Bytes frame, size_t by) {
    frame.resize(frame.size() - by);
    frame[2] = static_cast<uint8_t>(frame.size() - 3);
    return frame;
}

// Rows that start with this get past the probe, so they test the answer to the login itself.
const fake::Step kGoodProbe = fake::Reply(fake::ManagerInfo(1, {6, 0, 0, 5}));

// A reply that is missing, too short, of another command or for another name ends in ERR_NO_REPLY;
// "admim" differs from the right name in its last letter only. A well-formed reply with a status
// other than 1 hands that status on as the error, even where the number is also one of the
// library's own codes: 160 reads as ERR_NETWORK_START.
INSTANTIATE_TEST_SUITE_P(
    Steps, LoginFails,
    ::testing::Values(
        LoginFailure{"ProbeUnanswered", {fake::NoReply()}, ERR_NO_REPLY, 1},
        LoginFailure{"ProbeWrongCommand", {fake::Reply(fake::Ack(MSG_ACK, 1, 1))}, ERR_NO_REPLY, 1},
        LoginFailure{"ProbeWithoutVersionBytes", {fake::Reply(Shortened(fake::ManagerInfo(1, {6, 0, 0, 5}), 1))},
                     ERR_NO_REPLY, 1},
        LoginFailure{"ProbeTooOld", {fake::Reply(fake::ManagerInfo(1, {6, 0, 0, 4}))}, ERR_MANAGER_TOO_OLD, 1},
        LoginFailure{"LoginUnanswered", {kGoodProbe, fake::NoReply()}, ERR_NO_REPLY, 2},
        LoginFailure{"LoginWrongCommand", {kGoodProbe, fake::Reply(fake::Ack(MSG_ADMIN_ACK, 7, 1))}, ERR_NO_REPLY,
                     2},
        LoginFailure{"LoginOtherName", {kGoodProbe, fake::Reply(LoginReplyNamed(u"admim", 1))}, ERR_NO_REPLY, 2},
        LoginFailure{"LoginWithoutStatusByte",
                     {kGoodProbe, fake::Reply(Shortened(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 1), 1))},
                     ERR_NO_REPLY, 2},
        LoginFailure{"LoginStatusZero",
                     {kGoodProbe, fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 0))},
                     ERR_NONE, 2},
        LoginFailure{"LoginStatusSeven",
                     {kGoodProbe, fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 7))}, 7,
                     2},
        LoginFailure{"LoginStatusOwnCode",
                     {kGoodProbe, fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 160))},
                     ERR_NETWORK_START, 2}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(Session, ARefusedFirstLoginStillLetsOperationsRun) {
    manager.Script({fake::Reply(fake::ManagerInfo(1, {6, 0, 0, 5})),
                    fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 9)),
                    fake::Reply(fake::Ack(MSG_ACK, ACK_OP_DELETE_USER, 1))});
    EXPECT_EQ(Login(), 0);
    EXPECT_EQ(MatrixGetLastError(), 9);
    // A refused login teaches no addresses, although its reply carried both; the delete below
    // therefore goes out with a zero client address and the default manager address.
    EXPECT_EQ(Hex(gState.ManagerAddress, 8), Normal(kDefaultAddress));
    EXPECT_EQ(Hex(gState.ClientAddress, 8), Normal(Zeros(8)));
    // Networking is started: the delete goes out with the addresses held.
    EXPECT_EQ(DeleteMatrixUser(u"alice"), 1);
    const auto requests = Sent(3);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(fake::ToHex(requests[2]), Normal("0000 2f 64" + Zeros(8) + kDefaultAddress + kAliceField));
}

// The probe and login of the second round go to the manager address learned in the first, but the
// client address in both is still sent as zeros. The second reply then replaces both addresses in
// gState.
TEST_F(Session, ASecondLoginCarriesTheLearnedManagerAddress) {
    ScriptAcceptedLogin();
    ASSERT_EQ(Login(), 1);
    ScriptAcceptedLogin(kOtherManager, kOtherClient);
    ASSERT_EQ(Login(), 1);
    const auto requests = Sent(4);
    ASSERT_EQ(requests.size(), 4u);
    const std::string learned = "1122334455667788";
    EXPECT_EQ(fake::ToHex(requests[2]), Normal("0000 13 80" + Zeros(8) + learned + "01 0c"));
    EXPECT_EQ(fake::ToHex(requests[3]), Normal(LoginFrame(learned, "00000000")));
    EXPECT_EQ(Hex(gState.ManagerAddress, 8), "A1 A2 A3 A4 A5 A6 A7 A8");
    EXPECT_EQ(Hex(gState.ClientAddress, 8), "B1 B2 B3 B4 B5 B6 B7 B8");
    EXPECT_EQ(fake_platform::OutstandingStartups(), 2);
}

// --------------------------------------------------------------- logout

TEST_F(Session, LogoutWithoutSessionSendsNothing) {
    EXPECT_EQ(LogoutAdministrator(), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    EXPECT_TRUE(NothingSent());
}

TEST_F(Session, SuccessfulLogoutEndsTheSession) {
    ScriptAcceptedLogin();
    ASSERT_EQ(Login(), 1);
    Prefill();
    manager.Script({fake::Reply(fake::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 1))});
    EXPECT_EQ(LogoutAdministrator(), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_EQ(gState.SessionActive, 0);
    EXPECT_EQ(fake_platform::OutstandingStartups(), 0);
    // Only the manager address goes back to its default; the client address and the version text
    // stay as the login left them.
    EXPECT_EQ(Hex(gState.ManagerAddress, 8), Normal(kDefaultAddress));
    EXPECT_EQ(Hex(gState.ClientAddress, 8), "C1 C2 C3 C4 C5 C6 C7 C8");
    EXPECT_TRUE(ListsEmpty());
    EXPECT_EQ(Held(), 0u);
    EXPECT_STREQ(gState.ManagerVersionText, "6.0.0.5");
    // Every operation that checks for a session is refused now.
    for (int32_t kind : {LIST_USERS, LIST_SERVERS, LIST_RIGHTS}) {
        // A null head could also mean an empty list, so the error code is what shows the refusal.
        EXPECT_EQ(GetMatrixListHead(kind), nullptr);
        EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    }
    EXPECT_EQ(DeleteMatrixUser(u"alice"), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    // This call reports failure as -1, where the delete and the logout return 0.
    EXPECT_EQ(GetMatrixUserList(), -1);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    EXPECT_EQ(LogoutAdministrator(), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    // Probe, login and logout are the only connections: none of the refused calls above reached
    // the manager.
    EXPECT_EQ(Sent(3).size(), 3u);
}

TEST_F(Session, LogoutWhoseShutDownFailsStillSucceeds) {
    ScriptAcceptedLogin();
    ASSERT_EQ(Login(), 1);
    Prefill();
    manager.Script({fake::Reply(fake::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 1))});
    // By the time the shut-down fails the manager has accepted the logout, so the result is still
    // 1 and no error is set.
    fake_platform::FailCleanup(true);
    EXPECT_EQ(LogoutAdministrator(), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    // Networking stays started, with the default address and no lists.
    EXPECT_EQ(gState.SessionActive, 1);
    EXPECT_EQ(Hex(gState.ManagerAddress, 8), Normal(kDefaultAddress));
    EXPECT_TRUE(ListsEmpty());
}

// One way for a logout to fail, with the error expected from MatrixGetLastError afterwards.
struct LogoutFailure {
    const char *name;
    fake::Step step;
    int32_t error;
};

class LogoutFails : public Session, public ::testing::WithParamInterface<LogoutFailure> {};

TEST_P(LogoutFails, LeavesTheSessionAsItWas) {
    const LogoutFailure &c = GetParam();
    ScriptAcceptedLogin();
    ASSERT_EQ(Login(), 1);
    Prefill();
    manager.Script({c.step});
    EXPECT_EQ(LogoutAdministrator(), 0);
    EXPECT_EQ(MatrixGetLastError(), c.error);
    EXPECT_EQ(gState.SessionActive, 1);
    // A failed logout must not shut networking down: the one start-up of the login is still
    // outstanding, so the logout can be tried again.
    EXPECT_EQ(fake_platform::OutstandingStartups(), 1);
    EXPECT_EQ(Hex(gState.ManagerAddress, 8), "11 22 33 44 55 66 77 88");
    EXPECT_FALSE(ListsEmpty());
    EXPECT_EQ(gState.ReplyFrame, nullptr);
    // The three nodes from Prefill are all that is held, so the reply was freed on this path too.
    EXPECT_EQ(Held(), 3u);
}

// As with the login, a valid acknowledgement passes its status on as the error, 0 included. The
// wrong operation and the wrong message code both come with status 1, so a logout that looked at
// the status alone would take them for success. The one-byte payload ends right before the status,
// at 21 bytes where 22 are needed.
INSTANTIATE_TEST_SUITE_P(
    Replies, LogoutFails,
    ::testing::Values(
        LogoutFailure{"Refused", fake::Reply(fake::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 5)), 5},
        LogoutFailure{"RefusedWithZero", fake::Reply(fake::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 0)), 0},
        LogoutFailure{"OtherOperation", fake::Reply(fake::Ack(MSG_ADMIN_ACK, 6, 1)), ERR_NO_REPLY},
        LogoutFailure{"AckInsteadOfAdminAck", fake::Reply(fake::Ack(MSG_ACK, ADMIN_ACK_OP_LOGOUT, 1)), ERR_NO_REPLY},
        LogoutFailure{"NoStatusByte", fake::Reply(fake::ShortFrame(MSG_ADMIN_ACK, {ADMIN_ACK_OP_LOGOUT})),
                      ERR_NO_REPLY},
        LogoutFailure{"Unanswered", fake::NoReply(), ERR_NO_REPLY}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------- unload

TEST_F(Session, UnloadShutsTheSocketsDownOnceAndChangesNothing) {
    ScriptAcceptedLogin();
    ASSERT_EQ(Login(), 1);
    Prefill();
    LibraryState before;
    // Copied and compared as raw bytes, padding included, so that any change to the state shows.
    // The list heads are covered as pointers: unloading leaves the nodes allocated, and TearDown
    // drops them.
    std::memcpy(&before, &gState, sizeof before);
    const size_t cleanups = fake_platform::CleanupCalls();
    EXPECT_TRUE(ModuleEntry(MODULE_PROCESS_DETACH));
    EXPECT_EQ(fake_platform::CleanupCalls(), cleanups + 1);
    EXPECT_EQ(fake_platform::OutstandingStartups(), 0);
    EXPECT_EQ(std::memcmp(&before, &gState, sizeof before), 0) << "no field changes";
    // The other three known codes are accepted but do nothing; the shut-down count below is still
    // only one higher.
    for (uint32_t code : {MODULE_PROCESS_ATTACH, MODULE_THREAD_ATTACH, MODULE_THREAD_DETACH}) {
        EXPECT_TRUE(ModuleEntry(code));
    }
    // Codes other than the four known ones return false.
    EXPECT_FALSE(ModuleEntry(4));
    EXPECT_FALSE(ModuleEntry(0xFFFFFFFF));
    EXPECT_EQ(fake_platform::CleanupCalls(), cleanups + 1);
    // A failing shut-down is ignored.
    fake_platform::FailCleanup(true);
    EXPECT_TRUE(ModuleEntry(MODULE_PROCESS_DETACH));
    EXPECT_EQ(std::memcmp(&before, &gState, sizeof before), 0);
}

}  // namespace

// The time-out setting KORVANE_TIMEOUT_MS: which texts it takes, that a
// malformed one stops an operation before anything is started or sent, and
// that a deadline bounds each exchange against a manager that stops answering
// at any point (connect, reply header, reply body), also while signals
// interrupt the waits. With the setting unset a late reply is still read.
//
// Timing checks only bound a call from below by its budget and from above by
// a generous margin: the machine is shared.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#if !defined(_WIN32)
#include <csignal>
#include <pthread.h>
#endif

#include "admin/live_session.h"
#include "core/exchange.h"
#include "support/test_os.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kSetting[] = "KORVANE_TIMEOUT_MS";
// How much longer than its budget a call may take on a busy machine.
constexpr milliseconds kSlack{2000};

void SetTimeout(const char *text) { test_os::SetEnv(kSetting, text); }
void DropTimeout() { test_os::UnsetEnv(kSetting); }

milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// ------------------------------------------------------------ the setting

struct SettingCase {
    const char *name;
    const char *text;  // null: unset
    bool valid;
    uint32_t milliseconds;
};

class TimeoutSetting : public ::testing::TestWithParam<SettingCase> {
protected:
    void SetUp() override { ResetLibraryState(); }
    void TearDown() override {
        DropTimeout();
        ResetLibraryState();
    }
};

TEST_P(TimeoutSetting, TakesOnlyOneToEightDigitsUpToOneDay) {
    const SettingCase &row = GetParam();
    if (row.text == nullptr) {
        DropTimeout();
    } else {
        SetTimeout(row.text);
    }
    gState.ExchangeTimeoutMs = 12345;  // left by an earlier operation
    RecordError(ERR_SUCCESS);
    EXPECT_EQ(LoadExchangeTimeout(), row.valid);
    if (row.valid) {
        EXPECT_EQ(gState.ExchangeTimeoutMs, row.milliseconds);
        EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    } else {
        EXPECT_EQ(MatrixGetLastError(), ERR_BAD_TIMEOUT_SETTING);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TimeoutSetting,
    ::testing::Values(SettingCase{"Unset", nullptr, true, 0}, SettingCase{"Empty", "", true, 0},
                      SettingCase{"Zero", "0", true, 0}, SettingCase{"EightZeros", "00000000", true, 0},
                      SettingCase{"One", "1", true, 1}, SettingCase{"LeadingZeros", "00000300", true, 300},
                      SettingCase{"OneDay", "86400000", true, 86400000},
                      SettingCase{"AboveOneDay", "86400001", false, 0},
                      SettingCase{"EightNines", "99999999", false, 0},
                      SettingCase{"NineDigits", "000000001", false, 0},
                      SettingCase{"FarTooLong", "00000000000000000001", false, 0},
                      SettingCase{"Minus", "-1", false, 0}, SettingCase{"Plus", "+1", false, 0},
                      SettingCase{"LeadingSpace", " 1", false, 0}, SettingCase{"TrailingSpace", "1 ", false, 0},
                      SettingCase{"TrailingNewline", "1\n", false, 0}, SettingCase{"Exponent", "1e3", false, 0},
                      SettingCase{"Hexadecimal", "0x10", false, 0}, SettingCase{"Fraction", "1.5", false, 0},
                      SettingCase{"Unit", "300ms", false, 0},
                      SettingCase{"NonAsciiDigit", "\xd9\xa1", false, 0}),
    [](const ::testing::TestParamInfo<SettingCase> &row) { return std::string(row.param.name); });

// A fresh library with the test key and a fake manager, for logins.
class LoginDeadline : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibraryState();
        ops::UseTestKey();
    }
    void TearDown() override {
        DropTimeout();
        ops::DropLists();
        ResetLibraryState();
    }
    int32_t Login(const uint8_t *address) { return LoginAdministrator(address, u"adminpw1", 0); }
    // Logs in, expecting ERR_TIMED_OUT between budget and budget + slack.
    void ExpectTimedOut(const uint8_t *address, milliseconds budget) {
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(Login(address), 0);
        const milliseconds took = Since(start);
        EXPECT_EQ(MatrixGetLastError(), ERR_TIMED_OUT);
        EXPECT_GE(took, budget);
        EXPECT_LT(took, budget + kSlack);
        EXPECT_EQ(gState.ReplyFrame, nullptr);
    }
    fake::FakeManager manager;
};

// A malformed setting fails a login before networking starts: no session
// flag, nothing sent.
class MalformedAtLogin : public LoginDeadline, public ::testing::WithParamInterface<const char *> {};

TEST_P(MalformedAtLogin, FailsBeforeAnythingIsStarted) {
    SetTimeout(GetParam());
    manager.Script({fake::Reply(fake::ManagerInfo(1, {6, 0, 0, 5})),
                    fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 1))});
    EXPECT_EQ(Login(manager.address()), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_BAD_TIMEOUT_SETTING);
    EXPECT_EQ(gState.SessionActive, 0);
    EXPECT_FALSE(manager.WaitForConnections(1, milliseconds(250)));
    EXPECT_TRUE(manager.Requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Texts, MalformedAtLogin,
                         ::testing::Values("-1", "+1", " 1", "1 ", "1e3", "86400001", "000000001", "abc"));

TEST(MalformedAtLoginOrder, ArgumentAndKeyChecksComeFirst) {
    ResetLibraryState();
    SetTimeout("abc");
    ops::UseTestKey();
    EXPECT_EQ(LoginAdministrator(test_net::UnusedAddress().data(), u"short", 0), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    ops::DropKey();
    EXPECT_EQ(LoginAdministrator(test_net::UnusedAddress().data(), u"adminpw1", 0), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_PASSWORD_KEY);
    DropTimeout();
    ResetLibraryState();
}

// Every operation that talks to the manager reads the setting itself, after
// its own checks, and sends nothing when it is malformed.
struct Operation {
    const char *name;
    std::function<int32_t()> call;
    int32_t failed;  // what the call returns on failure
};

RightsEntry kEntry{{1, 2, 3, 4, 5, 6, 7, 8}, 1, 0};

const std::vector<Operation> &AllOperations() {
    static const std::vector<Operation> operations = {
        {"Logout", [] { return LogoutAdministrator(); }, 0},
        {"Add", [] { return AddMatrixUser(u"alice", u"secret12"); }, 0},
        {"Rename", [] { return UpdateMatrixUser(u"alice", u"alicia", nullptr); }, 0},
        {"NewPassword", [] { return UpdateMatrixUser(u"alice", nullptr, u"secret12"); }, 0},
        {"Delete", [] { return DeleteMatrixUser(u"alice"); }, 0},
        {"Assign", [] { return AssignMatrixUserPermissions(u"alice", &kEntry, 1); }, 0},
        {"GetRights", [] { return GetMatrixUserRights(u"alice"); }, -1},
        {"Clear", [] { return ClearMatrixUserRights(u"alice"); }, 0},
        {"UserList", [] { return GetMatrixUserList(); }, -1},
        {"ServerList", [] { return GetMatrixServerList(); }, -1},
    };
    return operations;
}

std::string OperationName(const ::testing::TestParamInfo<size_t> &info) { return AllOperations()[info.param].name; }

class Operations : public ops::LiveSession, public ::testing::WithParamInterface<size_t> {
protected:
    void TearDown() override {
        DropTimeout();
        manager.Release();
        ops::LiveSession::TearDown();
    }
    const Operation &Op() const { return AllOperations()[GetParam()]; }
};

TEST_P(Operations, MalformedSettingSendsNothing) {
    SetTimeout("1 000");
    EXPECT_EQ(Op().call(), Op().failed);
    EXPECT_EQ(MatrixGetLastError(), ERR_BAD_TIMEOUT_SETTING);
    EXPECT_TRUE(NothingSent());
    EXPECT_EQ(gState.SessionActive, 1);
}

// A manager that reads the request and never answers: the call fails with
// ERR_TIMED_OUT within its budget, holds no reply, and the session goes on.
TEST_P(Operations, SilentManagerTimesOut) {
    SetTimeout("300");
    manager.Script({fake::Hold()});
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Op().call(), Op().failed);
    const milliseconds took = Since(start);
    EXPECT_EQ(MatrixGetLastError(), ERR_TIMED_OUT);
    EXPECT_GE(took, milliseconds(300));
    EXPECT_LT(took, milliseconds(300) + kSlack);
    EXPECT_EQ(gState.ReplyFrame, nullptr);
    EXPECT_EQ(gState.SessionActive, 1);
    manager.Release();
    EXPECT_TRUE(manager.WaitForConnections(3));
}

INSTANTIATE_TEST_SUITE_P(All, Operations, ::testing::Range<size_t>(0, 10), OperationName);

class Deadlines : public ops::LiveSession {
protected:
    void TearDown() override {
        DropTimeout();
        manager.Release();
        ops::LiveSession::TearDown();
    }
};

// The failed fetch empties the list as any failed fetch does, and the next
// operation, with the setting changed, gets its own budget.
TEST_F(Deadlines, ATimedOutFetchLeavesTheListEmptyAndTheSessionUsable) {
    fake::Bytes entry = fake::NameField(u"bob");
    entry.resize(USER_ENTRY_SIZE, 0);
    manager.Script({fake::Reply(fake::LongFrame(MSG_USER_LIST, entry))});
    ASSERT_EQ(GetMatrixUserList(), 1);
    ASSERT_EQ(ops::CountNodes(LIST_USERS), 1u);

    SetTimeout("300");
    manager.Script({fake::Hold()});
    EXPECT_EQ(GetMatrixUserList(), -1);
    EXPECT_EQ(MatrixGetLastError(), ERR_TIMED_OUT);
    EXPECT_EQ(ops::CountNodes(LIST_USERS), 0u);
    manager.Release();

    SetTimeout("3000");
    manager.Script({fake::Late(fake::Ack(MSG_ACK, ACK_OP_DELETE_USER, 1), milliseconds(1000))});
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(DeleteMatrixUser(u"alice"), 1);
    EXPECT_GE(Since(start), milliseconds(1000));
    EXPECT_EQ(MatrixGetLastError(), 1);
}

// --------------------------------------------------- deadlines at the login

TEST_F(LoginDeadline, SilentAfterAccept) {
    SetTimeout("300");
    manager.Script({fake::Hold()});
    ExpectTimedOut(manager.address(), milliseconds(300));
}

// The header comes at once, then one byte of the body every 100 ms: the
// whole reply would take 4.6 s, and the deadline cuts it at 300 ms instead of
// giving each byte a fresh budget.
TEST_F(LoginDeadline, TricklingReplyIsCutAtTheDeadline) {
    SetTimeout("300");
    manager.Script({fake::Trickle(fake::ManagerInfo(1, {6, 0, 0, 5}), FRAME_HEADER_SIZE, milliseconds(100))});
    ExpectTimedOut(manager.address(), milliseconds(300));
}

// A listener whose accept queue is full never answers the handshake.
TEST_F(LoginDeadline, ConnectToAFullListenerTimesOut) {
    fake::FullListener listener;
    SetTimeout("300");
    ExpectTimedOut(listener.address(), milliseconds(300));
}

// A refused connection is still a failed exchange, found at once, not a
// time-out.
TEST_F(LoginDeadline, ARefusedConnectionIsNoReplyAndEndsAtOnce) {
    SetTimeout("5000");
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Login(test_net::UnusedAddress().data()), 0);
    EXPECT_LT(Since(start), milliseconds(2500));
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_REPLY);
}

#if !defined(_WIN32)
// Windows has no signals that interrupt a wait.
std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1); }

// Signals that interrupt the waits every 20 ms neither end the call early nor
// give it a fresh budget: without the same deadline the call would last as
// long as the signals (4 s).
TEST_F(LoginDeadline, InterruptedWaitsKeepTheirDeadline) {
    struct sigaction action {};
    action.sa_handler = CountInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    SetTimeout("500");
    manager.Script({fake::Hold()});
    const pthread_t caller = ::pthread_self();
    std::atomic<bool> done{false};
    interruptions = 0;
    std::thread interrupter([&] {
        for (int i = 0; i < 200 && !done; ++i) {
            ::pthread_kill(caller, SIGUSR1);
            std::this_thread::sleep_for(milliseconds(20));
        }
    });
    ExpectTimedOut(manager.address(), milliseconds(500));
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(interruptions.load(), 5);
}
#endif

TEST_F(LoginDeadline, AReplyInsideTheBudgetIsReadInFull) {
    SetTimeout("3000");
    manager.Script({fake::Late(fake::ManagerInfo(1, {6, 0, 0, 5}), milliseconds(1000)),
                    fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 1))});
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Login(manager.address()), 1);
    EXPECT_GE(Since(start), milliseconds(1000));
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
}

// The probe and the login are two exchanges with a deadline each: together
// they may take longer than one budget.
TEST_F(LoginDeadline, ProbeAndLoginHaveADeadlineEach) {
    SetTimeout("1000");
    manager.Script({fake::Late(fake::ManagerInfo(1, {6, 0, 0, 5}), milliseconds(700)),
                    fake::Late(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 1), milliseconds(700))});
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Login(manager.address()), 1);
    EXPECT_GE(Since(start), milliseconds(1400));
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
}

// Without a time-out the library waits as it always did.
class NoTimeout : public LoginDeadline, public ::testing::WithParamInterface<const char *> {};

TEST_P(NoTimeout, AReplySixSecondsLateIsStillRead) {
    if (GetParam() == nullptr) {
        DropTimeout();
    } else {
        SetTimeout(GetParam());
    }
    manager.Script({fake::Late(fake::ManagerInfo(1, {6, 0, 0, 5}), milliseconds(6000)),
                    fake::Reply(fake::LoginReply(ops::kManagerAddress, ops::kClientAddress, 1))});
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(Login(manager.address()), 1);
    EXPECT_GE(Since(start), milliseconds(6000));
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Settings, NoTimeout, ::testing::Values(nullptr, "", "0"),
                         [](const ::testing::TestParamInfo<const char *> &row) {
                             return std::string(row.param == nullptr ? "Unset" : row.param[0] == 0 ? "Empty" : "Zero");
                         });

}  // namespace

// The tool tries a login again while the manager answers it busy (29), with
// growing waits, within its time-out in all; any other refusal ends it at
// once. The manager here is the tests' scriptable stand-in.
#include "harness.h"

#include "common/status.h"
#include "support/fake_manager.h"

namespace {

using harness::Result;

constexpr char kKey[] = "0123456789abcdef23456789abcdef01456789abcdef0123";

// One library login: the probe's connection and the login's.
std::vector<fake::Step> Login(uint8_t status) {
    return {fake::Reply(frames::ManagerInfo(1, {6, 1, 0, 0})),
            fake::Reply(frames::LoginReply(status, frames::MANAGER_TO_CLIENT))};
}

class LoginRetry : public ::testing::Test {
protected:
    Result korvane(const std::vector<std::string> &args) {
        const std::string password = dir_.file("admin.pw");
        harness::write_file(password, "admin-pass-1\n");
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt", "--password-file", password,
                                         "--manager", manager_.addressText()};
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, {{"KORVANE_PASSWORD_KEY", kKey}, {"KORVANE_PASSWORD_KEY_FILE", std::nullopt}});
    }
    // The logins the stand-in was asked for, by their command byte.
    size_t Logins() const {
        size_t count = 0;
        for (const frames::Bytes &request : manager_.Requests())
            if (request.size() > FRAME_COMMAND && request[FRAME_COMMAND] == MSG_LOGIN) ++count;
        return count;
    }

    harness::TempDir dir_;
    fake::FakeManager manager_;
};

TEST_F(LoginRetry, ABusyLoginIsTriedAgainUntilItIsTaken) {
    for (int busy = 0; busy < 2; ++busy) manager_.Script(Login(MANAGER_STATUS_BUSY));
    manager_.Script(Login(1));
    manager_.Script({fake::Reply(frames::List(MSG_USER_LIST, 2, 1, frames::MANAGER_TO_CLIENT)),
                     fake::Reply(frames::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 1, frames::MANAGER_TO_CLIENT))});
    const Result r = korvane({"users", "list"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Logins(), 3u);
    EXPECT_EQ(r.err.find("busy"), std::string::npos) << r.err;
}

TEST_F(LoginRetry, AManagerStillBusyAtTheTimeOutIsReported) {
    for (int busy = 0; busy < 40; ++busy) manager_.Script(Login(MANAGER_STATUS_BUSY));
    const Result r = korvane({"--timeout", "1", "users", "list"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("MANAGER_STATUS_BUSY"), std::string::npos) << r.err;
    // Waits of 50 ms and more, growing, within one second: a few tries, not forty.
    EXPECT_GE(Logins(), 2u);
    EXPECT_LE(Logins(), 10u);
}

TEST_F(LoginRetry, OtherRefusalsAreNotTriedAgain) {
    manager_.Script(Login(MANAGER_STATUS_LOGIN_REFUSED));
    manager_.Script(Login(1));
    const Result r = korvane({"users", "list"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("MANAGER_STATUS_LOGIN_REFUSED"), std::string::npos) << r.err;
    EXPECT_EQ(Logins(), 1u);
}

}  // namespace

// The korvane tool and the korvane-manager program through the decoding
// proxy program (korvane-manager proxy --mirror-source): every command and a
// batch give what they give against a manager directly; the proxy's log
// holds a record per frame and its summary the operations; SIGTERM ends it
// with 0.
#include <nlohmann/json.hpp>

#include <signal.h>

#include "../cli/harness.h"

namespace {

using harness::EnvChanges;
using harness::Result;
using harness::describe;

class ProxyTool : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        direct_ = new harness::Manager({{"alpha", 1, 2}});
        behind_ = new harness::Manager({{"alpha", 1, 2}}, {}, direct_->key(), direct_->admin_password());
        dir_ = new harness::TempDir;
        proxyAddress_ = new test_net::Lease(test_net::TakeAddress());
        proxy_ =
            new harness::Child({KORVANE_MANAGER_BIN, "proxy", "--listen", proxyAddress_->text(), "--upstream",
                                behind_->address(), "--mirror-source", "--summary", "--log", dir_->file("proxy.jsonl")},
                               {});
        if (!proxy_->wait_for_output("proxy listening on")) throw std::runtime_error("the proxy did not start");
    }
    static void TearDownTestSuite() {
        if (proxy_ != nullptr) {
            proxy_->signal(SIGKILL);
            (void)proxy_->wait();
        }
        delete proxy_;
        delete proxyAddress_;
        delete dir_;
        delete behind_;
        delete direct_;
        proxy_ = nullptr;
        proxyAddress_ = nullptr;
        dir_ = nullptr;
        behind_ = direct_ = nullptr;
    }

    static Result korvane(const std::string &address, const std::vector<std::string> &args) {
        const EnvChanges env = {{"KORVANE_PASSWORD_KEY_FILE", direct_->key_file()}, {"KORVANE_MANAGER", address}};
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt", "--password-file",
                                         direct_->admin_password_file()};
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, env);
    }

    static harness::Manager *direct_;
    static harness::Manager *behind_;
    static harness::TempDir *dir_;
    static test_net::Lease *proxyAddress_;  // where the proxy listens
    static harness::Child *proxy_;
};

harness::Manager *ProxyTool::direct_ = nullptr;
harness::Manager *ProxyTool::behind_ = nullptr;
harness::TempDir *ProxyTool::dir_ = nullptr;
test_net::Lease *ProxyTool::proxyAddress_ = nullptr;
harness::Child *ProxyTool::proxy_ = nullptr;

TEST_F(ProxyTool, EveryCommandAndABatchGiveWhatTheyGiveDirectly) {
    const std::string pw = dir_->file("user.pw");
    harness::write_file(pw, "user-pass-1\n");
    const std::string batch = dir_->file("staff.batch");
    harness::write_file(batch, "users add 'carl' --new-password-file " + pw + "\n"
                               "rights set carl 0011223344556677:1\n"
                               "rights show carl\n"
                               "users delete carl\n"
                               "users delete carl\n");
    const std::vector<std::vector<std::string>> commands = {
        {"version"},
        {"users", "add", "ann", "--new-password-file", pw},
        {"users", "add", "ann", "--new-password-file", pw},
        {"users", "add", "b\xc3\xb6" "b", "--new-password-file", pw},
        {"users", "list"},
        {"--output", "json", "users", "list"},
        {"users", "rename", "b\xc3\xb6" "b", "bobby"},
        {"users", "passwd", "ann", "--new-password-file", pw},
        {"rights", "set", "ann", "0011223344556677:1", "8899aabbccddeeff:2"},
        {"rights", "show", "ann"},
        {"rights", "set", "nobody", "0011223344556677:1"},
        {"rights", "clear", "ann"},
        {"rights", "show", "ann"},
        {"servers", "list"},
        {"--keep-going", "batch", batch},
        {"users", "delete", "ann", "bobby"},
        {"users", "delete", "ann"},
    };
    for (const auto &command : commands) {
        const Result expected = korvane(direct_->address(), command);
        const Result got = korvane(proxyAddress_->text(), command);
        SCOPED_TRACE(command.back());
        EXPECT_EQ(got.exit_code, expected.exit_code) << describe(got) << describe(expected);
        EXPECT_EQ(got.out, expected.out);
        EXPECT_EQ(got.err, expected.err);
    }
    // Each frame has its record; the records are JSON, one a line.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream log(dir_->file("proxy.jsonl"));
    size_t requests = 0, replies = 0;
    for (std::string line; std::getline(log, line);) {
        const nlohmann::json record = nlohmann::json::parse(line);
        ASSERT_FALSE(record.contains("undecodable")) << line;
        requests += record["direction"] == "request" ? 1 : 0;
        replies += record["direction"] == "reply" ? 1 : 0;
    }
    EXPECT_GT(requests, commands.size() * 3);
    EXPECT_EQ(requests, replies);
    // The manager behind saw the tool's own address, as the direct one did.
    EXPECT_EQ(behind_->log_text().find("peer=" + proxyAddress_->text()), std::string::npos);

    proxy_->signal(SIGTERM);
    const Result ended = proxy_->wait();
    EXPECT_EQ(ended.exit_code, 0) << describe(ended);
    EXPECT_NE(ended.err.find("AddMatrixUser"), std::string::npos) << ended.err;
    EXPECT_NE(ended.err.find("p99 ms"), std::string::npos) << ended.err;
    EXPECT_NE(ended.err.find("proxy stopped"), std::string::npos) << ended.err;
    delete proxy_;
    proxy_ = nullptr;
}

}  // namespace

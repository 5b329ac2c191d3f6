// The tool in a pipeline whose reader goes away, against a real
// korvane-manager: before the tool's first write (`korvane export | true`),
// after its first line (`korvane apply | head -1`), and with standard error as
// the closed pipe. Each run stops as an interrupted one does, and every login
// it made has its log-out in the manager's log.
#include "harness.h"

#include <nlohmann/json.hpp>

namespace {

using harness::count;
using harness::describe;
using harness::Gone;
using harness::Result;

class PipeTest : public harness::ToolSuite<PipeTest> {
protected:
    static std::string settled_log() { return harness::settled_log(*manager_); }

    static std::vector<std::string> tool(const std::vector<std::string> &args) {
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt", "--password-file",
                                         manager_->admin_password_file()};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
    }

    // A state file of `users` users named PREFIX1..PREFIXn, each with the password in "pw".
    static std::string state_of(const std::string &prefix, int users) {
        std::string text;
        for (int i = 1; i <= users; ++i)
            text += "[users." + prefix + std::to_string(i) + "]\nrights = { \"0011223344556677\" = 1 }\n"
                    "password_file = \"pw\"\n";
        file("pw", "pipe-pass-12\n");
        return file(prefix + ".toml", text);
    }

    static std::string batch_of(const std::string &prefix, int users) {
        const std::string pw = file("pw", "pipe-pass-12\n");
        std::string text;
        for (int i = 1; i <= users; ++i)
            text += "users add " + prefix + std::to_string(i) + " --new-password-file " + pw + "\n";
        return file(prefix + ".batch", text);
    }

    static std::size_t users_named(const std::string &prefix) {
        const Result r = korvane({"--no-header", "users", "list"});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        return count("\n" + r.out, "\n" + prefix);
    }
};

struct Case {
    std::string name;
    std::vector<std::string> args; // with the file of `prefix` made by `make`
    Gone gone;                      // a stream whose reader is gone before the start
    std::string prefix;             // the users the run makes, "" when none
    bool batch = false;             // a batch file rather than a state file
};

// The reader is gone before the first write: the run stops at once after
// the call under way, logs out and exits 141; with standard output gone the
// summary is still on standard error, with standard error gone it goes nowhere.
TEST_F(PipeTest, AReaderGoneBeforeTheFirstWriteStopsTheRunAndItLogsOut) {
    const int users = 30;
    const std::vector<Case> cases = {
        {"export | true", {"export"}, Gone::output, ""},
        {"users list --output jsonl | true", {"--output", "jsonl", "users", "list"}, Gone::output, ""},
        {"diff | true", {"diff"}, Gone::output, "pd"},
        {"apply | true", {"apply"}, Gone::output, "pa"},
        {"batch | true", {"batch"}, Gone::output, "pb", true},
        {"apply --output jsonl | true", {"--output", "jsonl", "apply"}, Gone::output, "pj"},
        {"apply 2>closed", {"apply"}, Gone::error, "pe"},
        {"batch 2>closed", {"batch"}, Gone::error, "pf", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        if (!c.prefix.empty()) args.push_back(c.batch ? batch_of(c.prefix, users) : state_of(c.prefix, users));
        const std::size_t logins_before = count(settled_log(), "command=login ");
        harness::Child child(tool(args), env(), {}, c.gone);
        const Result r = child.wait();
        EXPECT_EQ(r.exit_code, 141) << describe(r);
        if (c.gone == Gone::output && (c.args.back() == "apply" || c.batch)) {
            EXPECT_NE(r.err.find("stopped by SIGPIPE"), std::string::npos) << describe(r);
        }
        const std::string log = settled_log();
        EXPECT_EQ(count(log, "command=login "), logins_before + 1) << log;
        EXPECT_EQ(count(log, "command=login "), count(log, "command=logout ")) << log;
        // The change under way finishes; nothing more starts.
        if (!c.prefix.empty()) {
            EXPECT_LE(users_named(c.prefix), 1u);
        }
    }
}

// The reader goes away after the first line (`| head -1`): whenever the run
// sees it, it logs out; a run that saw it says so and exits 141, one that
// had written everything before the reader went ends as it would have.
TEST_F(PipeTest, AReaderGoneAfterTheFirstLineLeavesNoSessionOpen) {
    const int users = 40;
    const std::vector<Case> cases = {
        {"apply | head -1", {"apply"}, Gone::none, "qa"},
        {"batch | head -1", {"batch"}, Gone::none, "qb", true},
        {"apply --output jsonl | head -1", {"--output", "jsonl", "apply"}, Gone::none, "qj"},
        {"users list --output jsonl | head -1", {"--output", "jsonl", "users", "list"}, Gone::none, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        if (!c.prefix.empty()) args.push_back(c.batch ? batch_of(c.prefix, users) : state_of(c.prefix, users));
        const std::size_t logins_before = count(settled_log(), "command=login ");
        harness::Child child(tool(args), env());
        ASSERT_TRUE(child.wait_for_output("\n"));
        child.close_output();
        const Result r = child.wait();
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 141) << describe(r);
        const std::string log = settled_log();
        EXPECT_EQ(count(log, "command=login "), logins_before + 1) << log;
        EXPECT_EQ(count(log, "command=login "), count(log, "command=logout ")) << log;
        if (r.exit_code == 141 && !c.prefix.empty()) {
            EXPECT_NE(r.err.find("stopped by SIGPIPE"), std::string::npos) << describe(r);
            EXPECT_LT(users_named(c.prefix), static_cast<std::size_t>(users));
        }
    }
}

// Under --managers the parent's reader gone stops the run before the next
// site starts; a site under way is told to stop, and logs out.
TEST_F(PipeTest, AReaderGoneStopsARunOnManySites) {
    const std::string inventory = file("sites.toml", "[one]\nmanager = \"" + manager_->address() +
                                                         "\"\n[two]\nmanager = \"" + manager_->address() + "\"\n");
    const std::string state = state_of("pm", 3);
    for (const Gone gone : {Gone::output, Gone::error}) {
        SCOPED_TRACE(gone == Gone::output ? "stdout" : "stderr");
        harness::Child child(tool({"apply", state, "--managers", inventory, "--parallel", "1"}), env(), {}, gone);
        const Result r = child.wait();
        EXPECT_EQ(r.exit_code, 141) << describe(r);
        const std::string log = settled_log();
        EXPECT_EQ(count(log, "command=login "), count(log, "command=logout ")) << log;
        EXPECT_LT(users_named("pm"), 3u);
    }
}

} // namespace

// Secret files of the korvane tool that could make it wait: a FIFO without a
// writer ends at the tool's deadline with a message, a pipe with a writer
// gives its line, a file past 4096 bytes is refused, and a key file that
// others can read draws a warning however it is named.
#include "harness.h"

#include <sys/stat.h>

#include <thread>

namespace {

using harness::EnvChanges;
using harness::Result;
using harness::count;
using harness::describe;



// Writes `content` into the FIFO at `path` once a reader has opened it; gives
// up after a bounded time when none comes.
std::thread write_when_read(const std::string &path, const std::string &content) {
    return std::thread([path, content] {
        const auto deadline = harness::Clock::now() + std::chrono::seconds(20);
        int fd = -1;
        while (fd < 0 && harness::Clock::now() < deadline) {
            fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO while no reader
            if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0) return;
        const int flags = ::fcntl(fd, F_GETFL);
        ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        [[maybe_unused]] const ssize_t wrote = ::write(fd, content.data(), content.size());
        ::close(fd);
    });
}

class SecretFilesTest : public harness::ToolSuite<SecretFilesTest> {
protected:
    static Result korvane(const std::vector<std::string> &args, const EnvChanges &changes = {}) {
        // Without --password-file: each test names its own.
        EnvChanges env = ToolSuite::env();
        for (const auto &[name, value] : changes) env[name] = value;
        std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt"};
        argv.insert(argv.end(), args.begin(), args.end());
        return harness::run(argv, env);
    }

    static std::string fifo(const std::string &name) {
        const std::string path = dir_->file(name);
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
        return path;
    }
};


// The call ends (bounded by the harness's wait) with the deadline's message.
TEST_F(SecretFilesTest, AFifoWithoutAWriterEndsAtTheDeadline) {
    const std::string path = fifo("silent");
    const std::string admin = manager_->admin_password_file();
    struct Case {
        std::vector<std::string> args;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {{"--timeout", "1", "--password-file", path, "users", "list"},
         "no line of the administrator password came from " + path + " within 1 s"},
        {{"--timeout", "1", "--password-file", admin, "users", "add", "fifo", "--new-password-file", path},
         " came from " + path + " within 1 s"},
        {{"--timeout", "1", "--password-file", admin, "users", "add", "--from", path},
         path + " is a FIFO, not a regular file of mode 0600"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err_has);
        const Result r = korvane(c.args);
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
    }
}

// A FIFO that a program writes into, as `--password-file <(pass show admin)`.
TEST_F(SecretFilesTest, APipeWithAWriterGivesItsLine) {
    const std::string path = fifo("admin");
    std::thread writer = write_when_read(path, manager_->admin_password() + "\nnot read\n");
    const Result r = korvane({"--password-file", path, "users", "list"});
    writer.join();
    EXPECT_EQ(r.exit_code, 0) << describe(r);
}

TEST_F(SecretFilesTest, ASecretFilePast4096BytesIsRefused) {
    const std::string big = dir_->file("big.pw");
    harness::write_file(big, std::string(5000, 'a') + "\n");
    const Result regular = korvane({"--password-file", big, "users", "list"});
    EXPECT_EQ(regular.exit_code, 2) << describe(regular);
    EXPECT_NE(regular.err.find(big + " is longer than 4096 bytes"), std::string::npos) << describe(regular);
    const std::string path = fifo("endless");
    std::thread writer = write_when_read(path, std::string(5000, 'b'));
    const Result piped = korvane({"--password-file", path, "users", "list"});
    writer.join();
    EXPECT_EQ(piped.exit_code, 2) << describe(piped);
    EXPECT_NE(piped.err.find("holds more than 4096 bytes before its first line end"), std::string::npos)
        << describe(piped);
}

// KORVANE_PASSWORD_KEY_FILE and a profile's key-file draw the same warning.
TEST_F(SecretFilesTest, AKeyFileOthersCanReadDrawsAWarningWhicheverWayItIsNamed) {
    const std::string key = dir_->file("shared.key");
    harness::write_file(key, manager_->key() + "\n");
    const std::string profile = dir_->file("p.conf");
    harness::write_file(profile, "key-file = \"" + key + "\"\n");
    const std::string warning = key + " can be read by other users";
    struct Case {
        std::vector<std::string> args;
        EnvChanges env;
        mode_t mode;
        std::size_t warnings;
    };
    const std::vector<Case> cases = {
        {{"key", "check"}, {{"KORVANE_PASSWORD_KEY_FILE", key}}, 0644, 1},
        {{"key", "check"}, {{"KORVANE_PASSWORD_KEY_FILE", key}}, 0600, 0},
        {{"--config", profile, "key", "check"}, {{"KORVANE_PASSWORD_KEY_FILE", std::nullopt}}, 0644, 1},
        {{"--config", profile, "key", "check"}, {{"KORVANE_PASSWORD_KEY_FILE", std::nullopt}}, 0600, 0},
        {{"--password-file", manager_->admin_password_file(), "users", "list"},
         {{"KORVANE_PASSWORD_KEY_FILE", key}},
         0640,
         1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front() + " " + std::to_string(c.mode));
        ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
        const Result r = korvane(c.args, c.env);
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(count(r.err, warning), c.warnings) << describe(r);
    }
}

}  // namespace

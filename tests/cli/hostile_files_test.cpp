// Files given to the korvane tool that must neither hold it nor be trusted:
// a FIFO without a writer or reader, a directory, a device, a file past its
// limit, a symbolic link where the tool writes, and a password file of
// another user. Each is refused at once, naming the file and its kind, and
// nothing is written through a link.
#include "harness.h"
#include "state_support.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using harness::describe;
using harness::Result;
using state_support::korvane_at;
using state_support::read_file;
using state_support::users_of;

struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string says;  // the message names the file and its kind
};

class HostileFilesTest : public harness::ToolSuite<HostileFilesTest> {
protected:
    static std::string fifo(const std::string &name) {
        const std::string path = dir_->file(name);
        ::unlink(path.c_str());
        if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
        return path;
    }

    static std::string folder(const std::string &name) {
        const std::string path = dir_->file(name);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throw std::runtime_error("mkdir " + path);
        return path;
    }

    // A sparse file of `size` bytes: past a limit without filling the disk.
    static std::string sparse(const std::string &name, off_t size) {
        const std::string path = file(name, "");
        if (::truncate(path.c_str(), size) != 0) throw std::runtime_error("truncate " + path);
        return path;
    }

    // Each run refused (exit 2) at once, naming the file and its kind. The
    // harness kills a run after 60 s: a hang fails here, not forever.
    static void expect_refused(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            std::vector<std::string> argv = {KORVANE_CLI_BIN, "--no-prompt"};
            if (c.args.front() != "--password-file")
                argv.insert(argv.end(), {"--password-file", manager_->admin_password_file()});
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            const Result r = harness::run(argv, env());
            EXPECT_EQ(r.exit_code, 2) << describe(r);
            EXPECT_NE(r.err.find(c.says), std::string::npos) << describe(r);
        }
    }

    static std::string link_to(const std::string &name, const std::string &target) {
        const std::string path = dir_->file(name);
        ::unlink(path.c_str());
        if (::symlink(target.c_str(), path.c_str()) != 0) throw std::runtime_error("symlink " + path);
        return path;
    }
};

// State files, saved plans, inventories, batches and lists of users are
// read whole: each must be a regular file of at most 16 MiB.
TEST_F(HostileFilesTest, FilesReadWholeMustBeRegularAndAtMost16MiB) {
    const std::string silent = fifo("silent.toml");
    const std::string dir = folder("a-folder.toml");
    const std::string big = sparse("big.toml", 16 * 1024 * 1024 + 1);
    const std::string state = file("state.toml", "[users]\n");
    const std::vector<Case> cases = {
        {"state FIFO", {"apply", silent, "--yes"}, silent + " is a FIFO"},
        {"state folder", {"diff", dir}, dir + " is a directory"},
        {"state device", {"diff", "/dev/zero", "--format", "toml"}, "/dev/zero is a device"},
        {"state too large", {"diff", big}, big + " is longer than 16 MiB"},
        {"inventory FIFO", {"diff", state, "--managers", silent}, silent + " is a FIFO"},
        {"inventory device", {"diff", state, "--managers", "/dev/zero"}, "/dev/zero is a device"},
        {"batch FIFO", {"batch", silent}, silent + " is a FIFO"},
        {"users from a FIFO", {"users", "add", "--from", silent}, silent + " is a FIFO"},
        {"profile FIFO", {"--config", silent, "users", "list"}, silent + " is a FIFO"},
    };
    expect_refused(cases);
}

// Secret files may be pipes (read within the deadline) but nothing else.
TEST_F(HostileFilesTest, SecretFilesMustBeRegularFilesOrPipes) {
    const std::string dir = folder("a-folder.pw");
    const std::string big = sparse("big.pw", 1 << 20);
    const std::vector<Case> cases = {
        {"device", {"--password-file", "/dev/zero", "users", "list"}, "/dev/zero is a device"},
        {"folder", {"--password-file", dir, "users", "list"}, dir + " is a directory"},
        {"sparse", {"--password-file", big, "users", "list"}, big + " is longer than 4096 bytes"},
        {"new password device", {"users", "add", "dora", "--new-password-file", "/dev/zero"}, "/dev/zero is a device"},
    };
    expect_refused(cases);
    EXPECT_TRUE(users_of(*manager_).empty());
}

// A state file's password_file must be a regular file of this user's.
TEST_F(HostileFilesTest, AStatesPasswordFileMustBeRegularAndTheUsersOwn) {
    const std::string silent = fifo("silent.pw");
    const std::string big = file("big-user.pw", std::string(5000, 'p') + "\n");
    const std::string theirs = file("theirs.pw", "their-pass-1\n");
    std::vector<Case> cases = {
        {"FIFO", {}, silent + " is a FIFO, not a regular file"},
        {"device", {}, "/dev/null is a device, not a regular file"},
        {"too large", {}, big + " is longer than 4096 bytes"},
    };
    if (::geteuid() == 0) {
        // nobody's file: whoever owns it would choose the user's password.
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        cases.push_back({"owned by nobody", {}, theirs + " is owned by "});
        cases.push_back({"owned by nobody", {}, "(uid 65534), another user than the one running the tool"});
    }
    const std::vector<std::string> paths = {silent, "/dev/null", big, theirs, theirs};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string state = file("owned" + std::to_string(i) + ".toml",
                                       "[users.olga]\nrights = {}\npassword_file = \"" + paths[i] + "\"\n");
        cases[i].args = {"apply", state, "--yes"};
    }
    expect_refused(cases);
    EXPECT_TRUE(users_of(*manager_).empty());
    if (::geteuid() != 0) GTEST_SKIP() << "the case of another user's file needs root to chown it";
}

// --generate-passwords appends to a regular file only, never through a link
// and never waiting for a FIFO's reader.
TEST_F(HostileFilesTest, GeneratedPasswordsGoIntoARegularFileOnly) {
    const std::string state = file("gen.toml", "[users.gert]\nrights = {}\n");
    const std::string target = file("elsewhere.tsv", "kept\n");
    const std::string link = link_to("generated.tsv", target);
    const std::string silent = fifo("generated.fifo");
    const std::string dir = folder("generated.folder");
    const std::vector<Case> cases = {
        {"symbolic link", {"apply", state, "--yes", "--generate-passwords", link}, link + " is a symbolic link"},
        {"FIFO", {"apply", state, "--yes", "--generate-passwords", silent}, silent + " is a FIFO"},
        {"device", {"apply", state, "--yes", "--generate-passwords", "/dev/null"}, "/dev/null is a device"},
        {"folder", {"apply", state, "--yes", "--generate-passwords", dir}, "cannot write the generated passwords"},
    };
    expect_refused(cases);
    EXPECT_EQ(read_file(target), "kept\n");
    EXPECT_TRUE(users_of(*manager_).empty());
}

// export --out replaces a link or a FIFO at its path by a new regular file,
// and writes nothing through it.
TEST_F(HostileFilesTest, ExportReplacesALinkOrFifoAndWritesNothingThroughIt) {
    const std::string target = file("victim.toml", "victim\n");
    const std::string link = link_to("export.toml", target);
    const std::string silent = fifo("export-fifo.toml");
    const std::string stale = link_to("export-fifo.toml.part", target);
    for (const std::string &out : {link, silent}) {
        SCOPED_TRACE(out);
        const Result r = korvane_at(*manager_, {"export", "--out", out});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        struct stat info {};
        ASSERT_EQ(::lstat(out.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_NE(read_file(out).find("[users]"), std::string::npos) << read_file(out);
    }
    EXPECT_EQ(read_file(target), "victim\n");
    struct stat info {};
    EXPECT_NE(::lstat(stale.c_str(), &info), 0);  // the stale link beside it is gone, not written through
}

}  // namespace

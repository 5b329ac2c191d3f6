// korvane.exe under Wine against a Linux korvane-manager of its own
// (tests/windows/CMakeLists.txt): the tool's table of commands and of bad
// input shared with the Linux tests, a batch of 60 lines in one session, a
// profile from %APPDATA% with its ACL warning, names outside ASCII in the
// argument list and in files, a UTF-16 file refused, an unpaired surrogate
// refused, a path past 260 characters, many managers through CreateProcessW,
// and the console (a prompt without echo, Ctrl-C in a batch) through the
// tool's test hooks; the help and messages in Windows' terms, and paths
// with backslashes, drives and shares.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/tool_cases.h"
#include "tool_process.h"

namespace {

using tool_process::count;
using tool_process::describe;
using tool_process::EnvChanges;
using tool_process::Result;
using tool_process::widen;

std::string setting(const char *name) {
    const char *value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// The first line of the file that the setting name names: an address the
// fixture wrote (tests/windows/manager.sh); empty when there is none.
std::string address_in(const char *name) {
    const std::string path = setting(name);
    if (path.empty()) return {};
    const std::string text = tool_process::read_file(path);
    return text.substr(0, text.find_first_of("\r\n"));
}

// A manager of the fixture: its address and the Windows path of its log.
struct Site {
    std::string address;
    std::string log;
};
Site plain_site() {
    return {address_in("KORVANE_TEST_MANAGER_FILE"), setting("KORVANE_TEST_MANAGER_LOG")};
}
Site delayed_site() {
    return {address_in("KORVANE_TEST_DELAYED_MANAGER_FILE"), setting("KORVANE_TEST_DELAYED_MANAGER_LOG")};
}
// Where nothing listens: an address of the plain manager's block.
std::string silent_address() {
    return address_in("KORVANE_TEST_UNUSED_FILE");
}

class ToolTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new tool_process::TempDir;
        tool_process::write_file(dir_->file("key"), setting("KORVANE_PASSWORD_KEY") + "\n");
        tool_process::write_file(dir_->file("admin.pw"), setting("KORVANE_TEST_ADMIN_PASSWORD") + "\n");
        tool_process::write_file(dir_->file("case.pw"), "case-pass-1\n");
        tool_process::write_file(dir_->file("short.pw"), "abc\n");
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_FALSE(plain_site().address.empty()) << "KORVANE_TEST_MANAGER_FILE names no address";
        ASSERT_EQ(setting("KORVANE_PASSWORD_KEY").size(), 48u) << "KORVANE_PASSWORD_KEY is not set";
    }

    // The key in a file and the site's address, as the Linux tests give them.
    static EnvChanges env(const Site &site = plain_site()) {
        return {{"KORVANE_PASSWORD_KEY_FILE", dir_->file("key")}, {"KORVANE_MANAGER", site.address}};
    }
    static std::vector<std::wstring> words(const std::vector<std::string> &args) {
        std::vector<std::wstring> wide;
        for (const std::string &arg : args) wide.push_back(widen(tool_cases::fill(arg, placeholders())));
        return wide;
    }
    static std::map<std::string, std::string> placeholders() {
        return {{"pw", dir_->file("case.pw")},
                {"short_pw", dir_->file("short.pw")},
                {"missing", dir_->file("missing\\nothing")},
                {"silent", silent_address()}};
    }
    // korvane.exe --no-prompt --password-file ADMIN args..., with env() and changes.
    static Result korvane(const std::vector<std::string> &args, const EnvChanges &changes = {},
                          const std::string &input = {}, const Site &site = plain_site()) {
        EnvChanges environment = env(site);
        for (const auto &[name, value] : changes)
            environment[name] = value ? std::optional(tool_cases::fill(*value, placeholders())) : value;
        std::vector<std::string> argv = {"--no-prompt", "--password-file", dir_->file("admin.pw")};
        argv.insert(argv.end(), args.begin(), args.end());
        return tool_process::run(words(argv), environment, input);
    }
    static std::string file(const std::string &name, const std::string &content, bool shared = false) {
        tool_process::write_file(dir_->file(name), content, shared);
        return dir_->file(name);
    }

    static inline tool_process::TempDir *dir_ = nullptr;
};

std::string line_of(const std::vector<std::string> &args) {
    std::string line;
    for (const std::string &arg : args) line += arg + " ";
    return line;
}

TEST_F(ToolTest, TheCommandTableGivesTheLinuxToolsOutcomes) {
    for (const tool_cases::Step &step : tool_cases::account_steps()) {
        SCOPED_TRACE(line_of(step.args));
        const Result r = korvane(step.args, {}, step.input);
        ASSERT_EQ(r.exit_code, step.exit_code) << describe(r);
        EXPECT_NE(r.out.find(step.out_has), std::string::npos) << describe(r);
        if (step.exit_code != 0) {
            EXPECT_NE(r.err.find("korvane: error:"), std::string::npos) << describe(r);
        }
        // Lines end in "\n" alone, as on Linux.
        EXPECT_EQ(r.out.find('\r'), std::string::npos) << describe(r);
    }
}

TEST_F(ToolTest, BadInputGivesTheLinuxToolsMessagesAndExitCodes) {
    for (const tool_cases::BadInput &c : tool_cases::bad_inputs()) {
        SCOPED_TRACE(line_of(c.args));
        const Result r = korvane(c.args, c.env);
        EXPECT_EQ(r.exit_code, c.exit_code) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("korvane: error:"), std::string::npos) << describe(r);
        EXPECT_EQ(r.out, "") << describe(r);
    }
}

// A UTF-16 unit from U+D800 to U+DFFF without its pair reaches the tool as
// the bytes Linux hands over for it: a name holding one is refused as there,
// in both output forms, before anything is sent.
TEST_F(ToolTest, AnArgumentWithAnUnpairedSurrogateIsRefused) {
    struct Case {
        std::vector<std::wstring> args;
        std::string err_has;
    };
    const std::vector<Case> cases = {
        {{L"users", L"delete", std::wstring(L"ab") + wchar_t(0xD800) + L"c"}, "UTF-8 encodes a surrogate at byte 2"},
        {{L"users", L"rename", L"ok", std::wstring(L"ab") + wchar_t(0xDC01)}, "UTF-8 encodes a surrogate at byte 2"},
        {{L"--json", L"users", L"add", std::wstring(1, wchar_t(0xDBFF)), L"--password-stdin"},
         "UTF-8 encodes a surrogate at byte 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err_has);
        const Result r = tool_process::run(c.args, env());
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("what to do: give the name as UTF-8 text"), std::string::npos) << describe(r);
        if (c.args.front() == L"--json") {
            EXPECT_NE(r.out.find("\"exit_code\": 2"), std::string::npos) << describe(r);
        }
    }
}

// "Zoë" and "日本" as arguments and as lines of a batch file, saved as UTF-8
// with and without a byte-order mark; the list shows them in both forms.
TEST_F(ToolTest, NamesOutsideAsciiInArgumentsAndFiles) {
    // A password file as Notepad saves it: UTF-8 with a byte-order mark.
    const std::string marked = file("marked.pw", "\xEF\xBB\xBFzoe-pass-1\r\n");
    const Result zoe = korvane({"users", "add", "Zoë", "--new-password-file", marked});
    ASSERT_EQ(zoe.exit_code, 0) << describe(zoe);
    EXPECT_EQ(zoe.out, "added user Zoë\n");
    const std::string pw = dir_->file("case.pw");
    const std::string batch = file("names.batch", "\xEF\xBB\xBFusers add 日本 --new-password-file '" + pw + "'\n");
    const Result added = korvane({"batch", batch});
    ASSERT_EQ(added.exit_code, 0) << describe(added);
    EXPECT_EQ(added.out, "added user 日本\n");
    const Result text = korvane({"--no-header", "users", "list"});
    EXPECT_NE(text.out.find("Zoë\n"), std::string::npos) << describe(text);
    EXPECT_NE(text.out.find("日本\n"), std::string::npos) << describe(text);
    const Result json = korvane({"--json", "users", "list"});
    EXPECT_NE(json.out.find("\"name\": \"Zoë\""), std::string::npos) << describe(json);
    EXPECT_NE(json.out.find("\"name\": \"日本\""), std::string::npos) << describe(json);
    const Result deleted = korvane({"batch", file("delete.batch", "users delete Zoë\nusers delete '日本'\n")});
    EXPECT_EQ(deleted.exit_code, 0) << describe(deleted);
    EXPECT_EQ(deleted.out, "deleted user Zoë\ndeleted user 日本\n");
}

// A file in UTF-16 without a byte-order mark is refused with a message that
// names the encoding, before any login.
TEST_F(ToolTest, AUtf16FileWithoutAByteOrderMarkIsRefused) {
    auto utf16 = [](const std::string &ascii) {
        std::string bytes;
        for (char c : ascii) bytes += std::string(1, c) + '\0';
        return bytes;
    };
    const std::string batch = file("utf16.batch", utf16("users list\n"));
    const std::string pw = file("utf16.pw", utf16("case-pass-1\n"));
    const std::vector<std::vector<std::string>> cases = {
        {"batch", batch},
        {"users", "add", "ulla", "--new-password-file", pw},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(line_of(args));
        const Result r = korvane(args);
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find("UTF-16 little-endian, without a byte-order mark"), std::string::npos) << describe(r);
        EXPECT_NE(r.err.find("save the file as UTF-8"), std::string::npos) << describe(r);
    }
}

// 60 lines in one session: one login and one logout at the manager.
TEST_F(ToolTest, ABatchOfSixtyLinesRunsInOneSession) {
    std::string lines;
    for (int i = 0; i < 30; ++i) lines += "users add b" + std::to_string(i) + " --new-password-file '{pw}'\n";
    for (int i = 0; i < 30; ++i) lines += "users delete b" + std::to_string(i) + "\n";
    const std::string before = tool_process::read_file(plain_site().log);
    const Result r = korvane({"batch", file("sixty.batch", tool_cases::fill(lines, placeholders()))});
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(count(r.out, "added user b"), 30u) << describe(r);
    EXPECT_EQ(count(r.out, "deleted user b"), 30u) << describe(r);
    EXPECT_NE(r.err.find("korvane: 60 ran, 60 succeeded, 0 failed"), std::string::npos) << describe(r);
    // The manager logs a request once it has answered it: the logout may come late.
    std::string after;
    for (int look = 0; look < 100; ++look) {
        after = tool_process::read_file(plain_site().log).substr(before.size());
        if (count(after, "command=logout ") > 0) break;
        ::Sleep(50);
    }
    EXPECT_EQ(count(after, "command=login status=1 "), 1u) << after;
    EXPECT_EQ(count(after, "command=add status=1 "), 30u) << after;
    EXPECT_EQ(count(after, "command=logout status=1 "), 1u) << after;
}

// A profile from %APPDATA%\korvane\NAME.conf, its password file taken from
// the profile's folder; one that others may read is warned of, with the
// icacls command that leaves it to its owner.
TEST_F(ToolTest, AProfileFromAppData) {
    const std::string appdata = dir_->file("appdata");
    tool_process::make_folder(appdata);
    tool_process::make_folder(appdata + "\\korvane");
    tool_process::write_file(appdata + "\\korvane\\admin.pw", setting("KORVANE_TEST_ADMIN_PASSWORD") + "\n");
    const std::string body = "manager = \"" + plain_site().address + "\"\npassword-file = \"admin.pw\"\n" +
                             "key-file = '" + dir_->file("key") + "'\n";
    tool_process::write_file(appdata + "\\korvane\\site.conf", body);
    tool_process::write_file(appdata + "\\korvane\\default.conf", body, true);
    struct Case {
        std::vector<std::wstring> args;
        bool warned;
    };
    const std::vector<Case> cases = {{{L"--profile", L"site", L"servers", L"list"}, false},
                                     {{L"servers", L"list"}, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.warned ? "default.conf, which others may read" : "site.conf");
        const Result r = tool_process::run(c.args, {{"APPDATA", appdata}, {"KORVANE_MANAGER", std::nullopt}});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(r.out, "NAME   VALUE1  VALUE2\nnorth  7       8\n") << describe(r);
        const std::string advice = "icacls \"" + appdata + "\\korvane\\default.conf\" /inheritance:r /grant:r \"";
        const std::size_t at = r.err.find(advice);
        EXPECT_EQ(at != std::string::npos, c.warned) << describe(r);
        if (at != std::string::npos) {
            // The account the tool runs as, DOMAIN\NAME, granted reading; never a variable.
            const std::string rest = r.err.substr(at + advice.size());
            const std::string account = rest.substr(0, rest.find(":R\""));
            EXPECT_NE(rest.find(":R\""), std::string::npos) << describe(r);
            EXPECT_NE(account.find('\\'), std::string::npos) << account;
            EXPECT_EQ(account.find_first_of("%\n"), std::string::npos) << account;
        }
    }
    const Result unset = tool_process::run({L"--profile", L"site", L"servers", L"list"},
                                           {{"APPDATA", std::nullopt}, {"KORVANE_MANAGER", std::nullopt}});
    EXPECT_EQ(unset.exit_code, 4) << describe(unset);
    EXPECT_NE(unset.err.find("APPDATA"), std::string::npos) << describe(unset);
}

// A folder whose path is longer than 260 characters: a batch, its password
// file and an export in it work.
TEST_F(ToolTest, APathLongerThanMaxPathWorks) {
    std::string folder = dir_->path();
    for (int level = 0; level < 6; ++level) {
        folder += "\\" + std::string(48, static_cast<char>('a' + level));
        tool_process::make_folder(folder);
    }
    ASSERT_GT(folder.size() + 12, 260u);
    tool_process::write_file(folder + "\\long.pw", "long-pass-1\n");
    tool_process::write_file(folder + "\\long.batch", "users add longpath --new-password-file '" + folder +
                                                          "\\long.pw'\nusers list\n");
    const Result r = korvane({"batch", folder + "\\long.batch"});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_NE(r.out.find("added user longpath\n"), std::string::npos) << describe(r);
    const Result exported = korvane({"export", "--out", folder + "\\exported.toml"});
    EXPECT_EQ(exported.exit_code, 0) << describe(exported);
    EXPECT_NE(tool_process::read_file(folder + "\\exported.toml").find("[users.longpath]"), std::string::npos);
    EXPECT_EQ(korvane({"users", "delete", "longpath"}).exit_code, 0);
}

// --managers runs each site in a child korvane.exe (CreateProcessW): the
// site that answers exports, the one where nothing listens fails, and the
// exit code is that of the first site that failed.
TEST_F(ToolTest, ManyManagersRunInChildProcesses) {
    const std::string silent = silent_address();
    ASSERT_FALSE(silent.empty()) << "KORVANE_TEST_UNUSED_FILE names no address";
    const std::string sites = file(
        "sites.toml", "[north]\nmanager = \"" + plain_site().address + "\"\n[south]\nmanager = \"" + silent + "\"\n");
    const std::string out = dir_->file("exported");
    tool_process::make_folder(out);
    const Result r = korvane({"export", "--managers", sites, "--out", out});
    EXPECT_EQ(r.exit_code, 3) << describe(r);
    // The site's file in the folder, written with Windows' separator.
    EXPECT_NE(r.out.find(" users to " + out + "\\north.toml\n"), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("== north (" + plain_site().address + "): ok ==\n"), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("== south (" + silent + "): no reply =="), std::string::npos) << describe(r);
    EXPECT_NE(r.out.find("connection refused: nothing listens on " + silent + " port 9734"), std::string::npos)
        << describe(r);
    // The manager column is as wide as its longest address.
    const std::string north = plain_site().address, gap(std::max(north.size(), silent.size()) + 2, ' ');
    EXPECT_NE(
        r.out.find("SITE   MANAGER" + gap.substr(7) + "OUTCOME   EXIT\nnorth  " + north + gap.substr(north.size()) +
                   "ok        0\nsouth  " + silent + gap.substr(silent.size()) + "no reply  3\n"),
        std::string::npos)
        << describe(r);
    // The child's export is the one a run of its own prints.
    const Result direct = korvane({"export"});
    ASSERT_EQ(direct.exit_code, 0) << describe(direct);
    EXPECT_EQ(tool_process::read_file(out + "\\north.toml"), direct.out);
}

// The console through the tool's test hook: the prompts are written with
// the echo off and the echo is back on after each; nothing typed shows.
TEST_F(ToolTest, PromptsAtTheConsoleWithoutEcho) {
    const std::string console = dir_->file("console");
    tool_process::make_folder(console);
    const std::string admin = setting("KORVANE_TEST_ADMIN_PASSWORD");
    tool_process::write_file(console + "\\input", admin + "\r\nhank-pass-12\r\nhank-pass-12\r\n");
    const Result r = tool_process::run({L"users", L"add", L"hank"}, {{"KORVANE_PASSWORD_KEY_FILE", dir_->file("key")},
                                                                       {"KORVANE_MANAGER", plain_site().address},
                                                                       {"KORVANE_TEST_CONSOLE", console}});
    EXPECT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "added user hank\n") << describe(r);
    EXPECT_EQ(tool_process::read_file(console + "\\log"),
              "echo off\nAdministrator password for the manager at " + plain_site().address + ": echo on\n\r\n"
              "echo off\nNew password for hank: echo on\n\r\n"
              "echo off\nRepeat the password: echo on\n\r\n");
    EXPECT_EQ(r.out.find("hank-pass-12"), std::string::npos);
    EXPECT_EQ(r.err.find("hank-pass-12"), std::string::npos);
    EXPECT_EQ(r.err.find(admin), std::string::npos);
    EXPECT_EQ(korvane({"users", "delete", "hank"}).exit_code, 0);
}

// Ctrl-C (through the tool's test hook) while a batch's add waits for its
// delayed reply: the batch stops after that call, says what was not run and
// logs out; exit 130, as SIGINT on Linux, and says so in Windows' words.
TEST_F(ToolTest, CtrlCEndsABatchWithItsSummaryAndALogout) {
    const Site site = delayed_site();
    ASSERT_FALSE(site.address.empty()) << "KORVANE_TEST_DELAYED_MANAGER_FILE names no address";
    const std::wstring name = L"korvane-tool-test-ctrl-c-" + std::to_wstring(::GetCurrentProcessId());
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, name.c_str());
    ASSERT_NE(event, nullptr);
    std::string lines;
    for (const char *user : {"c1", "c2", "c3"})
        lines += std::string("users add ") + user + " --new-password-file '" + dir_->file("case.pw") + "'\n";
    const std::string batch = file("ctrl-c.batch", lines);
    EnvChanges changes = env(site);
    changes["KORVANE_TEST_CTRL_EVENT"] = tool_process::narrow(name);
    tool_process::Child child(words({"--no-prompt", "--password-file", dir_->file("admin.pw"), "batch", batch}),
                              changes, "");
    ASSERT_TRUE(child.wait_for_output("added user c1\n"));
    ::SetEvent(event);
    const Result r = child.wait();
    ::CloseHandle(event);
    EXPECT_EQ(r.exit_code, 130) << describe(r);
    EXPECT_NE(r.err.find("korvane: interrupted (Ctrl-C or Ctrl-Break): finishing the call under way"),
              std::string::npos)
        << describe(r);
    EXPECT_NE(r.err.find("stopped by Ctrl-C or Ctrl-Break"), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("SIG"), std::string::npos) << describe(r);
    EXPECT_NE(r.err.find(" not run"), std::string::npos) << describe(r);
    EXPECT_EQ(r.out.find("added user c3"), std::string::npos) << describe(r);
    std::string log;
    for (int look = 0; look < 100; ++look) {
        log = tool_process::read_file(site.log);
        if (count(log, "command=logout ") > 0) break;
        ::Sleep(50);
    }
    EXPECT_EQ(count(log, "command=login status=1 "), 1u) << log;
    EXPECT_EQ(count(log, "command=logout status=1 "), 1u) << log;
    EXPECT_EQ(count(log, "command=add "), r.out.find("added user c2") == std::string::npos ? 1u : 2u) << log;
}

// The help of the tool and of the commands that make or read files of
// secrets speaks of Windows' settings, ACLs and Ctrl-C: no signal, no file
// mode, no Linux path.
TEST_F(ToolTest, HelpSpeaksOfWindows) {
    const std::vector<std::vector<std::wstring>> helps = {
        {L"--help"},        {L"help", L"users", L"add"}, {L"help", L"key", L"new"}, {L"help", L"apply"},
        {L"help", L"diff"}, {L"help", L"export"},        {L"help", L"batch"}};
    for (const auto &args : helps) {
        SCOPED_TRACE(tool_process::narrow(args.back()));
        const Result r = tool_process::run(args, {});
        ASSERT_EQ(r.exit_code, 0) << describe(r);
        for (const char *linux_word : {"SIGINT", "SIGTERM", "SIGPIPE", "signal", "chmod", "mode 0", "$KORVANE",
                                       "XDG_CONFIG_HOME", "~/.config", "/dev/tty"})
            EXPECT_EQ(r.out.find(linux_word), std::string::npos) << linux_word << "\n" << describe(r);
    }
    const Result top = tool_process::run({L"--help"}, {});
    for (const char *windows_words : {"%APPDATA%\\korvane\\NAME.conf", "Ctrl-C or Ctrl-Break", "%KORVANE_MANAGER%",
                                      "%KORVANE_PROFILE%", "the console"})
        EXPECT_NE(top.out.find(windows_words), std::string::npos) << windows_words << "\n" << describe(top);
    const Result key = tool_process::run({L"help", L"key", L"new"}, {});
    EXPECT_NE(key.out.find("a new file that only its owner may use"), std::string::npos) << describe(key);
}

// An inventory and the state files it names, each path taken from the
// folder of the file that names it, with '\' or '/' between its parts,
// whatever the current folder; a state file's password file too.
TEST_F(ToolTest, PathsAreTakenFromTheFolderOfTheFileThatNamesThem) {
    const std::string inv = dir_->file("inv");
    for (const std::string &folder : {inv, inv + "\\states", inv + "\\states\\keys"}) tool_process::make_folder(folder);
    tool_process::write_file(inv + "\\states\\keys\\dora.pw", "dora-pass-1\n");
    const std::string user = "[users.pathdora]\nrights = {}\n";
    tool_process::write_file(inv + "\\states\\north.toml", user + "password_file = 'keys\\dora.pw'\n");
    tool_process::write_file(inv + "\\states\\south.toml", user + "password_file = \"keys/dora.pw\"\n");
    const std::string address = plain_site().address;
    tool_process::write_file(inv + "\\sites.toml", "[north]\nmanager = \"" + address +
                                                       "\"\nstate = 'states\\north.toml'\n"
                                                       "[south]\nmanager = \"" +
                                                       address + "\"\nstate = \"states/south.toml\"\n");
    const Result r = korvane({"diff", "--managers", inv + "\\sites.toml"});
    // Both sites would add the user: their state files and its password file were found.
    EXPECT_EQ(r.exit_code, 6) << describe(r);
    EXPECT_EQ(count(r.out, "+ user pathdora"), 2u) << describe(r);
    EXPECT_EQ(r.out.find("cannot"), std::string::npos) << describe(r);
    EXPECT_EQ(r.err.find("cannot"), std::string::npos) << describe(r);
}

// A Windows path in a TOML basic string breaks at its backslashes: the hint
// shows it in single quotes. In a batch line without quotes the backslashes
// vanish: the message says to quote it.
TEST_F(ToolTest, BackslashPathsGetHintsToQuoteThem) {
    const std::string state =
        file("basic.toml", "[users.quoted]\nrights = {}\npassword_file = \"C:\\keys\\alice.pw\"\n");
    const Result toml = korvane({"diff", state});
    EXPECT_EQ(toml.exit_code, 2) << describe(toml);
    EXPECT_NE(toml.err.find("password_file = 'C:\\keys\\alice.pw'"), std::string::npos) << describe(toml);
    // A password file that is not there: its hint says how a Windows path is written.
    const std::string missing =
        file("missing.toml", "[users.quoted]\nrights = {}\npassword_file = '" + dir_->file("nowhere.pw") + "'\n");
    const Result absent = korvane({"diff", missing});
    EXPECT_EQ(absent.exit_code, 2) << describe(absent);
    EXPECT_NE(absent.err.find("in TOML a Windows path goes in single quotes"), std::string::npos) << describe(absent);
    const std::string pw = dir_->file("case.pw");
    struct Case {
        std::string line;
        bool hinted;
    };
    const std::vector<Case> cases = {{"users add quoted --new-password-file " + pw, true},
                                     {"users add quoted --new-password-file '" + pw + "'x", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        const Result r = korvane({"batch", file("paths.batch", c.line + "\n")});
        EXPECT_EQ(r.exit_code, 2) << describe(r);
        EXPECT_NE(r.err.find("line 1: "), std::string::npos) << describe(r);
        EXPECT_EQ(r.err.find("put a path with backslashes in single quotes") != std::string::npos, c.hinted)
            << describe(r);
    }
}

} // namespace

// Cases of the korvane tool that hold on every system it runs on: plain data
// (arguments, standard input, exit codes and the words the output must
// hold), with no system header, so that the Linux tests and the Windows
// tests under Wine run the same table through their own launcher.
//
// Arguments may hold placeholders, which each runner replaces with a path
// or address of its own before it runs the case:
//   {pw}          a private file holding one new password, "case-pass-1"
//   {short_pw}    a private file holding the password "abc"
//   {missing}     a path where no file is
//   {silent}      a loopback address where nothing listens
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tool_cases {

// Environment changes: a value sets the variable, nullopt removes it.
using Env = std::map<std::string, std::optional<std::string>>;

// One step of a session against a manager: each step runs after the one
// before it, in the same store.
struct Step {
    std::vector<std::string> args;
    std::string input;    // standard input
    int exit_code;
    std::string out_has;  // a text stdout must hold ("" for none)
};

// User accounts added, listed, renamed, re-passworded and deleted, in the
// text and the JSON form; a refusal of the manager exits 1.
inline const std::vector<Step> &account_steps() {
    static const std::vector<Step> steps = {
        {{"users", "add", "carol", "--new-password-file", "{pw}"}, "", 0, "added user carol\n"},
        {{"--json", "users", "add", "dora", "--password-stdin"}, "dora-pass12\n", 0, "\"user\": \"dora\""},
        {{"users", "add", "carol", "--new-password-file", "{pw}"}, "", 1, ""},
        {{"users", "list"}, "", 0, "NAME\n"},
        {{"users", "rename", "carol", "carla"}, "", 0, "renamed user carol to carla\n"},
        {{"--json", "users", "rename", "dora", "doro"}, "", 0, "\"new_name\": \"doro\""},
        {{"--json", "users", "list"}, "", 0, "\"command\": \"users list\""},
        {{"users", "passwd", "carla", "--password-stdin"}, "carla-new-pw\n", 0, "set the password of carla\n"},
        {{"--json", "users", "passwd", "doro", "--new-password-file", "{pw}"}, "", 0, "\"ok\": true"},
        {{"rights", "set", "carla", "0011223344556677:1", "A0B1C2D3E4F50617:2"}, "", 0,
         "set 2 rights entries for carla\n"},
        {{"rights", "show", "carla"}, "", 0, "0011223344556677  1\na0b1c2d3e4f50617  2\n"},
        {{"--json", "rights", "show", "carla"}, "", 0, "\"target\": \"a0b1c2d3e4f50617\""},
        {{"rights", "clear", "carla"}, "", 0, "cleared the rights of carla\n"},
        {{"--no-header", "rights", "show", "carla"}, "", 0, ""},
        {{"users", "delete", "carla"}, "", 0, "deleted user carla\n"},
        {{"--json", "users", "delete", "doro"}, "", 0, "\"command\": \"users delete\""},
        {{"users", "delete", "carla"}, "", 1, ""},
        {{"version"}, "", 0, "library    1.0.0.5\nmanager    6.1.0.0\n"},
        {{"--json", "version"}, "", 0, "\"library\": \"1.0.0.5\""},
    };
    return steps;
}

// Refused and malformed input, run with the manager's key in
// KORVANE_PASSWORD_KEY_FILE: nothing on stdout, the exit code, and what
// stderr must say besides "korvane: error:".
struct BadInput {
    std::vector<std::string> args;
    Env env;
    int exit_code;
    std::string err_has;
};

inline const std::vector<BadInput> &bad_inputs() {
    static const std::vector<BadInput> cases = {
        {{"rights", "show", "nobody"}, {}, 1,
         "code 19 (MANAGER_STATUS_NO_SUCH_USER, the manager's status): no such user"},
        {{"users", "delete", "nobody"}, {}, 1, "what to do: the user list shows the users that exist"},
        {{"rights", "set", "nobody", "0011:1"}, {}, 2, "a target has 16 hexadecimal digits, not 4"},
        {{"rights", "set", "nobody", "00112233445566zz:1"}, {}, 2, "only hexadecimal digits"},
        {{"rights", "set", "nobody", "0011223344556677"}, {}, 2, "is not TARGET:LEVEL"},
        {{"rights", "set", "nobody", "0000000000000000:1"}, {}, 2, "the all-zero target names no target"},
        {{"rights", "set", "nobody", "0011223344556677:3"}, {}, 2, "the level must be 0, 1 or 2"},
        {{"rights", "set", "nobody"}, {}, 2, "at least one TARGET:LEVEL entry"},
        {{"rights", "set", "nobody", "--file", "{missing}"}, {}, 2, "cannot read rights entries"},
        {{"users", "delete", "abcdefghijklmnop"}, {}, 2,
         "the user name is 16 UTF-16 units long (16 characters); at most 15 units"},
        {{"users", "rename", "ok", "abcdefghijklmnop"}, {}, 2, "the new name is 16 UTF-16 units long"},
        {{"users", "add", "gina", "--new-password-file", "{short_pw}"}, {}, 2,
         "the password is 3 UTF-16 units long (3 characters); at least 6 units"},
        {{"users", "add", "gina"}, {}, 2, "--no-prompt forbids asking"},
        {{"users", "rename", "onlyone"}, {}, 2, "NEWNAME"},
        {{"users", "add", "gina", "--password", "x"}, {}, 2, "--password"},
        {{"frobnicate"}, {}, 2, "frobnicate"},
        {{"--timeout", "-1", "users", "list"}, {}, 2, "--timeout"},
        {{"users", "list"}, {{"KORVANE_PASSWORD_KEY_FILE", std::nullopt}}, 4, "no password key is set"},
        {{"users", "list"}, {{"KORVANE_PASSWORD_KEY", "00112233"}}, 4, "both KORVANE_PASSWORD_KEY and"},
        {{"users", "list"}, {{"KORVANE_PASSWORD_KEY_FILE", std::nullopt}, {"KORVANE_PASSWORD_KEY", "not-hex"}}, 4,
         "code 166 (ERR_NO_PASSWORD_KEY)"},
        {{"users", "list"}, {{"KORVANE_MANAGER", "300.1.2.3"}}, 4, "(from KORVANE_MANAGER)"},
        {{"users", "list"}, {{"KORVANE_TIMEOUT_MS", "12x"}}, 4, "code 167 (ERR_BAD_TIMEOUT_SETTING)"},
        {{"--manager", "127.77.0", "users", "list"}, {}, 2, "'127.77.0' is no IPv4 address"},
        {{"users", "list"}, {{"KORVANE_MANAGER", std::nullopt}}, 2, "no manager given"},
        {{"--manager", "{silent}", "users", "list"}, {}, 3, "code 163 (ERR_NO_REPLY)"},
    };
    return cases;
}

// Replaces every placeholder of `text` with its value.
inline std::string fill(std::string text, const std::map<std::string, std::string> &values) {
    for (const auto &[name, value] : values) {
        const std::string mark = "{" + name + "}";
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
            text.replace(at, mark.size(), value);
    }
    return text;
}

} // namespace tool_cases

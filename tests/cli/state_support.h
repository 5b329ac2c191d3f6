// What the tests of accounts kept as a state share: the tool run against
// one manager with its key and administrator password, the manager's users,
// and its log once every login has its log-out.
#pragma once

#include "harness.h"

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace state_support {

inline std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The tool with the key and administrator password of `manager`.
inline std::vector<std::string> tool(const harness::Manager &manager, const std::vector<std::string> &args) {
    std::vector<std::string> argv = {KORVANE_CLI_BIN,   "--no-prompt",
                                     "--password-file", manager.admin_password_file(),
                                     "--manager",       manager.address()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

inline harness::EnvChanges key_of(const harness::Manager &manager) {
    return {{"KORVANE_PASSWORD_KEY_FILE", manager.key_file()}};
}

inline harness::Result korvane_at(const harness::Manager &manager, const std::vector<std::string> &args) {
    return harness::run(tool(manager, args), key_of(manager));
}

inline std::vector<std::string> users_of(const harness::Manager &manager) {
    const harness::Result r = korvane_at(manager, {"--no-header", "users", "list"});
    EXPECT_EQ(r.exit_code, 0) << harness::describe(r);
    return lines_of(r.out);
}

using harness::settled_log;

}  // namespace state_support

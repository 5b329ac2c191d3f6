// The korvane tool refusing a state file far past its bounds: a 16 MiB JSON
// file of 750,000 users, and the same users as TOML lines (13 MiB), given to
// `korvane diff`; beside them the largest state a manager holds, read whole. The tool
// refuses it at the 296th user, before the login (nothing is sent; the
// manager's address is one that nothing serves), so what is measured is the
// reading of the file: the whole run of the program, its wall time and its
// peak resident memory (ru_maxrss of the child), which the counters give.
//
//   korvane-bench-state-file [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "programs.h"
#include "support/test_net.h"

extern char **environ;

namespace {

constexpr std::size_t FILE_BYTES = 16 * 1024 * 1024;
constexpr std::size_t USERS = 750000;

// A name of four base-36 digits after "u", the same length for every user.
std::string Name(std::size_t i) {
    static const char DIGITS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string name = "u0000";
    for (std::size_t at = name.size() - 1; at > 0; --at, i /= 36) name[at] = DIGITS[i % 36];
    return name;
}

// The users, then spaces up to just under 16 MiB, the largest state file the
// tool reads: a file of 750,000 users written as tightly as the format
// allows.
std::string JsonFile() {
    std::string text = "{\"users\":{";
    for (std::size_t i = 0; i < USERS; ++i) text += (i > 0 ? ",\"" : "\"") + Name(i) + "\":{\"rights\":{}}";
    text += "}}";
    if (text.size() < FILE_BYTES) text.append(FILE_BYTES - text.size(), ' ');
    return text;
}

// The same users as dotted keys in [users], one line each.
std::string TomlFile() {
    std::string text = "[users]\n";
    for (std::size_t i = 0; i < USERS && text.size() + 32 < FILE_BYTES; ++i) text += Name(i) + ".rights = {}\n";
    return text;
}

// The largest state a manager can hold, 295 users of 1024 rights each (about
// 9 MiB of TOML), with one unknown key in its last user: read and checked
// whole, then refused before the login.
std::string LargestTomlFile() {
    std::string text;
    char target[17];
    for (std::size_t i = 0; i < 295; ++i) {
        text += "[users." + Name(i) + "]\nrights = { ";
        for (std::size_t k = 1; k <= 1024; ++k) {
            std::snprintf(target, sizeof target, "%016zx", k);
            text += std::string(k > 1 ? ", " : "") + target + " = 1";
        }
        text += " }\n";
    }
    return text + "passwd = 'x'\n";
}

struct Run {
    int exit_code = -1;
    long max_rss_kb = 0;
    std::string err;
};

// `korvane diff FILE`, its standard error kept in a file beside it.
Run Refuse(const std::string &file, const char *format) {
    static const test_net::Lease nothing_serves = test_net::TakeAddress();
    const std::string err_path = file + ".err";
    const std::vector<std::string> args = {KORVANE_CLI_BIN, "--no-prompt", "--manager", nothing_serves.text(),
                                           "diff",          file,          "--format",  format};
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    Run run;
    pid_t pid = -1;
    const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return run;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.max_rss_kb = usage.ru_maxrss;
    std::ifstream in(err_path);
    std::stringstream text;
    text << in.rdbuf();
    run.err = text.str();
    return run;
}

void RefuseStateFile(benchmark::State &state, const char *format, std::string (*make)(), const std::string &refusal) {
    char folder[] = "/tmp/korvane-bench-state-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        state.SkipWithError("cannot make a folder");
        return;
    }
    const std::string file = std::string(folder) + "/users." + format;
    const std::string text = make();
    if (!bench::WriteFile(file, text)) {
        state.SkipWithError("cannot write the state file");
        return;
    }
    ::setenv("KORVANE_ADMIN_PASSWORD", "bench-admin-pw", 1);
    ::setenv("KORVANE_PASSWORD_KEY", std::string(48, '1').c_str(), 1);
    long max_rss_kb = 0;
    for (auto _ : state) {
        const Run run = Refuse(file, format);
        if (run.exit_code != 2 || run.err.find(refusal) == std::string::npos) {
            state.SkipWithError(("not refused with \"" + refusal + "\": exit " + std::to_string(run.exit_code) + ", " +
                                 run.err.substr(0, 300))
                                    .c_str());
            break;
        }
        if (run.max_rss_kb > max_rss_kb) max_rss_kb = run.max_rss_kb;
    }
    state.counters["file_MiB"] = static_cast<double>(text.size()) / (1024.0 * 1024.0);
    state.counters["peak_MB"] = static_cast<double>(max_rss_kb) * 1024.0 / 1e6;
    std::remove((file + ".err").c_str());
    std::remove(file.c_str());
    ::rmdir(folder);
}

void BM_RefuseJsonOf750000Users(benchmark::State &state) {
    RefuseStateFile(state, "json", JsonFile, "at least 296 users");
}
void BM_RefuseTomlOf750000Users(benchmark::State &state) {
    RefuseStateFile(state, "toml", TomlFile, "at least 296 users");
}
void BM_ReadLargestTomlState(benchmark::State &state) {
    RefuseStateFile(state, "toml", LargestTomlFile, "unknown key \"passwd\"");
}

BENCHMARK(BM_RefuseJsonOf750000Users)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RefuseTomlOf750000Users)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadLargestTomlState)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

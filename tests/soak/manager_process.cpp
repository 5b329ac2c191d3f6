/*
 * Builds a fresh store in a scratch folder with two short-lived runs of the manager binary, then
 * launches a lasting serve child and probes it over TCP until it accepts a connection. Nothing is
 * thrown for a failed step: the constructor leaves a text in error_ and returns with no running
 * server. The children share one log file in the folder, and its text is added to error_ on
 * failure. The destructor ends the child first and removes the folder after it.
 */
#include "manager_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "wire/frame.h"

namespace {

// Each try may use up START_LIMIT, so 20 tries that all hang take at least 200 s before the
// constructor gives up.
constexpr int ADDRESS_TRIES = 20;
constexpr auto START_LIMIT = std::chrono::seconds(10);
constexpr auto STOP_LIMIT = std::chrono::seconds(10);
constexpr auto POLL = std::chrono::milliseconds(20);
// New password hashes at the manager cost little, so that adding users does
// not dominate the run.
constexpr const char *HASH_ITERATIONS = "1000";

sockaddr_in SocketAddress(const std::array<uint8_t, 4> &address) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(MANAGER_PORT);
    // The four bytes are already in network order, so they are copied as they stand; only the port
    // needs htons.
    std::memcpy(&result.sin_addr, address.data(), 4);
    return result;
}

std::string Text(const std::array<uint8_t, 4> &address) {
    char text[INET_ADDRSTRLEN];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
    return text;
}

// The manager with its arguments, standard output and error appended to log.
test_process::Process Spawn(const std::string &binary, const std::vector<std::string> &arguments,
                            const std::string &log) {
    test_process::Launch launch;
    launch.argv.push_back(binary);
    launch.argv.insert(launch.argv.end(), arguments.begin(), arguments.end());
    launch.input = test_process::Stream::Null();
    launch.output = test_process::Stream::File(log);
    launch.error = test_process::Stream::ToOutput();
    return test_process::Process(launch);
}

}  // namespace

ManagerProcess::ManagerProcess(const std::string &binary, const std::string &adminPassword) {
    // The store lives in memory-backed storage where there is one: every
    // change is a committed transaction.
    const char *base = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string pattern = std::string(base) + "/korvane-soak-XXXXXX";
    // mkdtemp overwrites the six X characters in place, so pattern holds the real folder name
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = "cannot make a scratch folder";
        return;
    }
    // Set only once the folder exists: the destructor takes an empty folder_ to mean there is
    // nothing to remove.
    folder_ = pattern;
    const std::string passwordFile = folder_ + "/admin-password";
    const int file = ::open(passwordFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string line = adminPassword + "\n";
    // A short write counts as a failure too, since a cut-off password would make later logins
    // fail.
    const bool written = file >= 0 && ::write(file, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (file >= 0) {
        ::close(file);
    }
    if (!written) {
        error_ = "cannot write the password file";
        return;
    }
    const std::string db = folder_ + "/store.db";
    // The order matters: init comes before the server is added to the same store, and || skips the
    // second command when the first fails. Run has set error_ by then.
    if (!Run(binary,
             {"init", "--db", db, "--admin-password-file", passwordFile, "--hash-iterations", HASH_ITERATIONS}) ||
        !Run(binary, {"servers", "add", "--db", db, "soak-server", "258", "4294967295"})) {
        return;
    }
    // A lease of the tests' range (support/test_net.h); a program that takes
    // no leases may still bind it first, and then the next one is tried.
    for (int attempt = 0; attempt < ADDRESS_TRIES && !server_.started(); ++attempt) {
        lease_ = test_net::TakeAddress();
        address_ = lease_.ip();
        (void)Serve(binary);
    }
    // A child that ends by itself leaves error_ empty, hence this general text. A text from a
    // timed-out try stays even when a later try succeeds, so error() means something only while
    // started() is false.
    if (!server_.started() && error_.empty()) {
        error_ = "no free loopback address for the manager";
    }
    if (!server_.started()) {
        AppendLog();
    }
}

ManagerProcess::~ManagerProcess() {
    Stop();
    if (!folder_.empty()) {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
}

bool ManagerProcess::Run(const std::string &binary, std::initializer_list<std::string> arguments) {
    test_process::Process program = Spawn(binary, arguments, folder_ + "/manager.log");
    int status = 0;
    // status is looked at only after WaitFor succeeds; a run that exceeds the limit is killed like
    // one with a nonzero exit code.
    if (!program.WaitFor(START_LIMIT, &status) || test_process::Process::ExitCode(status) != 0) {
        (void)program.Kill();
        // Needs at least one argument; a failed init gives "korvane-manager init failed". This
        // assignment must precede AppendLog, which only adds to the text.
        error_ = "korvane-manager " + *arguments.begin() + " failed";
        AppendLog();
        return false;
    }
    return true;
}

void ManagerProcess::AppendLog() {
    std::FILE *log = std::fopen((folder_ + "/manager.log").c_str(), "r");
    if (log == nullptr) {
        return;
    }
    char text[4096];
    // Reads at most 4095 bytes, keeping one for the terminator set below.
    const size_t length = std::fread(text, 1, sizeof text - 1, log);
    std::fclose(log);
    text[length] = 0;
    error_ += "; the manager wrote:\n";
    error_ += text;
}

bool ManagerProcess::Serve(const std::string &binary) {
    const std::string db = folder_ + "/store.db";
    server_ = Spawn(binary,
                    {"serve", "--db", db, "--listen", Text(address_), "--hash-iterations", HASH_ITERATIONS,
                     "--session-idle-s", "0"},
                    folder_ + "/manager.log");
    if (!server_.started()) {
        error_ = "cannot start korvane-manager";
        return false;
    }
    // On failure the child is stopped here, so the constructor can try another address.
    if (!WaitUntilListening()) {
        Stop();
        return false;
    }
    return true;
}

bool ManagerProcess::WaitUntilListening() {
    const sockaddr_in socketAddress = SocketAddress(address_);
    const auto deadline = std::chrono::steady_clock::now() + START_LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (server_.Ended(&status)) {
            return false;  // it could not listen there
        }
        // Each round uses a new socket, because POSIX leaves a socket's state unspecified after a
        // failed connect.
        const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool listening = probe >= 0 && ::connect(probe, reinterpret_cast<const sockaddr *>(&socketAddress),
                                                       sizeof socketAddress) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        // A listener that answers while the manager has ended is another
        // process's, which took the address first.
        if (listening) {
            return !server_.Ended(&status);
        }
        std::this_thread::sleep_for(POLL);
    }
    error_ = "korvane-manager did not start listening";
    return false;
}

// Also reached from the destructor after an early return of the constructor, when no server was
// ever launched.
void ManagerProcess::Stop() {
    (void)server_.Stop(STOP_LIMIT);
}

// korvane-manager: a reference manager for the Korvane library. It keeps its
// accounts in one SQLite file and answers the library's requests on TCP port
// 9734 of one IPv4 address.
//
//   korvane-manager init    --db PATH --admin-password-file FILE
//   korvane-manager serve   --db PATH --listen IPV4 [options]
//   korvane-manager servers add|remove|list --db PATH ...
//
// Exit codes: 0 success, 1 the work failed, 2 the command line is wrong or the
// password key setting is missing or malformed.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/password_key.h"
#include "support/wipe.h"
#include "passwords.h"
#include "protocol.h"
#include "server.h"
#include "store.h"
#include "text.h"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr size_t ADMIN_PASSWORD_MIN_UNITS = 6;
constexpr size_t PASSWORD_FILE_LIMIT = 4096;

int Fail(const std::string &message) {
    std::fprintf(stderr, "korvane-manager: %s\n", message.c_str());
    return EXIT_FAILED;
}

// Reads the administrator's password: the file's first line, UTF-8, 6 to 15
// UTF-16 units. The text is wiped from every buffer that held it.
bool ReadAdminPassword(const std::string &path, std::u16string *units, std::string *error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        *error = "cannot read the password file " + path + ": " + std::strerror(errno);
        return false;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::fprintf(stderr, "korvane-manager: warning: %s can be read by others than its owner\n", path.c_str());
    }
    std::ifstream file(path, std::ios::binary);
    std::string text(PASSWORD_FILE_LIMIT, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (file.bad()) {
        *error = "cannot read the password file " + path;
        WipeSecret(text.data(), text.size());
        return false;
    }
    text.resize(static_cast<size_t>(file.gcount()));
    const size_t end = text.find_first_of("\r\n");
    std::string_view line(text.data(), end == std::string::npos ? text.size() : end);
    const bool decoded = Utf8ToUnits(line, units);
    WipeSecret(text.data(), text.size());
    if (!decoded || units->size() < ADMIN_PASSWORD_MIN_UNITS || units->size() > NAME_UNITS) {
        if (!units->empty()) {
            WipeSecret(units->data(), units->size() * sizeof(char16_t));
        }
        *error = "the administrator's password must be 6 to 15 UTF-16 units of UTF-8 text on the file's first line";
        return false;
    }
    return true;
}

bool ParseAddress(const std::string &text, uint8_t out[4]) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return false;
    }
    std::memcpy(out, &address, 4);
    return true;
}

bool ParseVersionBytes(const std::string &text, std::array<uint8_t, 4> *version) {
    std::array<uint32_t, 4> parts{};
    size_t part = 0;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            if (part == 4 || !ParseDecimal(std::string_view(text).substr(start, i - start), 255, &parts[part])) {
                return false;
            }
            ++part;
            start = i + 1;
        }
    }
    if (part != 4) {
        return false;
    }
    for (size_t i = 0; i < 4; ++i) {
        (*version)[i] = static_cast<uint8_t>(parts[i]);
    }
    return true;
}

// Server values are carried to the library byte for byte; the manager writes
// a number least significant byte first, so that a caller on a little-endian
// machine reads the number that was given here.
std::array<uint8_t, 4> ValueBytes(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

uint32_t ValueNumber(const std::array<uint8_t, 4> &bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

bool NameKeyFromText(const std::string &text, NameKey *key) {
    std::u16string units;
    return Utf8ToUnits(text, &units) && NameKeyFromUnits(units, key);
}

int RunInit(const std::string &db, const std::string &passwordFile, uint32_t iterations) {
    std::u16string units;
    std::string error;
    if (!ReadAdminPassword(passwordFile, &units, &error)) {
        return Fail(error);
    }
    uint8_t bytes[PASSWORD_BLOCK_SIZE] = {};
    for (size_t i = 0; i < units.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(units[i] >> 8);
        bytes[2 * i + 1] = static_cast<uint8_t>(units[i] & 0xFF);
    }
    const std::string hash = HashPassword(bytes, 2 * units.size(), iterations);
    WipeSecret(bytes, sizeof bytes);
    WipeSecret(units.data(), units.size() * sizeof(char16_t));
    if (hash.empty()) {
        return Fail("cannot hash the administrator's password");
    }
    auto store = Store::Create(db, hash, &error);
    if (store == nullptr) {
        return Fail("cannot create the store: " + error);
    }
    std::printf("created %s\n", db.c_str());
    return 0;
}

// A key file must be for its owner's eyes only. True when it is, or when no
// key file is set (the key setting itself is checked when it is read).
bool KeyFileIsPrivate() {
    const char *path = std::getenv(PASSWORD_KEY_FILE_VARIABLE);
    struct stat info {};
    if (path == nullptr || *path == '\0' || ::stat(path, &info) != 0) {
        return true;
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::fprintf(stderr,
                     "korvane-manager: the key file %s (%s) can be read or changed by others than its owner; "
                     "restrict it with: chmod 600 %s\n",
                     path, PASSWORD_KEY_FILE_VARIABLE, path);
        return false;
    }
    return true;
}

// Once the key is read, its text leaves the process's environment: it is
// overwritten where it stands (the block that /proc/PID/environ shows and a
// core dump holds), then the variable is removed.
void ForgetKeyVariable() {
    char *value = std::getenv(PASSWORD_KEY_VARIABLE);
    if (value != nullptr) {
        WipeSecret(value, std::strlen(value));
    }
    ::unsetenv(PASSWORD_KEY_VARIABLE);
}

// Limits of the serving process, set before any thread exists: a file that
// reaches the size limit fails its write (a full store, 27) instead of ending
// the process, and a crash leaves no core dump holding the key unless asked.
void LimitServingProcess(bool allowCoreDumps) {
    ::signal(SIGXFSZ, SIG_IGN);
    if (!allowCoreDumps) {
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    }
}

size_t DefaultHashThreads() {
    return std::max<size_t>(2, std::thread::hardware_concurrency() / 2);
}

std::unique_ptr<Store> OpenStore(const std::string &db) {
    std::string error;
    auto store = Store::Open(db, &error);
    if (store == nullptr) {
        Fail("cannot open the store " + db + ": " + error);
    }
    return store;
}

const char *StoreResultText(StoreResult result) {
    switch (result) {
    case StoreResult::Ok: return "done";
    case StoreResult::NoSuchEntry: return "no such server";
    case StoreResult::Exists: return "a server of that name exists already";
    case StoreResult::Full: return "the server list is full (1024 servers)";
    case StoreResult::Failure: break;
    }
    return "the store failed";
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"korvane-manager: the reference manager of the Korvane library"};
    app.require_subcommand(1);

    std::string db;
    std::string passwordFile;
    uint32_t iterations = DEFAULT_HASH_ITERATIONS;
    CLI::App *init = app.add_subcommand("init", "Create a new store holding the administrator's password hash");
    init->add_option("--db", db, "Path of the SQLite store to create")->required();
    init->add_option("--admin-password-file", passwordFile,
                     "File whose first line is the password of \"admin\" (6 to 15 characters)")
        ->required();
    init->add_option("--hash-iterations", iterations, "PBKDF2 iterations of the password hash")
        ->check(CLI::Range(MIN_HASH_ITERATIONS, 100000000u));

    std::string listen;
    std::string inject;
    std::string versionText = "6.1.0.0";
    unsigned rule = 1;
    unsigned workers = 8;
    unsigned readTimeoutMs = 5000;
    unsigned faultDelayMs = 3000;
    unsigned maxConnections = 256;
    unsigned maxPendingPerPeer = 64;
    unsigned sessionIdle = 1800;
    unsigned sessionsPerPeer = 16;
    unsigned loginFailures = 5;
    unsigned loginDelayMax = 60;
    size_t hashThreads = DefaultHashThreads();
    size_t logQueue = 10000;
    unsigned logSummary = 10;
    bool allowCoreDumps = false;
    CLI::App *serve = app.add_subcommand("serve", "Answer the library's requests on TCP port 9734 until SIGINT or SIGTERM");
    serve->add_option("--db", db, "Path of the store (made by init)")->required();
    serve->add_option("--listen", listen, "IPv4 address to listen on (port 9734)")->required();
    serve->add_option("--inject", inject,
                      "Misbehave on purpose: FAULT or FAULT@REQUEST; FAULT one of delay, split-header, "
                      "close-mid-body, wrong-command, extra-bytes, no-reply; REQUEST one of probe, login, "
                      "logout, add, update, delete, rights-table, rights-control, list");
    serve->add_option("--fault-delay-ms", faultDelayMs, "Pause of the delay fault")->check(CLI::Range(0u, 600000u));
    serve->add_option("--version-bytes", versionText, "Version A.B.C.D in the probe reply (bytes 62-65)");
    serve->add_option("--rule", rule, "Version rule selector in the probe reply (byte 12)")
        ->check(CLI::Range(0u, 255u));
    serve->add_option("--workers", workers,
                      "Threads accepting connections and answering the requests there at once; as many again answer "
                      "requests that arrive slowly")
        ->check(CLI::Range(1u, 256u));
    serve->add_option("--read-timeout-ms", readTimeoutMs, "Time a client has to send its whole request")
        ->check(CLI::Range(10u, 600000u));
    serve->add_option("--max-connections", maxConnections,
                      "Connections open at once; at the limit the oldest connection without a whole request of "
                      "the peer address with the most of them is closed")
        ->check(CLI::Range(1u, 65536u));
    serve->add_option("--max-pending-per-peer", maxPendingPerPeer,
                      "Connections of one peer address without a whole request yet; at the limit its oldest is "
                      "closed")
        ->check(CLI::Range(1u, 65536u));
    serve->add_option("--session-idle-s", sessionIdle, "Seconds after which an unused session ends; 0: never")
        ->check(CLI::Range(0u, 31536000u));
    serve->add_option("--sessions-per-peer", sessionsPerPeer,
                      "Sessions of one peer address; a further login ends its least recently used one")
        ->check(CLI::Range(1u, 1024u));
    serve->add_option("--login-failures", loginFailures,
                      "Failed logins in a row from one peer address before its logins are refused for a delay; "
                      "0: no limit")
        ->check(CLI::Range(0u, 1000000u));
    serve->add_option("--login-delay-max-s", loginDelayMax,
                      "Longest delay of a peer address's logins, which doubles with each further failure")
        ->check(CLI::Range(1u, 86400u));
    serve->add_option("--hash-threads", hashThreads, "Threads running password hashes (logins)")
        ->check(CLI::Range(size_t{1}, size_t{256}));
    serve->add_option("--log-queue", logQueue, "Log lines waiting to be written; more are dropped and counted")
        ->check(CLI::Range(size_t{1}, size_t{10000000}));
    serve->add_option("--log-summary-s", logSummary,
                      "Seconds between the log lines that sum up connections without a whole request")
        ->check(CLI::Range(1u, 86400u));
    serve->add_flag("--allow-core-dumps", allowCoreDumps, "Leave core dumps on (they may hold the password key)");
    serve->add_option("--hash-iterations", iterations, "PBKDF2 iterations of new password hashes")
        ->check(CLI::Range(MIN_HASH_ITERATIONS, 100000000u));

    CLI::App *servers = app.add_subcommand("servers", "Edit the server list that the manager hands out");
    servers->require_subcommand(1);
    std::string serverName;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
    CLI::App *serversAdd = servers->add_subcommand("add", "Add a server");
    serversAdd->add_option("--db", db, "Path of the store")->required();
    serversAdd->add_option("name", serverName, "Server name, 1 to 15 UTF-16 units")->required();
    serversAdd->add_option("value1", value1, "First 32-bit value")->required();
    serversAdd->add_option("value2", value2, "Second 32-bit value")->required();
    CLI::App *serversRemove = servers->add_subcommand("remove", "Remove a server");
    serversRemove->add_option("--db", db, "Path of the store")->required();
    serversRemove->add_option("name", serverName, "Server name")->required();
    CLI::App *serversList = servers->add_subcommand("list", "List the servers: name, value1, value2");
    serversList->add_option("--db", db, "Path of the store")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : EXIT_USAGE;
    }

    if (init->parsed()) {
        return RunInit(db, passwordFile, iterations);
    }

    if (serve->parsed()) {
        ServerOptions options;
        ManagerConfig config;
        if (!ParseAddress(listen, options.listen)) {
            std::fprintf(stderr, "korvane-manager: --listen needs an IPv4 address, not '%s'\n", listen.c_str());
            return EXIT_USAGE;
        }
        if (!ParseVersionBytes(versionText, &config.version)) {
            std::fprintf(stderr, "korvane-manager: --version-bytes needs A.B.C.D with numbers 0-255\n");
            return EXIT_USAGE;
        }
        std::string error;
        if (!inject.empty() && !ParseFault(inject, &options.fault, &error)) {
            std::fprintf(stderr, "korvane-manager: --inject: %s\n", error.c_str());
            return EXIT_USAGE;
        }
        options.fault.delay = std::chrono::milliseconds(faultDelayMs);
        options.workers = workers;
        options.readTimeout = std::chrono::milliseconds(readTimeoutMs);
        options.maxConnections = maxConnections;
        options.maxPendingPerPeer = maxPendingPerPeer;
        options.hashThreads = hashThreads;
        options.logQueue = logQueue;
        options.logSummary = std::chrono::seconds(logSummary);
        options.stopOnSignals = true;
        config.versionRule = static_cast<uint8_t>(rule);
        config.hashIterations = iterations;
        config.sessionIdle = std::chrono::seconds(sessionIdle);
        config.sessionsPerPeer = sessionsPerPeer;
        config.loginFailures = loginFailures;
        config.loginDelayMax = std::chrono::seconds(loginDelayMax);
        LimitServingProcess(allowCoreDumps);
        if (!KeyFileIsPrivate()) {
            ForgetKeyVariable();
            return EXIT_USAGE;
        }
        const bool keyRead = LoadPasswordKey(&config.key);
        ForgetKeyVariable();
        if (!keyRead) {
            std::fprintf(stderr,
                         "korvane-manager: no usable password key: set exactly one of KORVANE_PASSWORD_KEY "
                         "(48 hexadecimal digits) or KORVANE_PASSWORD_KEY_FILE (a file holding them)\n");
            return EXIT_USAGE;
        }
        // Stop signals reach only the server's signal descriptor: block them
        // before any thread exists. A client that goes away must not end
        // the process either (replies are sent with MSG_NOSIGNAL as well).
        sigset_t stopSignals;
        sigemptyset(&stopSignals);
        sigaddset(&stopSignals, SIGINT);
        sigaddset(&stopSignals, SIGTERM);
        ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        ::signal(SIGPIPE, SIG_IGN);

        int code = EXIT_FAILED;
        {
            auto store = OpenStore(db);
            std::string unwritable;
            if (store != nullptr && !store->CheckWritable(&unwritable)) {
                Fail("cannot serve the store " + db + ": " + unwritable);
                store.reset();
            }
            if (store != nullptr) {
                Server server;
                const int listenError = server.Listen(options);
                if (listenError != 0) {
                    Fail("cannot listen on " + listen + ":" + std::to_string(MANAGER_PORT) + ": " +
                         std::strerror(listenError));
                } else {
                    if (options.fault.kind != FaultKind::None) {
                        LogLine("injecting fault %s%s%s", FaultName(options.fault.kind),
                                options.fault.command < 0 ? "" : " on ",
                                options.fault.command < 0 ? "" : CommandName(static_cast<uint8_t>(options.fault.command)));
                    }
                    code = server.Run(*store, config);
                }
            }
        }
        WipeSecret(&config.key, sizeof config.key);
        return code;
    }

    auto store = OpenStore(db);
    if (store == nullptr) {
        return EXIT_FAILED;
    }
    if (serversList->parsed()) {
        std::vector<ServerRow> rows;
        if (store->ListServers(&rows) != StoreResult::Ok) {
            return Fail("cannot read the server list");
        }
        for (const ServerRow &row : rows) {
            std::printf("%s\t%u\t%u\n", UnitsToUtf8(UnitsFromNameKey(row.name)).c_str(), ValueNumber(row.value1),
                        ValueNumber(row.value2));
        }
        return 0;
    }
    NameKey name;
    if (!NameKeyFromText(serverName, &name)) {
        std::fprintf(stderr, "korvane-manager: a server name is 1 to 15 UTF-16 units of UTF-8 text\n");
        return EXIT_USAGE;
    }
    StoreResult result;
    if (serversAdd->parsed()) {
        ServerRow row;
        row.name = name;
        row.value1 = ValueBytes(value1);
        row.value2 = ValueBytes(value2);
        result = store->AddServer(row, static_cast<size_t>(SERVER_LIST_MAX));
    } else {
        result = store->RemoveServer(name);
    }
    if (result != StoreResult::Ok) {
        return Fail(StoreResultText(result));
    }
    return 0;
}

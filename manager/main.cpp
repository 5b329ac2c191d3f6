// korvane-manager: a reference manager for the Korvane library. It keeps its
// accounts in one SQLite file and answers the library's requests on TCP port
// 9734 of one IPv4 address.
//
//   korvane-manager init    --db PATH --admin-password-file FILE
//   korvane-manager admin-password --db PATH --new-password-file FILE
//   korvane-manager serve   --db PATH --listen IPV4 [options]
//   korvane-manager servers add|remove|list --db PATH ...
//   korvane-manager check   --db PATH
//   korvane-manager backup  --db PATH --to FILE
//   korvane-manager proxy   --listen IPV4 --upstream IPV4 [--log FILE] [--summary] [--mirror-source]
//
// Exit codes: common/exit_codes.h.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <korvane/korvane.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "common/exit_codes.h"
#include "common/files.h"
#include "common/listener.h"
#include "common/log.h"
#include "common/notify.h"
#include "common/refusal.h"
#include "common/text.h"
#include "control/control_socket.h"
#include "control/store_requests.h"
#include "conventions/command_line.h"
#include "conventions/messages.h"
#include "core/password_key.h"
#include "protocol/passwords.h"
#include "protocol/protocol.h"
#include "proxy/proxy_command.h"
#include "server/server.h"
#include "server/startup.h"
#include "store/store.h"
#include "store/store_lock.h"
#include "support/wipe.h"
#include "wire/name_field.h"

namespace {

// The most bytes taken from the password file; the rest is not read. A first line longer than this
// is cut, but 4096 bytes of UTF-8 still make well over 15 units, so ReadAdminPassword refuses it
// instead of accepting a shortened password.
constexpr size_t PASSWORD_FILE_LIMIT = 4096;

// Prints the message and hands back the exit code for failed work, so that a caller can write
// `return Fail(...)`. OpenStore and StoreIsSound use it just for the message and drop the number.
// The text goes through %s, so a percent sign in a path is printed as it is.
int Fail(const std::string &message) {
    std::fprintf(stderr, "korvane-manager: %s\n", message.c_str());
    return EXIT_FAILED;
}

// Reads the administrator's password: the file's first line, UTF-8, 6 to 15
// UTF-16 units. The text is wiped from every buffer that held it.
bool ReadAdminPassword(const std::string &path, std::u16string *units, std::string *error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        std::fprintf(stderr, "korvane-manager: warning: %s can be read by others than its owner\n", path.c_str());
    }
    std::string line;
    if (!ReadFirstLine(path, "the password file", PASSWORD_FILE_LIMIT, &line, error)) {
        return false;
    }
    const bool decoded = Utf8ToUnits(line, units);
    WipeSecret(line.data(), line.size());
    if (!decoded || units->size() < KORVANE_MIN_PASSWORD_UNITS || units->size() > KORVANE_MAX_PASSWORD_UNITS) {
        if (!units->empty()) {
            WipeSecret(units->data(), units->size() * sizeof(char16_t));
        }
        *error = "the administrator's password must be 6 to 15 UTF-16 units of UTF-8 text on the file's first line";
        return false;
    }
    return true;
}

// Splits at the dots and needs exactly four numbers of 0 to 255. *version is written after all
// four have passed, so a malformed text leaves the default in place.
bool ParseVersionBytes(const std::string &text, std::array<uint8_t, 4> *version) {
    std::array<uint32_t, 4> parts{};
    size_t part = 0;
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '.') {
            // The count is tested before parts[part] is touched: in "1.2.3.4.5" the fifth piece
            // arrives with part at 4 and is refused without an access beyond the array.
            if (part == 4 || !ParseDecimal(std::string_view(text).substr(start, i - start), 255, &parts[part])) {
                return false;
            }
            ++part;
            start = i + 1;
        }
    }
    // Too few numbers end here: "1.2.3" leaves part at 3.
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
    // For example 258, which is 0x00000102, becomes the bytes 2, 1, 0, 0. The shifts give this
    // order on a machine of either byte order.
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

// The inverse of ValueBytes: 2, 1, 0, 0 gives 2 + 256 = 258 again, so `servers list` shows the
// number given to `servers add`. Each byte is widened before its shift, since a byte of 128 or
// more shifted by 24 as an int would reach the sign bit.
uint32_t ValueNumber(const std::array<uint8_t, 4> &bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

// False when the text is not valid UTF-8 or when NameKeyFromUnits refuses the units; *key is to be
// used after true alone.
bool NameKeyFromText(const std::string &text, NameKey *key) {
    std::u16string units;
    return Utf8ToUnits(text, &units) && NameKeyFromUnits(units, key);
}

// The hash of the administrator's password read from passwordFile, by
// ReadAdminPassword's rules; false, with the reason, when there is none.
bool HashAdminPassword(const std::string &passwordFile, uint32_t iterations, std::string *hash,
                       std::string *error) {
    std::u16string units;
    if (!ReadAdminPassword(passwordFile, &units, error)) {
        return false;
    }
    uint8_t bytes[PASSWORD_BLOCK_SIZE] = {};
    EncodeName(units.c_str(), bytes);
    *hash = HashPassword(bytes, 2 * units.size(), iterations);
    WipeSecret(bytes, sizeof bytes);
    WipeSecret(units.data(), units.size() * sizeof(char16_t));
    if (hash->empty()) {
        *error = "cannot hash the administrator's password";
        return false;
    }
    return true;
}

int RunInit(const std::string &db, const std::string &passwordFile, uint32_t iterations) {
    std::string hash;
    std::string error;
    if (!HashAdminPassword(passwordFile, iterations, &hash, &error)) {
        return Fail(error);
    }
    auto store = Store::Create(db, hash, &error);
    if (store == nullptr) {
        return Fail("cannot create the store: " + error);
    }
    std::printf("created %s\n", db.c_str());
    return 0;
}

// Limits of the serving process, set before any thread exists: a file that
// reaches the size limit fails its write (a full store, 27) instead of ending
// the process, and a crash leaves no core dump holding the key unless asked.
void LimitServingProcess(bool allowCoreDumps) {
    ::signal(SIGXFSZ, SIG_IGN);
    if (!allowCoreDumps) {
        // Soft and hard limit are both zero, so a process without privileges cannot raise the
        // limit again later.
        const rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
    }
}

// Prints the reason itself when opening fails. A caller that gets null returns EXIT_FAILED without
// a second message.
std::unique_ptr<Store> OpenStore(const std::string &db) {
    std::string error;
    auto store = Store::Open(db, &error);
    if (store == nullptr) {
        Fail("cannot open the store " + db + ": " + error);
    }
    return store;
}

const char *StoreResultText(StoreResult result) {
    // There is no default case, so a compiler that checks switches over enums can point out a new
    // StoreResult without a text. Failure leaves the switch and shares the last return, which also
    // covers a value outside the enum.
    switch (result) {
    case StoreResult::Ok:
        return "done";
    case StoreResult::NoSuchEntry:
        return "no such server";
    case StoreResult::Exists:
        return "a server of that name exists already";
    case StoreResult::Full:
        // The number in this text is written out by hand, while RunServers passes SERVER_LIST_MAX
        // as the limit; whoever changes the limit has to look at this text too.
        return "the server list is full (1024 servers)";
    case StoreResult::Failure:
        break;
    }
    return "the store failed";
}

// The defaults of the settings that `serve` fills: each option starts at the
// value of the setting it sets.
const ServerOptions OPTION_DEFAULTS{};
const ManagerConfig CONFIG_DEFAULTS{};

// The logins' hash threads: half the processors, and never fewer than the
// server's default.
size_t DefaultHashThreads() {
    // hardware_concurrency may return 0 when the count is unknown; the half is then 0 and the
    // server's default stands. With 16 processors the half is 8, used when the default is not
    // larger.
    return std::max<size_t>(OPTION_DEFAULTS.hashThreads, std::thread::hardware_concurrency() / 2);
}

// "A.B.C.D" of the probe reply's version bytes.
std::string VersionText(const std::array<uint8_t, 4> &version) {
    // to_string turns each byte into an int first, so 65 prints as "65" and not as a letter. The
    // result has the form that ParseVersionBytes reads, which lets the default version pass
    // through the same parsing as one from the command line.
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]) + "." +
           std::to_string(version[3]);
}

struct InitArguments {
    std::string db;
    std::string passwordFile;
    uint32_t iterations = DEFAULT_HASH_ITERATIONS;
};

struct ServeArguments {
    std::string db;
    std::string log;
    std::string listen;
    std::string inject;
    std::string versionText = VersionText(CONFIG_DEFAULTS.version);
    unsigned rule = CONFIG_DEFAULTS.versionRule;
    unsigned workers = static_cast<unsigned>(OPTION_DEFAULTS.workers);
    unsigned readTimeoutMs = static_cast<unsigned>(OPTION_DEFAULTS.readTimeout.count());
    unsigned faultDelayMs = static_cast<unsigned>(OPTION_DEFAULTS.fault.delay.count());
    unsigned maxConnections = static_cast<unsigned>(OPTION_DEFAULTS.maxConnections);
    unsigned maxPendingPerPeer = static_cast<unsigned>(OPTION_DEFAULTS.maxPendingPerPeer);
    unsigned sessionIdle = static_cast<unsigned>(CONFIG_DEFAULTS.sessionIdle.count());
    unsigned sessionsPerPeer = static_cast<unsigned>(CONFIG_DEFAULTS.sessionsPerPeer);
    unsigned loginFailures = CONFIG_DEFAULTS.loginFailures;
    unsigned loginDelayMax = static_cast<unsigned>(CONFIG_DEFAULTS.loginDelayMax.count());
    unsigned peerPrefix = CONFIG_DEFAULTS.peerPrefix;
    uint64_t trustedSeconds = static_cast<uint64_t>(CONFIG_DEFAULTS.trustedFor.count());
    std::vector<std::string> trustedPeers;
    unsigned loginFailuresPerMinute = CONFIG_DEFAULTS.loginFailuresPerWindow;
    unsigned loginFailureWindow = static_cast<unsigned>(CONFIG_DEFAULTS.loginFailureWindow.count());
    size_t hashThreads = DefaultHashThreads();
    size_t logQueue = OPTION_DEFAULTS.logQueue;
    unsigned logSummary = static_cast<unsigned>(OPTION_DEFAULTS.logSummary.count());
    uint64_t logMaxBytes = 0;
    uint64_t logMinFreeBytes = 0;
    bool allowCoreDumps = false;
    uint32_t iterations = CONFIG_DEFAULTS.hashIterations;
};

// Shared by add, remove and list. Just one of them can be parsed in a run, so they do not
// overwrite each other's fields: list uses db alone, remove also the name, add everything.
struct ServersArguments {
    std::string db;
    std::string name;
    uint32_t value1 = 0;
    uint32_t value2 = 0;
};

// Of check and backup.
struct StoreArguments {
    std::string db;
    std::string to;
};

enum class Command { Init, AdminPassword, Serve, ServersAdd, ServersRemove, ServersList, Check, Backup, Proxy };

struct Arguments {
    Command command = Command::Init;
    InitArguments init;
    InitArguments adminPassword;  // the store and the new password, hashed as init hashes it
    ServeArguments serve;
    ServersArguments servers;
    StoreArguments store;
    ProxyArguments proxy;
};

CLI::App *AddInitCommand(CLI::App &app, InitArguments &init) {
    CLI::App *command = app.add_subcommand("init", "Create a new store holding the administrator's password hash");
    command->add_option("--db", init.db, "Path of the SQLite store to create")->required();
    command
        ->add_option("--admin-password-file", init.passwordFile,
                     "File whose first line is the password of \"admin\" (6 to 15 characters)")
        ->required();
    command->add_option("--hash-iterations", init.iterations, "PBKDF2 iterations of the password hash")
        ->check(conventions::within(MIN_HASH_ITERATIONS, 100000000));
    return command;
}

CLI::App *AddAdminPasswordCommand(CLI::App &app, InitArguments &change) {
    CLI::App *command = app.add_subcommand(
        "admin-password", "Change the administrator's password of a store (by the running serve, when one serves it)");
    command->add_option("--db", change.db, "Path of the store (made by init)")->required();
    command
        ->add_option("--new-password-file", change.passwordFile,
                     "File whose first line is the new password of \"admin\" (6 to 15 characters)")
        ->required();
    command->add_option("--hash-iterations", change.iterations, "PBKDF2 iterations of the password hash")
        ->check(conventions::within(MIN_HASH_ITERATIONS, 100000000));
    return command;
}

// The options of `serve` that bound its connections, sessions and logins.
void AddServeLimits(CLI::App &command, ServeArguments &serve) {
    command
        .add_option("--workers", serve.workers,
                    "Threads accepting connections and answering the requests there at once; as many again answer "
                    "requests that arrive slowly")
        ->check(conventions::within(1, 256));
    command.add_option("--read-timeout-ms", serve.readTimeoutMs, "Time a client has to send its whole request")
        ->check(conventions::within(10, 600000));
    command
        .add_option("--max-connections", serve.maxConnections,
                    "Connections open at once; at the limit the oldest connection without a whole request of "
                    "the peer address with the most of them is closed")
        ->check(conventions::within(1, 65536));
    command
        .add_option("--max-pending-per-peer", serve.maxPendingPerPeer,
                    "Connections of one peer address without a whole request yet; at the limit its oldest is "
                    "closed")
        ->check(conventions::within(1, 65536));
    command.add_option("--session-idle-s", serve.sessionIdle, "Seconds after which an unused session ends; 0: never")
        ->check(conventions::within(0, 31536000));
    command
        .add_option("--sessions-per-peer", serve.sessionsPerPeer,
                    "Sessions of one peer address; a further login ends its least recently used one")
        ->check(conventions::within(1, 1024));
    command
        .add_option("--login-failures", serve.loginFailures,
                    "Failed logins in a row from one peer address before its logins are refused for a delay; "
                    "0: no limit")
        ->check(conventions::within(0, 1000000));
    command
        .add_option("--login-delay-max-s", serve.loginDelayMax,
                    "Longest delay of a peer address's logins, which doubles with each further failure")
        ->check(conventions::within(1, 86400));
}

// The options of `serve` that guard logins against floods and guessing.
void AddServeLoginGuards(CLI::App &command, ServeArguments &serve) {
    command
        .add_option("--peer-prefix", serve.peerPrefix,
                    "Leading bits of an IPv4 address that make one peer for the per-peer limits and the hash "
                    "queue (24 groups a /24 network)")
        ->check(conventions::within(0, 32));
    command
        .add_option("--trusted-s", serve.trustedSeconds,
                    "Seconds an address stays trusted after a successful login; its logins are hashed first")
        ->check(conventions::within(0, uint64_t{10} * 365 * 86400));
    command.add_option("--trusted-peers", serve.trustedPeers,
                       "An address or block A.B.C.D/N that is always trusted (repeatable)");
    command
        .add_option("--login-failures-per-minute", serve.loginFailuresPerMinute,
                    "Failed logins hashed within the budget's window across all peers, past which logins of "
                    "untrusted addresses are answered delayed without a hash; 0: no budget")
        ->check(conventions::within(0, 1000000));
    command
        .add_option("--login-failure-window-s", serve.loginFailureWindow,
                    "Length of the sliding window of --login-failures-per-minute, in seconds")
        ->check(conventions::within(1, 86400));
}

// "A.B.C.D" or "A.B.C.D/N" into a block; false when it is neither.
bool ParseBlock(const std::string &text, PeerBlock *block) {
    const size_t slash = text.find('/');
    uint8_t bytes[4] = {};
    uint32_t prefix = 32;
    if (!ParseIpv4(text.substr(0, slash), bytes) ||
        (slash != std::string::npos && !ParseDecimal(std::string_view(text).substr(slash + 1), 32, &prefix))) {
        return false;
    }
    PeerAddress address = 0;
    std::memcpy(&address, bytes, 4);
    block->prefix = prefix;
    block->network = PeerGroup(address, prefix);
    return true;
}

CLI::App *AddServeCommand(CLI::App &app, ServeArguments &serve) {
    CLI::App *command =
        app.add_subcommand("serve", "Answer the library's requests on TCP port 9734 until SIGINT or SIGTERM");
    command->add_option("--db", serve.db, "Path of the store (made by init)")->required();
    command->add_option("--listen", serve.listen, "IPv4 address to listen on (port 9734)")->required();
    command->add_option("--inject", serve.inject,
                        "Misbehave on purpose: FAULT or FAULT@REQUEST; FAULT one of delay, split-header, "
                        "close-mid-body, wrong-command, extra-bytes, no-reply, trickle; REQUEST one of " +
                            FaultTargetNames());
    command->add_option("--fault-delay-ms", serve.faultDelayMs, "Pause of the delay fault")
        ->check(conventions::within(0, 600000));
    command->add_option("--version-bytes", serve.versionText, "Version A.B.C.D in the probe reply (bytes 62-65)");
    command->add_option("--rule", serve.rule, "Version rule selector in the probe reply (byte 12)")
        ->check(conventions::within(0, 255));
    AddServeLimits(*command, serve);
    AddServeLoginGuards(*command, serve);
    command->add_option("--hash-threads", serve.hashThreads, "Threads running password hashes (logins)")
        ->check(conventions::within(1, 256));
    command->add_option("--log-queue", serve.logQueue, "Log lines waiting to be written; more are dropped and counted")
        ->check(conventions::within(1, 10000000));
    command
        ->add_option("--log-summary-s", serve.logSummary,
                     "Seconds between the log lines that sum up connections without a whole request")
        ->check(conventions::within(1, 86400));
    command->add_option("--log", serve.log,
                        "File the log is appended to (made with mode 0640), reopened on SIGHUP (default: "
                        "standard error)");
    // Byte counts up to 2^62, beyond any filesystem's size.
    constexpr uint64_t LOG_BYTES_LIMIT = uint64_t{1} << 62;
    command
        ->add_option("--log-max-bytes", serve.logMaxBytes,
                     "Bytes of a --log file after which request lines stop until it is reopened (0: no limit)")
        ->check(conventions::within(0, LOG_BYTES_LIMIT));
    command
        ->add_option("--log-min-free-bytes", serve.logMinFreeBytes,
                     "Free bytes on the --log file's filesystem below which request lines stop (0: no limit)")
        ->check(conventions::within(0, LOG_BYTES_LIMIT));
    command->add_flag("--allow-core-dumps", serve.allowCoreDumps,
                      "Leave core dumps on (they may hold the password key)");
    command->add_option("--hash-iterations", serve.iterations, "PBKDF2 iterations of new password hashes")
        ->check(conventions::within(MIN_HASH_ITERATIONS, 100000000));
    return command;
}

// Two of the three: a parsed `servers` that is neither is `servers remove`.
struct ServersCommands {
    CLI::App *add;
    CLI::App *list;
};

ServersCommands AddServersCommands(CLI::App &app, ServersArguments &servers) {
    CLI::App *command = app.add_subcommand("servers", "Edit the server list that the manager hands out");
    command->require_subcommand(0, 1);
    CLI::App *add = command->add_subcommand("add", "Add a server");
    add->add_option("--db", servers.db, "Path of the store")->required();
    add->add_option("name", servers.name, "Server name, 1 to 15 UTF-16 units")->required();
    add->add_option("value1", servers.value1, "First 32-bit value")
        ->required()
        ->check(conventions::within(0, UINT32_MAX));
    add->add_option("value2", servers.value2, "Second 32-bit value")
        ->required()
        ->check(conventions::within(0, UINT32_MAX));
    CLI::App *remove = command->add_subcommand("remove", "Remove a server");
    remove->add_option("--db", servers.db, "Path of the store")->required();
    remove->add_option("name", servers.name, "Server name")->required();
    CLI::App *list = command->add_subcommand("list", "List the servers: name, value1, value2");
    list->add_option("--db", servers.db, "Path of the store")->required();
    return {add, list};
}

struct StoreCommands {
    CLI::App *check;
    CLI::App *backup;
};

StoreCommands AddStoreCommands(CLI::App &app, StoreArguments &store) {
    CLI::App *check = app.add_subcommand("check", "Run SQLite's integrity check on the store");
    check->add_option("--db", store.db, "Path of the store")->required();
    CLI::App *backup =
        app.add_subcommand("backup", "Copy the store into a new file, also while serve runs (by the serve)");
    backup->add_option("--db", store.db, "Path of the store")->required();
    backup->add_option("--to", store.to, "Path of the copy, a file that does not exist yet")->required();
    return {check, backup};
}

// Reads the command line into *arguments. False with *exitCode when the
// program ends here: 0 after the help or the version, EXIT_USAGE for a wrong
// command line (CLI11's refusals in the program's words).
bool ParseCommandLine(int argc, char **argv, Arguments *arguments, int *exitCode) {
    CLI::App app{"korvane-manager: the reference manager of the Korvane library"};
    app.name(MANAGER_PROGRAM.name);
    // A missing command is refused after the parse, naming the commands there are.
    app.require_subcommand(0, 1);
    // The version, and the schema version of the stores that init makes and serve takes.
    app.set_version_flag("-V,--version", "korvane-manager " KORVANE_MANAGER_VERSION " (store schema " +
                                             std::to_string(STORE_SCHEMA_VERSION) + ")");
    CLI::App *init = AddInitCommand(app, arguments->init);
    CLI::App *adminPassword = AddAdminPasswordCommand(app, arguments->adminPassword);
    CLI::App *serve = AddServeCommand(app, arguments->serve);
    const ServersCommands servers = AddServersCommands(app, arguments->servers);
    const StoreCommands store = AddStoreCommands(app, arguments->store);
    CLI::App *proxy = AddProxyCommand(app, arguments->proxy);
    // Set last, so that the commands' own help leaves it out.
    app.footer(EXIT_CODES_HELP);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // The help and the version end the run as CLI11 prints them.
        *exitCode = e.get_exit_code() == 0 ? app.exit(e) : Refuse(conventions::parse_refusal(MANAGER_PROGRAM, app, e));
        return false;
    }
    if (conventions::command_missing(app)) {
        *exitCode = Refuse(conventions::missing_command(MANAGER_PROGRAM, app));
        return false;
    }
    if (init->parsed()) {
        arguments->command = Command::Init;
    } else if (adminPassword->parsed()) {
        arguments->command = Command::AdminPassword;
    } else if (serve->parsed()) {
        arguments->command = Command::Serve;
    } else if (servers.list->parsed()) {
        arguments->command = Command::ServersList;
    } else if (servers.add->parsed()) {
        arguments->command = Command::ServersAdd;
    } else if (store.check->parsed()) {
        arguments->command = Command::Check;
    } else if (store.backup->parsed()) {
        arguments->command = Command::Backup;
    } else if (proxy->parsed()) {
        arguments->command = Command::Proxy;
    } else {
        arguments->command = Command::ServersRemove;
    }
    return true;
}

// The server's options and the manager's settings from the command line;
// false, with the reason on stderr, when one of them is malformed.
bool ApplyServeArguments(const ServeArguments &serve, ServerOptions *options, ManagerConfig *config) {
    if (!ParseIpv4(serve.listen, options->listen)) {
        Refuse({"--listen takes an IPv4 address A.B.C.D, not " + conventions::echoed(serve.listen),
                "give an address of this machine, such as 127.0.0.1; " + HelpOf("serve")});
        return false;
    }
    if (!ParseVersionBytes(serve.versionText, &config->version)) {
        Refuse({"--version-bytes takes A.B.C.D with numbers 0 to 255, not " + conventions::echoed(serve.versionText),
                HelpOf("serve")});
        return false;
    }
    std::string error;
    if (!serve.inject.empty() && !ParseFault(serve.inject, &options->fault, &error)) {
        Refuse({"--inject: " + error, "give FAULT or FAULT@REQUEST; " + HelpOf("serve")});
        return false;
    }
    options->fault.delay = std::chrono::milliseconds(serve.faultDelayMs);
    options->workers = serve.workers;
    options->readTimeout = std::chrono::milliseconds(serve.readTimeoutMs);
    options->maxConnections = serve.maxConnections;
    options->maxPendingPerPeer = serve.maxPendingPerPeer;
    options->hashThreads = serve.hashThreads;
    options->logQueue = serve.logQueue;
    options->logSummary = std::chrono::seconds(serve.logSummary);
    options->stopOnSignals = true;
    config->versionRule = static_cast<uint8_t>(serve.rule);
    config->hashIterations = serve.iterations;
    config->sessionIdle = std::chrono::seconds(serve.sessionIdle);
    config->sessionsPerPeer = serve.sessionsPerPeer;
    config->loginFailures = serve.loginFailures;
    config->loginDelayMax = std::chrono::seconds(serve.loginDelayMax);
    config->peerPrefix = serve.peerPrefix;
    config->trustedFor = std::chrono::seconds(static_cast<int64_t>(serve.trustedSeconds));
    config->loginFailuresPerWindow = serve.loginFailuresPerMinute;
    config->loginFailureWindow = std::chrono::seconds(serve.loginFailureWindow);
    for (const std::string &text : serve.trustedPeers) {
        PeerBlock block;
        if (!ParseBlock(text, &block)) {
            Refuse({"--trusted-peers takes A.B.C.D or A.B.C.D/N, not " + conventions::echoed(text), HelpOf("serve")});
            return false;
        }
        config->trustedPeers.push_back(block);
    }
    return true;
}

// The service's signals reach only the server's signal descriptor: they are
// blocked before any thread exists. A client that goes away must not end
// the process either (replies are sent with MSG_NOSIGNAL as well).
void KeepSignalsForTheServer() {
    BlockServiceSignals();
    ::signal(SIGPIPE, SIG_IGN);
}

// Says on stderr that the store at db is damaged, in SQLite's words
// (report), and the ways to recover.
void ReportDamage(const std::string &db, const std::string &report) {
    Fail("the store " + db + " is damaged; SQLite's integrity check reports: " + report +
         "\nkorvane-manager: recover what SQLite can still read with: sqlite3 " + db + " .recover | sqlite3 " + db +
         ".recovered (then check it with korvane-manager check --db " + db +
         ".recovered and serve that), or serve a copy made earlier with korvane-manager backup");
}

// Runs PRAGMA integrity_check on the store; false, with the damage
// reported, when it finds any.
bool StoreIsSound(Store &store, const std::string &db) {
    std::string report;
    if (store.CheckIntegrity(&report)) {
        return true;
    }
    ReportDamage(db, report);
    return false;
}

// The store at db, held alone: its lock taken (*lock keeps it), opened and
// found sound. Null, with the reason on stderr, when another process holds
// the lock or the store cannot be opened or is damaged.
std::unique_ptr<Store> OpenStoreAlone(const std::string &db, Descriptor *lock) {
    std::string error;
    *lock = LockStore(db, &error);
    if (!lock->valid()) {
        Fail(error);
        return nullptr;
    }
    auto store = OpenStore(db);
    if (store == nullptr || !StoreIsSound(*store, db)) {
        return nullptr;
    }
    return store;
}

// A store command's request carried out on the store at db: by the serve
// that holds the store, through its control socket, or, when none serves
// it, here, on the store held alone meanwhile (a damaged store only for the
// requests that read it: sound, when sound is asked). False, with the
// reason on stderr, when neither can be done.
bool CarryOut(const std::string &db, const ControlRequest &request, bool sound, ControlReply *reply) {
    // A serve that has just taken the lock makes its socket a moment later;
    // another command holds the lock only while it works.
    constexpr int ATTEMPTS = 10;
    constexpr int PAUSE_MS = 200;
    std::string error;
    Descriptor lock;
    for (int attempt = 0; attempt < ATTEMPTS && !lock.valid(); ++attempt) {
        error.clear();
        const AskOutcome asked = AskServe(db, request, reply, &error);
        if (asked == AskOutcome::Answered && reply->refused) {
            Fail(reply->text);
            return false;
        }
        if (asked == AskOutcome::Answered) {
            return true;
        }
        if (asked == AskOutcome::Failed) {
            Fail(error);
            return false;
        }
        lock = LockStore(db, &error);
        if (!lock.valid() && attempt + 1 < ATTEMPTS) {
            std::this_thread::sleep_for(std::chrono::milliseconds(PAUSE_MS));
        }
    }
    if (!lock.valid()) {
        Fail(error);
        return false;
    }
    auto store = OpenStore(db);
    if (store == nullptr || (sound && !StoreIsSound(*store, db))) {
        return false;
    }
    *reply = AnswerRequest(*store, request);
    return true;
}

// Changes the administrator's password: the new hash in one transaction of
// a sound store, by its serve when one runs (its next login takes it).
int RunAdminPassword(const InitArguments &change) {
    std::string error;
    ControlRequest request;
    request.verb = ControlVerb::AdminPassword;
    if (!HashAdminPassword(change.passwordFile, change.iterations, &request.hash, &error)) {
        return Fail(error);
    }
    ControlReply reply;
    if (!CarryOut(change.db, request, true, &reply)) {
        return EXIT_FAILED;
    }
    if (reply.result != StoreResult::Ok) {
        return Fail("cannot change the administrator's password in " + change.db);
    }
    std::printf("changed the administrator's password of %s\n", change.db.c_str());
    return 0;
}

// Opens the store and serves it until a stop signal.
int ServeStore(const ServeArguments &serve, const ServerOptions &options, const ManagerConfig &config) {
    std::string notOurs;
    if (!StoreIsTheManagers(serve.db, &notOurs)) {
        return Fail(notOurs);
    }
    Descriptor lock;
    auto store = OpenStoreAlone(serve.db, &lock);
    if (store == nullptr) {
        return EXIT_FAILED;
    }
    std::string unwritable;
    if (!store->CheckWritable(&unwritable)) {
        return Fail("cannot serve the store " + serve.db + ": " + unwritable);
    }
    // No other process may open the store now: the store commands reach it
    // through this socket.
    ControlChannel control;
    std::string controlError;
    if (!control.Open(serve.db, &controlError)) {
        return Fail(controlError);
    }
    Server server;
    const int listenError = server.Listen(options);
    if (listenError != 0) {
        return Fail("cannot listen on " + serve.listen + ":" + std::to_string(MANAGER_PORT) + ": " +
                    std::strerror(listenError));
    }
    if (options.fault.kind != FaultKind::None) {
        LogLine("injecting fault %s%s%s", FaultName(options.fault.kind), options.fault.command < 0 ? "" : " on ",
                options.fault.command < 0 ? "" : CommandName(static_cast<uint8_t>(options.fault.command)));
    }
    control.Start(*store);
    const int code = server.Run(*store, config);
    control.Close();
    return code;
}

int RunServe(const ServeArguments &serve) {
    TakeNotifySocket();
    ServerOptions options;
    ManagerConfig config;
    if (!ApplyServeArguments(serve, &options, &config)) {
        return EXIT_USAGE;
    }
    LimitServingProcess(serve.allowCoreDumps);
    if (!ReadServeKey(&config.key)) {
        return EXIT_USAGE;
    }
    std::string logError;
    if (!serve.log.empty() && !LogToFile(serve.log, &logError)) {
        WipeSecret(&config.key, sizeof config.key);
        return Fail(logError);
    }
    LogLimitFile(serve.logMaxBytes, serve.logMinFreeBytes);
    KeepSignalsForTheServer();
    const int code = ServeStore(serve, options, config);
    WipeSecret(&config.key, sizeof config.key);
    return code;
}

void ListServers(const std::vector<ServerRow> &rows) {
    for (const ServerRow &row : rows) {
        const std::string name = korvane::to_utf8(UnitsFromNameKey(row.name), korvane::Conversion::replace);
        std::printf("%s\t%u\t%u\n", name.c_str(), ValueNumber(row.value1), ValueNumber(row.value2));
    }
}

int RunServers(Command command, const ServersArguments &servers) {
    ControlRequest request;
    request.verb = command == Command::ServersList  ? ControlVerb::ServersList
                   : command == Command::ServersAdd ? ControlVerb::ServersAdd
                                                    : ControlVerb::ServersRemove;
    if (command != Command::ServersList && !NameKeyFromText(servers.name, &request.name)) {
        return Refuse({"a server name is 1 to 15 UTF-16 units of UTF-8 text, not " + conventions::echoed(servers.name),
                       HelpOf(command == Command::ServersAdd ? "servers add" : "servers remove")});
    }
    request.value1 = ValueBytes(servers.value1);
    request.value2 = ValueBytes(servers.value2);
    ControlReply reply;
    if (!CarryOut(servers.db, request, false, &reply)) {
        return EXIT_FAILED;
    }
    if (command == Command::ServersList) {
        if (reply.result != StoreResult::Ok) {
            return Fail("cannot read the server list");
        }
        ListServers(reply.rows);
        return 0;
    }
    if (reply.result != StoreResult::Ok) {
        return Fail(StoreResultText(reply.result));
    }
    return 0;
}

// The copy of a store: image written into a new file at path (mode 0600),
// never over a file or through a symbolic link, and synced. False with the
// reason when it cannot be made; no part of it is left then.
bool WriteCopy(const std::string &path, const std::string &image, std::string *error) {
    Descriptor file = CreateNewFile(path, 0600, error);
    if (!file.valid()) {
        return false;
    }
    size_t written = 0;
    while (written < image.size()) {
        const ssize_t n = ::write(file.get(), image.data() + written, image.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (written != image.size() || ::fsync(file.get()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        file.Close();
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

// check: the integrity check; backup: the copy of one moment.
int RunStoreCommand(Command command, const StoreArguments &arguments) {
    ControlRequest request;
    request.verb = command == Command::Check ? ControlVerb::Check : ControlVerb::Backup;
    const std::string refusal = "cannot copy the store " + arguments.db + " to " + arguments.to + ": ";
    // Before the copy is asked for: a name that is taken (by a symbolic link
    // too, dangling or not) is refused as the copy's file would refuse it.
    struct stat taken {};
    if (command == Command::Backup && ::lstat(arguments.to.c_str(), &taken) == 0) {
        return Fail(refusal + (S_ISLNK(taken.st_mode)
                                   ? arguments.to + " is a symbolic link; the file is made new, never through a link"
                                   : "the file exists already: " + arguments.to));
    }
    ControlReply reply;
    if (!CarryOut(arguments.db, request, false, &reply)) {
        return EXIT_FAILED;
    }
    if (command == Command::Check) {
        if (reply.result != StoreResult::Ok) {
            ReportDamage(arguments.db, reply.text);
            return EXIT_FAILED;
        }
        std::printf("%s: ok\n", arguments.db.c_str());
        return 0;
    }
    std::string error = reply.text;
    if (reply.result != StoreResult::Ok || !WriteCopy(arguments.to, reply.image, &error)) {
        return Fail(refusal + error);
    }
    std::printf("copied %s to %s\n", arguments.db.c_str(), arguments.to.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    Arguments arguments;
    int exitCode = 0;
    if (!ParseCommandLine(argc, argv, &arguments, &exitCode)) {
        return exitCode;
    }
    switch (arguments.command) {
    case Command::Init:
        return RunInit(arguments.init.db, arguments.init.passwordFile, arguments.init.iterations);
    case Command::AdminPassword:
        return RunAdminPassword(arguments.adminPassword);
    case Command::Serve:
        return RunServe(arguments.serve);
    case Command::ServersAdd:
    case Command::ServersRemove:
    case Command::ServersList:
        return RunServers(arguments.command, arguments.servers);
    case Command::Check:
    case Command::Backup:
        return RunStoreCommand(arguments.command, arguments.store);
    case Command::Proxy:
        return RunProxyCommand(arguments.proxy);
    }
    return EXIT_FAILED;
}

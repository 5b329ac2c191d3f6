// Each library operation against a responder on loopback, paired in the same
// loop with its floor: a raw-socket client that sends the very request bytes
// the library sent and reads the same reply from the same responder; for an
// operation that carries a password it also reads the key setting and
// encrypts a block, and a list floor frees its previous list and makes one
// cleared block of the library's node size per entry, the entry's bytes
// copied into it. Library and floor alternate call by call, so
// drift on a busy machine hits both alike; the counters give each one's mean
// and the ratio. A second family pairs each operation with the time-out
// setting KORVANE_TIMEOUT_MS=10000 against the same operation with it unset.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvane/korvane.h"
#include "responder.h"
#include "support/hex.h"
#include "support/random_key.h"
#include "support/wipe.h"

namespace {

using Clock = std::chrono::steady_clock;

const char16_t ADMIN_PASSWORD[] = u"bench-admin-pw";
const char16_t USER[] = u"bench-user";

bench::Responder &Manager() {
    static bench::Responder responder;
    return responder;
}

bench::Responder &OldManager() {
    static bench::Responder responder(true);
    return responder;
}

bool Login() {
    return LoginAdministrator(Manager().address().data(), ADMIN_PASSWORD, 7) == 1;
}

// The floor: the frame built (each byte written once, copied from the bytes
// the library sent), one connection, one send, the header, the body into a
// block of the declared size, close.
uint8_t *RawExchange(const std::array<uint8_t, 4> &ip, const bench::Bytes &request) {
    static uint8_t frame[REQUEST_BUFFER_SIZE];
    if (request.size() > sizeof frame) return nullptr;
    std::memcpy(frame, request.data(), request.size());
    benchmark::ClobberMemory();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(MANAGER_PORT);
    std::memcpy(&address.sin_addr, ip.data(), 4);
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return nullptr;
    uint8_t *reply = nullptr;
    uint8_t header[FRAME_HEADER_SIZE];
    if (::connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::send(s, frame, request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()) &&
        ::recv(s, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
        const size_t total = FrameTotalLength(header);
        reply = total >= sizeof header ? static_cast<uint8_t *>(std::malloc(total)) : nullptr;
        size_t held = sizeof header;
        if (reply != nullptr) {
            std::memcpy(reply, header, sizeof header);
            while (held < total) {
                ssize_t count = ::recv(s, reply + held, total - held, 0);
                if (count <= 0) break;
                held += static_cast<size_t>(count);
            }
        }
        if (held != total) {
            std::free(reply);
            reply = nullptr;
        }
    }
    ::close(s);
    return reply;
}

// What the contract asks of an operation that carries a password, beyond
// its exchange: the key setting read (exactly one of the two variables set,
// 48 hexadecimal digits) and one 32-byte block encrypted with Triple-DES
// under it, the key wiped after use.
bool PasswordFloor() {
    const char *text = std::getenv("KORVANE_PASSWORD_KEY");
    if (text == nullptr || std::getenv("KORVANE_PASSWORD_KEY_FILE") != nullptr) return false;
    uint8_t key[24];
    if (std::strlen(text) != 2 * sizeof key || !ParseHexBytes(text, sizeof key, key)) {
        WipeSecret(key, sizeof key);
        return false;
    }
    static EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, "DES-EDE3-ECB", nullptr);
    uint8_t plain[32] = {0, 'b', 0, 'e', 0, 'n', 0, 'c', 0, 'h'};
    uint8_t block[32];
    int written = 0;
    EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
    const bool done = cipher != nullptr && context != nullptr &&
                      EVP_EncryptInit_ex2(context, cipher, key, nullptr, nullptr) == 1 &&
                      EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                      EVP_EncryptUpdate(context, block, &written, plain, sizeof plain) == 1 &&
                      written == static_cast<int>(sizeof plain);
    EVP_CIPHER_CTX_free(context);
    WipeSecret(key, sizeof key);
    benchmark::DoNotOptimize(block);
    return done;
}

// The list a baseline keeps: per entry one block of the library's node
// size, taken from the heap as the library takes it (malloc, then cleared),
// with the entry's bytes copied into it, linked.
struct BaseNode {
    BaseNode *next;
};
BaseNode *baseList = nullptr;

void FreeBaseList() {
    while (baseList != nullptr) {
        BaseNode *next = baseList->next;
        std::free(baseList);
        baseList = next;
    }
}

// The entries are those of reply from offset on, entrySize bytes each.
void BaseListOf(const uint8_t *reply, size_t offset, size_t entrySize, size_t count, size_t nodeSize) {
    FreeBaseList();
    BaseNode *tail = nullptr;
    const size_t copied = std::min(entrySize, nodeSize - sizeof(BaseNode));
    const uint8_t *entry = reply + offset;
    for (size_t i = 0; i < count; ++i, entry += entrySize) {
        auto *node = static_cast<BaseNode *>(std::malloc(nodeSize));
        if (node == nullptr) continue;
        std::memset(node, 0, nodeSize);
        std::memcpy(reinterpret_cast<uint8_t *>(node) + sizeof(BaseNode), entry, copied);
        if (tail == nullptr)
            baseList = node;
        else
            tail->next = node;
        tail = node;
    }
}

// Captures the requests the library sends in one call of op.
template <typename Op>
std::vector<bench::Bytes> Capture(bench::Responder &responder, Op op, std::initializer_list<uint8_t> commands) {
    responder.Record(true);
    op();
    responder.Record(false);
    std::vector<bench::Bytes> requests;
    for (uint8_t command : commands) requests.push_back(responder.LastRequest(command));
    return requests;
}

template <typename Lib, typename Base>
void Paired(benchmark::State &state, Lib lib, Base base) {
    double libNs = 0;
    double baseNs = 0;
    uint64_t n = 0;
    for (auto _ : state) {
        const bool libFirst = (n & 1) == 0;
        const auto t0 = Clock::now();
        const bool firstOk = libFirst ? lib() : base();
        const auto t1 = Clock::now();
        const bool secondOk = libFirst ? base() : lib();
        const auto t2 = Clock::now();
        const double first = std::chrono::duration<double, std::nano>(t1 - t0).count();
        const double second = std::chrono::duration<double, std::nano>(t2 - t1).count();
        libNs += libFirst ? first : second;
        baseNs += libFirst ? second : first;
        ++n;
        if (!firstOk || !secondOk) {
            state.SkipWithError(!(libFirst ? firstOk : secondOk) ? "library call failed" : "baseline failed");
            break;
        }
    }
    if (n > 0) {
        state.counters["library_us"] = libNs / static_cast<double>(n) / 1000.0;
        state.counters["baseline_us"] = baseNs / static_cast<double>(n) / 1000.0;
        state.counters["ratio"] = libNs / baseNs;
    }
}

void Fail(benchmark::State &state, const char *what) {
    state.SkipWithError(what);
}

void BM_Login(benchmark::State &state) {
    if (!Login()) return Fail(state, "login");
    auto requests = Capture(Manager(), Login, {MSG_MANAGER_INFO_QUERY, MSG_LOGIN});
    Paired(state, Login, [&] {
        if (!PasswordFloor()) return false;
        uint8_t *a = RawExchange(Manager().address(), requests[0]);
        uint8_t *b = RawExchange(Manager().address(), requests[1]);
        const bool ok = a != nullptr && b != nullptr;
        std::free(a);
        std::free(b);
        return ok;
    });
}

// The one version query that crosses the network: GetMgrVersion only copies
// the text that the probe stored, so the query measured is the probe itself.
// A manager too old for the version rule ends the login after the probe.
void BM_VersionQuery(benchmark::State &state) {
    auto probe = [] {
        return LoginAdministrator(OldManager().address().data(), ADMIN_PASSWORD, 7) == 0 &&
               MatrixGetLastError() == ERR_MANAGER_TOO_OLD;
    };
    if (!probe()) return Fail(state, "probe");
    auto requests = Capture(OldManager(), probe, {MSG_MANAGER_INFO_QUERY});
    Paired(state, probe, [&] {
        // The login makes its password block before the probe.
        if (!PasswordFloor()) return false;
        uint8_t *a = RawExchange(OldManager().address(), requests[0]);
        std::free(a);
        return a != nullptr;
    });
    (void)Login();
}

template <typename Op>
void Single(benchmark::State &state, Op op, uint8_t command, bool password = false) {
    if (!Login()) return Fail(state, "login");
    if (!op()) return Fail(state, "first call");
    auto requests = Capture(Manager(), op, {command});
    Paired(state, op, [&] {
        if (password && !PasswordFloor()) return false;
        uint8_t *a = RawExchange(Manager().address(), requests[0]);
        std::free(a);
        return a != nullptr;
    });
}

template <typename Op>
void Listing(benchmark::State &state, Op op, uint8_t command, size_t count, size_t nodeSize, size_t offset,
             size_t entrySize) {
    if (!Login()) return Fail(state, "login");
    if (!op()) return Fail(state, "first call");
    auto requests = Capture(Manager(), op, {command});
    Paired(state, op, [&] {
        uint8_t *a = RawExchange(Manager().address(), requests[0]);
        if (a != nullptr) BaseListOf(a, offset, entrySize, count, nodeSize);
        std::free(a);
        return a != nullptr;
    });
    FreeBaseList();
}

void BM_AddUser(benchmark::State &state) {
    Single(
        state, [] { return AddMatrixUser(USER, u"user-password") == 1; }, MSG_ADD_USER, true);
}
void BM_UpdateUserRename(benchmark::State &state) {
    Single(
        state, [] { return UpdateMatrixUser(USER, u"renamed-user", nullptr) == 1; }, MSG_UPDATE_USER);
}
void BM_UpdateUserPassword(benchmark::State &state) {
    Single(
        state, [] { return UpdateMatrixUser(USER, nullptr, u"new-password") == 1; }, MSG_UPDATE_USER, true);
}
void BM_DeleteUser(benchmark::State &state) {
    Single(
        state, [] { return DeleteMatrixUser(USER) == 1; }, MSG_DELETE_USER);
}
// count valid entries with distinct targets.
std::vector<RightsEntry> Entries(size_t count) {
    std::vector<RightsEntry> entries(count);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i] = RightsEntry{{0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                                 static_cast<uint8_t>(i % 3),
                                 0};
    }
    return entries;
}

void BM_AssignRights(benchmark::State &state) {
    const auto count = static_cast<int32_t>(state.range(0));
    std::vector<RightsEntry> entries = Entries(static_cast<size_t>(count));
    Single(
        state, [&] { return AssignMatrixUserPermissions(USER, entries.data(), count) == 1; }, MSG_RIGHTS_TABLE);
}
void BM_ClearRights(benchmark::State &state) {
    Single(
        state, [] { return ClearMatrixUserRights(USER) == 1; }, MSG_RIGHTS_CONTROL);
}
void BM_GetRights(benchmark::State &state) {
    const auto count = static_cast<size_t>(state.range(0));
    Manager().SetRightsCount(count);
    Listing(
        state, [&] { return GetMatrixUserRights(USER) == static_cast<int32_t>(count); }, MSG_RIGHTS_CONTROL, count,
        sizeof(RightsNode), RIGHTS_TABLE_ENTRIES, RIGHTS_ENTRY_SIZE);
}
void BM_UserList(benchmark::State &state) {
    const auto count = static_cast<size_t>(state.range(0));
    Manager().SetUserCount(count);
    Listing(
        state, [&] { return GetMatrixUserList() == static_cast<int32_t>(count); }, MSG_LIST_QUERY, count,
        sizeof(UserNode), LIST_ENTRIES, USER_ENTRY_SIZE);
}
void BM_ServerList(benchmark::State &state) {
    const auto count = static_cast<size_t>(state.range(0));
    Manager().SetServerCount(count);
    Listing(
        state, [&] { return GetMatrixServerList() == static_cast<int32_t>(count); }, MSG_LIST_QUERY, count,
        sizeof(ServerNode), LIST_ENTRIES, SERVER_ENTRY_SIZE);
}

// The two version texts need no exchange and have no raw counterpart: their
// cost (mostly the guarded write into the caller's buffer) stands alone.
void BM_GetMgrVersion(benchmark::State &state) {
    if (!Login()) return Fail(state, "login");
    char16_t text[32];
    for (auto _ : state) {
        uint32_t capacity = 32;
        if (GetMgrVersion(text, &capacity) != 1) return Fail(state, "GetMgrVersion");
        benchmark::DoNotOptimize(text);
    }
}
void BM_GetApiVersion(benchmark::State &state) {
    char16_t text[32];
    for (auto _ : state) {
        uint32_t capacity = 32;
        if (GetApiVersion(text, &capacity) != 1) return Fail(state, "GetApiVersion");
        benchmark::DoNotOptimize(text);
    }
}

// ------------------------------------------- the time-out setting, set or not

constexpr char TIMEOUT_SETTING[] = "KORVANE_TIMEOUT_MS";

struct SettingCase {
    const char *name;
    std::function<bool()> prepare;  // once, before the pairs
    std::function<bool()> call;
};

const std::vector<SettingCase> &SettingCases() {
    static std::vector<RightsEntry> one = Entries(1);
    static std::vector<RightsEntry> full = Entries(3995);
    auto oldProbe = [] {
        return LoginAdministrator(OldManager().address().data(), ADMIN_PASSWORD, 7) == 0 &&
               MatrixGetLastError() == ERR_MANAGER_TOO_OLD;
    };
    static const std::vector<SettingCase> cases = {
        {"login", [] { return true; }, Login},
        {"version_query", [] { return true; }, oldProbe},
        {"add_user", Login, [] { return AddMatrixUser(USER, u"user-password") == 1; }},
        {"update_rename", Login, [] { return UpdateMatrixUser(USER, u"renamed-user", nullptr) == 1; }},
        {"update_password", Login, [] { return UpdateMatrixUser(USER, nullptr, u"new-password") == 1; }},
        {"delete_user", Login, [] { return DeleteMatrixUser(USER) == 1; }},
        {"assign_1", Login, [] { return AssignMatrixUserPermissions(USER, one.data(), 1) == 1; }},
        {"assign_3995", Login, [] { return AssignMatrixUserPermissions(USER, full.data(), 3995) == 1; }},
        {"clear_rights", Login, [] { return ClearMatrixUserRights(USER) == 1; }},
        {"get_rights_1024",
         [] {
             Manager().SetRightsCount(1024);
             return Login();
         },
         [] { return GetMatrixUserRights(USER) == 1024; }},
        {"user_list_295",
         [] {
             Manager().SetUserCount(295);
             return Login();
         },
         [] { return GetMatrixUserList() == 295; }},
        {"server_list_1024",
         [] {
             Manager().SetServerCount(1024);
             return Login();
         },
         [] { return GetMatrixServerList() == 1024; }},
    };
    return cases;
}

// "library" is the call with the setting at 10000 ms, "baseline" the same
// call with it unset; each side changes the environment once, outside the
// library, so both pay the same for it.
void BM_TimeoutSetting(benchmark::State &state, const SettingCase &c) {
    if (!c.prepare()) return Fail(state, "prepare");
    if (!c.call()) return Fail(state, "first call");
    Paired(
        state,
        [&] {
            ::setenv(TIMEOUT_SETTING, "10000", 1);
            return c.call();
        },
        [&] {
            ::unsetenv(TIMEOUT_SETTING);
            return c.call();
        });
    ::unsetenv(TIMEOUT_SETTING);
}

}  // namespace

BENCHMARK(BM_Login)->UseRealTime();
BENCHMARK(BM_VersionQuery)->UseRealTime();
BENCHMARK(BM_AddUser)->UseRealTime();
BENCHMARK(BM_UpdateUserRename)->UseRealTime();
BENCHMARK(BM_UpdateUserPassword)->UseRealTime();
BENCHMARK(BM_DeleteUser)->UseRealTime();
BENCHMARK(BM_AssignRights)->Arg(1)->Arg(3995)->UseRealTime();
BENCHMARK(BM_ClearRights)->UseRealTime();
BENCHMARK(BM_GetRights)->Arg(1024)->UseRealTime();
BENCHMARK(BM_UserList)->Arg(295)->UseRealTime();
BENCHMARK(BM_ServerList)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Arg(32)
    ->Arg(64)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Arg(1024)
    ->UseRealTime();
BENCHMARK(BM_GetMgrVersion);
BENCHMARK(BM_GetApiVersion);

int main(int argc, char **argv) {
    test_key::SetRandomPasswordKey();
    ::unsetenv(TIMEOUT_SETTING);
    for (const SettingCase &c : SettingCases()) {
        benchmark::RegisterBenchmark((std::string("BM_TimeoutSetting/") + c.name).c_str(),
                                     [&c](benchmark::State &state) { BM_TimeoutSetting(state, c); })
            ->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    (void)LogoutAdministrator();
    return 0;
}

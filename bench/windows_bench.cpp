// korvane-bench-windows: each operation of Korvane.dll against a bare Winsock
// client that sends the same bytes to the same responder, side by side in one
// run, the Windows counterpart of korvane-bench-loopback. The responders are
// those of korvane-bench-responder (a Linux process, started by
// bench/run.sh --windows), named by address on the command line.
//
// Each operation first captures the request bytes that the library sends,
// through a relay on a loopback address of this process that passes every
// request on to the responder and its reply back. Then, in each round, the
// library call and its floor alternate call by call (library first on even
// calls, floor first on odd ones), and the round's ratio is the library's
// time over the floor's. Printed: the median of the rounds' ratios and the
// median time per call of each side.
//
// The floor of an exchange builds the frame (the captured bytes copied into a
// send buffer), opens a socket, connects, sends the frame with one send,
// receives the 20-byte header with one receive, receives the body into a heap
// block of the declared size and closes. An operation that carries a password
// also reads the key setting and encrypts one 32-byte block with Triple-DES
// under it through CryptoAPI (the context acquired once per process, the key
// imported, used, destroyed and wiped per block). A list fetch also frees its
// previous list and allocates one zeroed heap block per entry, the size of
// the library's node.
//
//   korvane-bench-windows --main A.B.C.D --old A.B.C.D --servers1 A.B.C.D
//                         --servers64 A.B.C.D [--rounds 31] [--calls 10]
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "korvane/korvane.h"
#include "support/frames.h"
#include "support/hex.h"
#include "support/test_net.h"
#include "support/wipe.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = frames::Bytes;
using Address = std::array<uint8_t, 4>;

const char16_t ADMIN_PASSWORD[] = u"bench-admin-pw";
const char16_t USER[] = u"bench-user";

// The fifth conversion, %c, catches trailing text: four numbers alone convert four fields and
// pass, four numbers and a letter convert five, three numbers convert three, and the last two are
// refused. *address is written only on success.
bool ParseAddress(const char *text, Address *address) {
    unsigned a, b, c, d;
    char end;
    if (std::sscanf(text, "%u.%u.%u.%u%c", &a, &b, &c, &d, &end) != 4 || a > 255 || b > 255 || c > 255 || d > 255)
        return false;
    *address = {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c), static_cast<uint8_t>(d)};
    return true;
}

sockaddr_in Endpoint(const Address &ip) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(MANAGER_PORT);
    std::memcpy(&address.sin_addr, ip.data(), 4);
    return address;
}

bool ReceiveAll(SOCKET s, uint8_t *bytes, size_t length) {
    size_t held = 0;
    while (held < length) {
        const int count = ::recv(s, reinterpret_cast<char *>(bytes + held), static_cast<int>(length - held), 0);
        if (count <= 0) return false;
        held += static_cast<size_t>(count);
    }
    return true;
}

bool SendAll(SOCKET s, const uint8_t *bytes, size_t length) {
    size_t sent = 0;
    while (sent < length) {
        const int count = ::send(s, reinterpret_cast<const char *>(bytes + sent), static_cast<int>(length - sent), 0);
        if (count <= 0) return false;
        sent += static_cast<size_t>(count);
    }
    return true;
}

// A whole frame from s: the header, then the rest of its declared length.
bool ReceiveFrame(SOCKET s, Bytes *frame) {
    frame->resize(FRAME_HEADER_SIZE);
    if (!ReceiveAll(s, frame->data(), FRAME_HEADER_SIZE)) return false;
    const size_t total = FrameTotalLength(frame->data());
    if (total < FRAME_HEADER_SIZE) return false;
    frame->resize(total);
    return ReceiveAll(s, frame->data() + FRAME_HEADER_SIZE, total - FRAME_HEADER_SIZE);
}

// ------------------------------------------------------------------ the floor

// One exchange as the contract asks it and no more.
uint8_t *RawExchange(const Address &ip, const Bytes &request) {
    // Static, so no call pays for allocating the send buffer. It is shared by all calls, which
    // works because only the main thread runs the floor; the relay's thread uses ReceiveFrame and
    // SendAll instead.
    static uint8_t frame[REQUEST_BUFFER_SIZE];
    if (request.size() > sizeof frame) return nullptr;
    std::memcpy(frame, request.data(), request.size());
    const sockaddr_in address = Endpoint(ip);
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) return nullptr;
    uint8_t *reply = nullptr;
    uint8_t header[FRAME_HEADER_SIZE];
    // The frame must go out in one send and the header come in with one receive; a short count of
    // either is a failed exchange and is not retried, which keeps the floor to the fewest socket
    // calls.
    if (::connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
        ::send(s, reinterpret_cast<const char *>(frame), static_cast<int>(request.size()), 0) ==
            static_cast<int>(request.size()) &&
        ::recv(s, reinterpret_cast<char *>(header), sizeof header, 0) == static_cast<int>(sizeof header)) {
        const size_t total = FrameTotalLength(header);
        // The block is sized by the header's declared total, header included, and belongs to the
        // caller, who frees it with HeapFree. A total below the header size leaves reply null, as
        // does a failed allocation.
        reply = total >= sizeof header ? static_cast<uint8_t *>(::HeapAlloc(::GetProcessHeap(), 0, total)) : nullptr;
        if (reply != nullptr) {
            std::memcpy(reply, header, sizeof header);
            if (!ReceiveAll(s, reply + sizeof header, total - sizeof header)) {
                ::HeapFree(::GetProcessHeap(), 0, reply);
                reply = nullptr;
            }
        }
    }
    ::closesocket(s);
    return reply;
}

bool RawExchanges(const Address &ip, const std::vector<Bytes> &requests) {
    bool ok = true;
    for (const Bytes &request : requests) {
        uint8_t *reply = RawExchange(ip, request);
        ok = ok && reply != nullptr;
        if (reply != nullptr) ::HeapFree(::GetProcessHeap(), 0, reply);
    }
    return ok;
}

// The byte layout CryptoAPI reads for PLAINTEXTKEYBLOB: the header, the key's length, then the key
// itself with no gap between. The 24 bytes are the three 8-byte keys of Triple-DES.
struct KeyBlob {
    BLOBHEADER header;
    DWORD size;
    BYTE key[24];
};

// The key setting read (one variable set, 48 digits) and one block encrypted.
bool PasswordFloor() {
    // Runs once, on the first call. A failure is kept as 0, so every later call returns false
    // instead of trying again.
    static HCRYPTPROV provider = [] {
        HCRYPTPROV made = 0;
        if (!::CryptAcquireContextW(&made, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) made = 0;
        return made;
    }();
    wchar_t wide[64];
    char text[64];
    // A value that fits gives its length without the terminator, so 48 digits give 48; one too
    // long for the buffer gives the size it needs, above 64, and is refused by the same test. The
    // second query gives 0 only when the file variable is absent.
    const DWORD units = ::GetEnvironmentVariableW(L"KORVANE_PASSWORD_KEY", wide, 64);
    if (units != 48 || ::GetEnvironmentVariableW(L"KORVANE_PASSWORD_KEY_FILE", nullptr, 0) != 0 || provider == 0)
        return false;
    for (DWORD i = 0; i <= units; ++i) text[i] = static_cast<char>(wide[i]);
    KeyBlob blob{};
    blob.header.bType = PLAINTEXTKEYBLOB;
    blob.header.bVersion = CUR_BLOB_VERSION;
    blob.header.aiKeyAlg = CALG_3DES;
    blob.size = sizeof blob.key;
    bool done = ParseHexBytes(text, sizeof blob.key, blob.key);
    WipeSecret(text, sizeof text);
    WipeSecret(wide, sizeof wide);
    HCRYPTKEY key = 0;
    done = done && ::CryptImportKey(provider, reinterpret_cast<const BYTE *>(&blob), sizeof blob, 0, 0, &key) != 0;
    WipeSecret(&blob, sizeof blob);
    // The word "bench" in big-endian two-byte units, zero padded to 32 bytes, which is four whole
    // 8-byte cipher blocks and so needs no padding from CryptEncrypt.
    uint8_t block[32] = {0, 'b', 0, 'e', 0, 'n', 0, 'c', 0, 'h'};
    if (done) {
        DWORD mode = CRYPT_MODE_ECB;
        DWORD size = sizeof block;
        // The mode is set explicitly because an imported key starts in CBC. The final flag is
        // FALSE, so no padding block is appended and size has to come back as 32.
        done = ::CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE *>(&mode), 0) != 0 &&
               ::CryptEncrypt(key, 0, FALSE, 0, block, &size, size) != 0 && size == sizeof block;
    }
    if (key != 0) ::CryptDestroyKey(key);
    WipeSecret(block, sizeof block);
    return done;
}

// Only the link is declared; a node is allocated at the size the caller gives, which therefore
// must not be below sizeof(BaseNode).
struct BaseNode {
    BaseNode *next;
};
BaseNode *baseList = nullptr;

// The link is read before its node is freed, and the head ends as null, so a second call does
// nothing.
void FreeBaseList() {
    while (baseList != nullptr) {
        BaseNode *next = baseList->next;
        ::HeapFree(::GetProcessHeap(), 0, baseList);
        baseList = next;
    }
}

// Nodes are appended in order through tail. HEAP_ZERO_MEMORY leaves the link of the newest node
// null, and that null is what ends the walk in FreeBaseList.
void BaseListOf(size_t count, size_t nodeSize) {
    FreeBaseList();
    BaseNode *tail = nullptr;
    for (size_t i = 0; i < count; ++i) {
        auto *node = static_cast<BaseNode *>(::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, nodeSize));
        if (node == nullptr) continue;
        if (tail == nullptr)
            baseList = node;
        else
            tail->next = node;
        tail = node;
    }
}

// ------------------------------------------------------------------ the relay

// Passes each request on to the upstream responder and its reply back,
// keeping every request while recording.
class Relay {
public:
    // The thread starts only once the socket listens, so a client may connect as soon as this
    // returns true. On false no thread runs and no socket is left open.
    bool Start() {
        // An address of the tests' range of its own; one that a program
        // without leases bound first is passed over.
        for (unsigned n = 0; n < 20; ++n) {
            lease_ = test_net::TakeAddress();
            ip_ = lease_.ip();
            listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
            if (listener_ == INVALID_SOCKET) return false;
            const sockaddr_in address = Endpoint(ip_);
            if (::bind(listener_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                ::listen(listener_, 16) == 0) {
                thread_ = std::thread([this] { Serve(); });
                return true;
            }
            ::closesocket(listener_);
        }
        listener_ = INVALID_SOCKET;
        return false;
    }
    // Closing the listener makes the blocked accept fail, which lets the thread leave its loop and
    // be joined. A started relay must be stopped before it is destroyed, since destroying a
    // joinable std::thread ends the process. A second call does nothing.
    void Stop() {
        if (listener_ == INVALID_SOCKET) return;
        stopping_ = true;
        ::closesocket(listener_);
        thread_.join();
        listener_ = INVALID_SOCKET;
    }
    const Address &address() const { return ip_; }
    // The serving thread reads upstream_ without the lock, so set it only while no request is
    // under way.
    void SetUpstream(const Address &ip) { upstream_ = ip; }
    void Record(bool on) {
        std::lock_guard<std::mutex> lock(lock_);
        if (on) requests_.clear();
        recording_ = on;
    }
    // The recorded requests of command, in the order sent.
    std::vector<Bytes> Requests(uint8_t command) const {
        std::lock_guard<std::mutex> lock(lock_);
        std::vector<Bytes> found;
        for (const Bytes &request : requests_)
            if (request[FRAME_COMMAND] == command) found.push_back(request);
        return found;
    }

private:
    void Serve() {
        while (!stopping_) {
            const SOCKET client = ::accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) break;
            Bytes request;
            Bytes reply;
            if (ReceiveFrame(client, &request)) {
                {
                    std::lock_guard<std::mutex> lock(lock_);
                    // Kept before it is passed on, so by the time the caller has its reply the
                    // request is already in the list.
                    if (recording_) requests_.push_back(request);
                }
                const SOCKET up = ::socket(AF_INET, SOCK_STREAM, 0);
                const sockaddr_in address = Endpoint(upstream_);
                // If a step towards the upstream fails, the client's connection is closed without
                // a reply, so the library call being captured sees a broken exchange.
                if (up != INVALID_SOCKET &&
                    ::connect(up, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 &&
                    SendAll(up, request.data(), request.size()) && ReceiveFrame(up, &reply)) {
                    (void)SendAll(client, reply.data(), reply.size());
                }
                if (up != INVALID_SOCKET) ::closesocket(up);
            }
            ::closesocket(client);
        }
    }

    test_net::Lease lease_;
    Address ip_{};
    Address upstream_{};
    SOCKET listener_ = INVALID_SOCKET;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex lock_;
    bool recording_ = false;
    std::vector<Bytes> requests_;
};

// --------------------------------------------------------------- the pairing

struct Result {
    std::string name;
    double ratio = 0;
    double libraryUs = 0;
    double floorUs = 0;
    // When set, main prints "failed" in place of the figures, which may then be zero or partial.
    bool failed = false;
};

// Takes a copy, as it sorts. An even count averages the middle two: 1, 2, 3, 4 give 2.5; no values
// give 0.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Both callables take turns inside each round, so a slow spell of the machine weighs on both sums
// alike. With 10 calls in a round, 2,000,000 ns for the library and 1,600,000 ns for the floor
// give a ratio of 1.25 and per-call times of 200 and 160 microseconds.
Result Paired(const char *name, int rounds, int calls, const std::function<bool()> &library,
              const std::function<bool()> &floor) {
    Result result{name};
    std::vector<double> ratios, libraryTimes, floorTimes;
    for (int round = 0; round < rounds && !result.failed; ++round) {
        double libraryNs = 0;
        double floorNs = 0;
        for (int n = 0; n < calls; ++n) {
            const bool libraryFirst = (n & 1) == 0;
            const auto t0 = Clock::now();
            const bool firstOk = libraryFirst ? library() : floor();
            const auto t1 = Clock::now();
            const bool secondOk = libraryFirst ? floor() : library();
            const auto t2 = Clock::now();
            const double first = std::chrono::duration<double, std::nano>(t1 - t0).count();
            const double second = std::chrono::duration<double, std::nano>(t2 - t1).count();
            libraryNs += libraryFirst ? first : second;
            floorNs += libraryFirst ? second : first;
            if (!firstOk || !secondOk) {
                std::fprintf(stderr, "%s: %s failed\n", name,
                             !(libraryFirst ? firstOk : secondOk) ? "library call" : "floor");
                result.failed = true;
                break;
            }
        }
        ratios.push_back(libraryNs / floorNs);
        libraryTimes.push_back(libraryNs / calls / 1000);
        floorTimes.push_back(floorNs / calls / 1000);
    }
    // The median of the ratios, not the ratio of the medians, so it can differ from the two times
    // printed beside it: library times 100, 200, 300 over floor times 100, 100, 300 give ratios 1,
    // 2, 1 with median 1, while the medians 200 and 100 would give 2.
    result.ratio = Median(ratios);
    result.libraryUs = Median(libraryTimes);
    result.floorUs = Median(floorTimes);
    return result;
}

// Each address needs a responder prepared for its part: old has to answer the probe with a version
// the library refuses, servers1 and servers64 list 1 and 64 servers, and main serves the rest with
// 1024 rights, 295 users and 1024 servers.
struct Managers {
    Address main, old, servers1, servers64;
};

// The session calls name no manager, so the latest login decides where they go: to the relay while
// capturing, to the responder while timing.
bool LoginAt(const Address &ip) { return LoginAdministrator(ip.data(), ADMIN_PASSWORD, 7) == 1; }

// The index is spread over the last two target bytes, high byte first, so the targets differ:
// entry 300 ends in 1, 44 and has level 0. Two bytes hold an index up to 65535.
std::vector<RightsEntry> Entries(size_t count) {
    std::vector<RightsEntry> entries(count);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i] = RightsEntry{{0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                                 static_cast<uint8_t>(i % 3),
                                 0};
    }
    return entries;
}

// Leaves exactly the settings PasswordFloor checks for: 48 digits in one variable and no key file.
// The time-out variable is removed as well, so an inherited value does not reach the library. Must
// run before the first login.
void SetRandomKey() {
    std::random_device source;
    uint8_t key[24];
    for (uint8_t &byte : key) byte = static_cast<uint8_t>(source() & 0xFF);
    char text[49];
    WriteHexDigits(key, sizeof key, text);
    text[48] = '\0';
    ::SetEnvironmentVariableA("KORVANE_PASSWORD_KEY_FILE", nullptr);
    ::SetEnvironmentVariableA("KORVANE_PASSWORD_KEY", text);
    ::SetEnvironmentVariableA("KORVANE_TIMEOUT_MS", nullptr);
    WipeSecret(key, sizeof key);
    WipeSecret(text, sizeof text);
}

}  // namespace

// Captures, pairs and prints one operation after another; a failed operation is recorded and the
// rest still run. It returns 2 for bad arguments, 1 when set-up or an operation fails and 0
// otherwise.
int main(int argc, char **argv) {
    Managers at{};
    int rounds = 31;
    int calls = 10;
    int named = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        Address *target = option == "--main"       ? &at.main
                          : option == "--old"      ? &at.old
                          : option == "--servers1" ? &at.servers1
                          : option == "--servers64" ? &at.servers64
                                                    : nullptr;
        if (target != nullptr) {
            if (!ParseAddress(argv[i + 1], target)) return std::fprintf(stderr, "bad address %s\n", argv[i + 1]), 2;
            ++named;
        } else if (option == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--calls") {
            calls = std::max(1, std::atoi(argv[i + 1]));
        } else {
            return std::fprintf(stderr, "unknown option %s\n", argv[i]), 2;
        }
    }
    if (named != 4) {
        std::fprintf(stderr, "usage: %s --main IP --old IP --servers1 IP --servers64 IP [--rounds N] [--calls N]\n",
                     argv[0]);
        return 2;
    }
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return 1;
    SetRandomKey();
    Relay relay;
    if (!relay.Start()) return std::fprintf(stderr, "relay: no address\n"), 1;

    // The requests that op sends in a session at upstream, through the relay.
    auto capture = [&](const Address &upstream, const std::function<bool()> &op, bool loginFirst) {
        relay.SetUpstream(upstream);
        relay.Record(true);
        // The login goes through the relay and is recorded too, so callers pick out their
        // operation's requests by command code.
        bool ok = (!loginFirst || LoginAt(relay.address())) && op();
        relay.Record(false);
        return ok;
    };

    std::vector<Result> results;
    auto single = [&](const char *name, const Address &ip, const std::function<bool()> &op, uint8_t command,
                      bool password) {
        std::vector<Bytes> requests;
        // The order matters: capture leaves the library logged in at the relay, so LoginAt(ip)
        // moves the session to the responder before anything is timed. The op() after it is an
        // untimed run on that session; its failure, like that of any step before, marks the
        // operation failed.
        if (!capture(ip, op, true) || (requests = relay.Requests(command)).empty() || !LoginAt(ip) || !op()) {
            results.push_back({name, 0, 0, 0, true});
            return;
        }
        requests.resize(1);
        results.push_back(Paired(name, rounds, calls, op, [&] {
            return (!password || PasswordFloor()) && RawExchanges(ip, requests);
        }));
    };
    auto listing = [&](const char *name, const Address &ip, const std::function<bool()> &op, uint8_t command,
                       size_t count, size_t nodeSize) {
        std::vector<Bytes> requests;
        if (!capture(ip, op, true) || (requests = relay.Requests(command)).empty() || !LoginAt(ip) || !op()) {
            results.push_back({name, 0, 0, 0, true});
            return;
        }
        requests.resize(1);
        results.push_back(Paired(name, rounds, calls, op, [&] {
            uint8_t *reply = RawExchange(ip, requests[0]);
            // Frees the nodes of the previous floor call and builds count new ones; the reply's
            // entries are not parsed, only its receipt is required.
            if (reply != nullptr) BaseListOf(count, nodeSize);
            if (reply != nullptr) ::HeapFree(::GetProcessHeap(), 0, reply);
            return reply != nullptr;
        }));
        FreeBaseList();
    };

    {
        // Login with logout: probe, login, logout; one password block.
        auto op = [&] { return LoginAt(at.main) && LogoutAdministrator() == 1; };
        relay.SetUpstream(at.main);
        relay.Record(true);
        const bool ok = LoginAt(relay.address()) && LogoutAdministrator() == 1;
        relay.Record(false);
        std::vector<Bytes> requests;
        // One request of each kind, gathered in the order they go over the wire, since the floor
        // replays the vector from front to back. Fewer than three means that a step was never
        // recorded.
        for (uint8_t command : {MSG_MANAGER_INFO_QUERY, MSG_LOGIN, MSG_LOGOUT}) {
            auto found = relay.Requests(command);
            if (!found.empty()) requests.push_back(found[0]);
        }
        if (!ok || requests.size() != 3) {
            results.push_back({"login_logout", 0, 0, 0, true});
        } else {
            results.push_back(Paired("login_logout", rounds, calls, op,
                                     [&] { return PasswordFloor() && RawExchanges(at.main, requests); }));
        }
    }
    {
        // The version query is the probe: a manager too old ends the login there.
        auto probeAt = [&](const Address &ip) {
            // The refusal is the expected outcome here: a login that succeeds, or fails with
            // another error, counts as a failed operation.
            return LoginAdministrator(ip.data(), ADMIN_PASSWORD, 7) == 0 &&
                   MatrixGetLastError() == ERR_MANAGER_TOO_OLD;
        };
        relay.SetUpstream(at.old);
        relay.Record(true);
        const bool ok = probeAt(relay.address());
        relay.Record(false);
        auto requests = relay.Requests(MSG_MANAGER_INFO_QUERY);
        if (!ok || requests.empty()) {
            results.push_back({"version_query", 0, 0, 0, true});
        } else {
            requests.resize(1);
            // The floor does the password work here too, although the one frame it sends is the
            // probe.
            results.push_back(Paired("version_query", rounds, calls, [&] { return probeAt(at.old); },
                                     [&] { return PasswordFloor() && RawExchanges(at.old, requests); }));
        }
    }
    const std::vector<RightsEntry> one = Entries(1);
    const std::vector<RightsEntry> full = Entries(3995);
    std::vector<RightsEntry> oneCopy = one, fullCopy = full;
    // Each operation repeats with the same arguments rounds times calls, 310 times by default,
    // after two untimed runs, so the responder has to accept the same user again and again.
    single("add_user", at.main, [] { return AddMatrixUser(USER, u"user-password") == 1; }, MSG_ADD_USER, true);
    single("update_rename", at.main, [] { return UpdateMatrixUser(USER, u"renamed-user", nullptr) == 1; },
           MSG_UPDATE_USER, false);
    single("update_password", at.main, [] { return UpdateMatrixUser(USER, nullptr, u"new-password") == 1; },
           MSG_UPDATE_USER, true);
    single("delete_user", at.main, [] { return DeleteMatrixUser(USER) == 1; }, MSG_DELETE_USER, false);
    single("assign_1", at.main, [&] { return AssignMatrixUserPermissions(USER, oneCopy.data(), 1) == 1; },
           MSG_RIGHTS_TABLE, false);
    single("assign_3995", at.main, [&] { return AssignMatrixUserPermissions(USER, fullCopy.data(), 3995) == 1; },
           MSG_RIGHTS_TABLE, false);
    single("clear_rights", at.main, [] { return ClearMatrixUserRights(USER) == 1; }, MSG_RIGHTS_CONTROL, false);
    // The last two arguments size the floor's list: as many blocks as the library is expected to
    // return, each as large as its node.
    listing("get_rights_1024", at.main, [] { return GetMatrixUserRights(USER) == 1024; }, MSG_RIGHTS_CONTROL, 1024,
            sizeof(RightsNode));
    listing("user_list_295", at.main, [] { return GetMatrixUserList() == 295; }, MSG_LIST_QUERY, 295,
            sizeof(UserNode));
    listing("server_list_1", at.servers1, [] { return GetMatrixServerList() == 1; }, MSG_LIST_QUERY, 1,
            sizeof(ServerNode));
    listing("server_list_64", at.servers64, [] { return GetMatrixServerList() == 64; }, MSG_LIST_QUERY, 64,
            sizeof(ServerNode));
    listing("server_list_1024", at.main, [] { return GetMatrixServerList() == 1024; }, MSG_LIST_QUERY, 1024,
            sizeof(ServerNode));
    (void)LogoutAdministrator();
    // Has to come before WSACleanup and before the relay is destroyed, as its thread still waits
    // in accept.
    relay.Stop();

    std::printf("%d rounds of %d calls each side; medians of the rounds\n", rounds, calls);
    std::printf("%-18s %11s %9s %7s\n", "operation", "library us", "floor us", "ratio");
    int failed = 0;
    for (const Result &r : results) {
        if (r.failed) {
            std::printf("%-18s failed\n", r.name.c_str());
            ++failed;
        } else {
            std::printf("%-18s %11.1f %9.1f %7.3f\n", r.name.c_str(), r.libraryUs, r.floorUs, r.ratio);
        }
    }
    ::WSACleanup();
    return failed == 0 ? 0 : 1;
}

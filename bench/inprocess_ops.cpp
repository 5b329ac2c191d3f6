// The library's own work per operation, without the network: every operation
// runs against the in-memory socket group, which hands over ready-made reply
// bytes. Run it under callgrind (bench/run.sh does) to count instructions per
// operation, a figure that does not move with the machine's load; run alone
// it prints nanoseconds per operation.
//
// With --cold every call starts with the caches filled by other data (a
// 64 MiB sweep, outside the timed call), as a call on a busy host does.
//
//   korvane-bench-inprocess [--iterations N] [--cold] [--list] [OPERATION...]
#include <valgrind/callgrind.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "korvane/korvane.h"
#include "memory_net.h"
#include "support/frames.h"
#include "support/random_key.h"

namespace {

// Runs each library operation in a counted loop against scripted replies and reports its mean
// time. Replies() builds the reply frames, Operations() pairs the scripting of a reply with a call
// that checks the library's result, and main takes each selected operation through a fresh login,
// one warm-up call and the loop. The frames, rights entries and list names are shared at namespace
// scope, and the operations read them through references and pointers. Replies() must therefore
// run before Operations(), and the shared vectors must not change while the operations are in use.
const uint8_t MANAGER_IP[4] = {127, 0, 0, 9};
const char16_t ADMIN_PASSWORD[] = u"bench-admin-pw";
const char16_t USER[] = u"bench-user";

// One measured operation. call returns true only for the exact result expected, so a wrong entry
// count or error code counts as a failure. name is a bare pointer, to a literal or into
// serverListNames, and owns nothing.
struct Operation {
    const char *name;
    std::function<void()> prepare;  // scripts the replies for one call
    std::function<bool()> call;
};

frames::Bytes probeReply, oldProbeReply, loginReply, addAck, updateAck, deleteAck, clearAck, assignReply, rightsReply,
    userReply, serverReply;
std::vector<frames::Bytes> serverReplies;  // 1, 2, 4 ... 512 entries
std::vector<RightsEntry> entries;
std::vector<std::string> serverListNames;

// Call this once: serverReplies is appended to, not cleared, and Operations() derives each entry
// count from the index. After a second call, index 10 would hold a one-entry reply where 1024
// entries are expected.
void Replies() {
    using namespace frames;
    const Ends &ends = MANAGER_TO_CLIENT;
    probeReply = ManagerInfo(1, {7, 0, 0, 0}, ends);
    oldProbeReply = ManagerInfo(1, {5, 9, 9, 9}, ends);
    loginReply = LoginReply(1, ends);
    addAck = Ack(MSG_ACK, ACK_OP_ADD_USER, 1, ends);
    updateAck = Ack(MSG_ACK, ACK_OP_UPDATE_USER, 1, ends);
    deleteAck = Ack(MSG_ACK, ACK_OP_DELETE_USER, 1, ends);
    clearAck = Ack(MSG_ACK, ACK_OP_CLEAR_RIGHTS, 1, ends);
    assignReply = RightsControl("bench-user", 1, ends);
    rightsReply = RightsTable("bench-user", 1024, 1, ends);
    userReply = List(MSG_USER_LIST, 295, 1, ends);
    serverReply = List(MSG_SERVER_LIST, 1024, 1, ends);
    for (size_t n = 1; n < 1024; n *= 2) {
        serverReplies.push_back(List(MSG_SERVER_LIST, n, 1, ends));
    }
    // 3995 entries serve the largest assignment, and assign_1 sends just the first. The index
    // fills the last two target bytes, so the targets are distinct: entry 3994 ends in 0x0F, 0x9A.
    entries.resize(3995);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i] = RightsEntry{{0x10, 0, 0, 0, 0, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)},
                                 static_cast<uint8_t>(i % 3),
                                 0};
    }
}

void Repeat(const frames::Bytes &reply) {
    memory_net::RepeatReply(reply.data(), reply.size());
}

std::vector<Operation> Operations() {
    std::vector<Operation> operations = {
        {"login",
         [] {
             // A login makes two exchanges, the version probe and then the login proper, so the
             // replies are queued in that order. The other operations that use the network need a
             // single reply frame and go through Repeat().
             memory_net::QueueReply(probeReply.data(), probeReply.size());
             memory_net::QueueReply(loginReply.data(), loginReply.size());
         },
         [] { return LoginAdministrator(MANAGER_IP, ADMIN_PASSWORD, 7) == 1; }},
        {"version_query", [] { Repeat(oldProbeReply); },
         [] {
             // The refusal is the expected result here: the call passes only if the login returns
             // 0 and the last error says that the manager is too old.
             return LoginAdministrator(MANAGER_IP, ADMIN_PASSWORD, 7) == 0 &&
                    MatrixGetLastError() == ERR_MANAGER_TOO_OLD;
         }},
        {"add_user", [] { Repeat(addAck); }, [] { return AddMatrixUser(USER, u"user-password") == 1; }},
        {"update_rename", [] { Repeat(updateAck); },
         [] { return UpdateMatrixUser(USER, u"renamed-user", nullptr) == 1; }},
        {"update_password", [] { Repeat(updateAck); },
         [] { return UpdateMatrixUser(USER, nullptr, u"new-password") == 1; }},
        {"delete_user", [] { Repeat(deleteAck); }, [] { return DeleteMatrixUser(USER) == 1; }},
        {"assign_1", [] { Repeat(assignReply); },
         [] { return AssignMatrixUserPermissions(USER, entries.data(), 1) == 1; }},
        {"assign_3995", [] { Repeat(assignReply); },
         [] { return AssignMatrixUserPermissions(USER, entries.data(), 3995) == 1; }},
        {"clear_rights", [] { Repeat(clearAck); }, [] { return ClearMatrixUserRights(USER) == 1; }},
        {"get_rights_1024", [] { Repeat(rightsReply); }, [] { return GetMatrixUserRights(USER) == 1024; }},
        {"user_list_295", [] { Repeat(userReply); }, [] { return GetMatrixUserList() == 295; }},
        {"server_list_1024", [] { Repeat(serverReply); }, [] { return GetMatrixServerList() == 1024; }},
        {"get_mgr_version", [] {},
         [] {
             char16_t text[32];
             uint32_t capacity = 32;
             return GetMgrVersion(text, &capacity) == 1;
         }},
        {"get_api_version", [] {},
         [] {
             char16_t text[32];
             uint32_t capacity = 32;
             return GetApiVersion(text, &capacity) == 1;
         }},
    };
    // Server lists of every power of two below 1024 entries, for the cost
    // against the entry count.
    serverListNames.clear();
    // All names are built before the next loop takes any c_str(). Growing the vector moves its
    // strings, and a short string may keep its characters inside the object, so a pointer taken
    // earlier could be left dangling.
    for (size_t i = 0; i < serverReplies.size(); ++i) {
        serverListNames.push_back("server_list_" + std::to_string(1u << i));
    }
    for (size_t i = 0; i < serverReplies.size(); ++i) {
        const auto count = static_cast<int32_t>(1u << i);
        // The lambdas capture this pointer and the count by value, since both locals end with the
        // iteration; the frame itself stays in serverReplies.
        const frames::Bytes *reply = &serverReplies[i];
        operations.push_back({serverListNames[i].c_str(), [reply] { Repeat(*reply); },
                              [count] { return GetMatrixServerList() == count; }});
    }
    return operations;
}

// Replaces the caches' contents with other data.
void Sweep() {
    // The buffer is static, so it is allocated and filled once. A step of 64 bytes, the usual
    // cache line size, gives 1,048,576 writes per sweep.
    static std::vector<uint8_t> other(64u << 20, 1);
    for (size_t i = 0; i < other.size(); i += 64) {
        other[i] = static_cast<uint8_t>(other[i] + 1);
    }
}

// A session on the in-memory manager, as every operation but the login needs.
bool Session() {
    memory_net::Reset();
    memory_net::QueueReply(probeReply.data(), probeReply.size());
    memory_net::QueueReply(loginReply.data(), loginReply.size());
    return LoginAdministrator(MANAGER_IP, ADMIN_PASSWORD, 7) == 1;
}

}  // namespace

int main(int argc, char **argv) {
    long iterations = 1000;
    std::vector<std::string> wanted;
    bool list = false;
    bool cold = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--iterations") == 0 && i + 1 < argc) {
            iterations = std::strtol(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--cold") == 0) {
            cold = true;
        } else if (std::strcmp(argv[i], "--list") == 0) {
            list = true;
        } else {
            wanted.emplace_back(argv[i]);
        }
    }
    // strtol gives 0 for text that is not a number. Raising it to 1 keeps the final division by
    // iterations defined.
    if (iterations < 1) iterations = 1;
    test_key::SetRandomPasswordKey();
    Replies();
    const auto operations = Operations();
    if (list) {
        for (const auto &op : operations) std::printf("%s\n", op.name);
        return 0;
    }
    int failures = 0;
    for (const auto &op : operations) {
        if (!wanted.empty() && std::find(wanted.begin(), wanted.end(), op.name) == wanted.end()) {
            continue;
        }
        // Each operation gets its own login, so it does not depend on the session state left by
        // the one before, such as the refused login of version_query.
        if (!Session()) {
            std::fprintf(stderr, "%s: no session\n", op.name);
            return 2;
        }
        memory_net::Reset();
        op.prepare();
        if (!op.call()) {  // the warm-up call: first-use set-up stays out of the count
            std::fprintf(stderr, "%s: failed (last error %d)\n", op.name, MatrixGetLastError());
            ++failures;
            continue;
        }
        bool ok = true;
        double ns = 0;
        if (cold) {
            for (long i = 0; i < iterations && ok; ++i) {
                // The sweep and the scripting both come before the clock is read, so only the call
                // itself is timed, at the price of two clock reads per iteration.
                Sweep();
                op.prepare();
                const auto start = std::chrono::steady_clock::now();
                ok = op.call();
                ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            }
        } else {
            // Zeroing here drops the login and the warm-up from the counts. Unlike the cold loop,
            // this one includes prepare() in both the instruction count and the time.
            CALLGRIND_ZERO_STATS;
            const auto start = std::chrono::steady_clock::now();
            for (long i = 0; i < iterations && ok; ++i) {
                op.prepare();
                ok = op.call();
            }
            // The clock stops before the dump, so writing the statistics adds nothing to the time.
            const auto stop = std::chrono::steady_clock::now();
            CALLGRIND_DUMP_STATS_AT(op.name);
            ns = std::chrono::duration<double, std::nano>(stop - start).count();
        }
        // A stream left open fails the operation even if every call succeeded. No figure is
        // printed then, as the mean assumes that all iterations ran.
        if (!ok || memory_net::OpenStreams() != 0) {
            std::fprintf(stderr, "%s: failed in the loop\n", op.name);
            ++failures;
            continue;
        }
        std::printf("%-18s %10.0f ns/op\n", op.name, ns / static_cast<double>(iterations));
    }
    (void)LogoutAdministrator();
    return failures == 0 ? 0 : 1;
}

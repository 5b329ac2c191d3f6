// The library called from several threads at once. Each thread reads its own
// last outcome; reading the last error, walking a list or reading a version
// returns while another thread's call waits on the manager; and a walk that
// overlaps a fetch of its kind never reads a node the list no longer holds.
// Every check is judged by the order of events, and every wait is bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/live_session.h"

namespace {

using fake::Bytes;
constexpr auto kWait = std::chrono::seconds(10);

// A point that one thread marks and another waits for, at most kWait.
class Signal {
public:
    void Mark() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            marked_ = true;
        }
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, kWait, [this] { return marked_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool marked_ = false;
};

// The outcomes the library records without a session or a manager: success,
// no session, and an invalid argument.
int32_t VersionFits() {
    char16_t text[32];
    uint32_t capacity = 32;
    return GetApiVersion(text, &capacity) == 1 ? MatrixGetLastError() : -1;
}
void CallWithOutcome(int32_t code) {
    char16_t text[32];
    uint32_t capacity = code == ERR_INVALID_ARGUMENT ? 1 : 32;
    if (code == ERR_NO_SESSION) {
        (void)GetMatrixListHead(LIST_USERS);
    } else {
        (void)GetApiVersion(text, &capacity);
    }
}

class ThreadOutcomes : public ::testing::Test {
protected:
    void SetUp() override { ResetLibraryState(); }
    void TearDown() override { ResetLibraryState(); }
};

// Two threads call one after the other and read afterwards: each reads its
// own outcome, not the later one of the other thread. A thread that has made
// no call reads the process's last outcome, whoever left it.
TEST_F(ThreadOutcomes, EachThreadReadsItsOwnLastOutcome) {
    ASSERT_EQ(VersionFits(), ERR_SUCCESS);
    struct Row {
        const char *what;
        int32_t first;   // the first thread's outcome
        int32_t second;  // the second thread's, recorded after it
    };
    const Row rows[] = {
        {"a failure read after another thread's success", ERR_INVALID_ARGUMENT, ERR_SUCCESS},
        {"a success read after another thread's failure", ERR_SUCCESS, ERR_INVALID_ARGUMENT},
        {"two different failures", ERR_NO_SESSION, ERR_INVALID_ARGUMENT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        Signal firstCalled;
        Signal secondCalled;
        Signal secondRead;
        int32_t firstRead = -1;
        int32_t secondReadValue = -1;
        int32_t idleRead = -1;
        std::thread first([&] {
            CallWithOutcome(row.first);
            firstCalled.Mark();
            if (secondCalled.Wait()) {
                firstRead = MatrixGetLastError();
            }
        });
        std::thread second([&] {
            if (firstCalled.Wait()) {
                CallWithOutcome(row.second);
                secondCalled.Mark();
                secondReadValue = MatrixGetLastError();
            }
            secondRead.Mark();
        });
        // A thread of its own that calls nothing: the process's last outcome.
        std::thread idle([&] {
            if (secondRead.Wait()) {
                idleRead = MatrixGetLastError();
            }
        });
        first.join();
        second.join();
        idle.join();
        EXPECT_EQ(firstRead, row.first);
        EXPECT_EQ(secondReadValue, row.second);
        EXPECT_EQ(idleRead, row.second);
    }
    // This thread's own outcome is still the one it left.
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
}

// A reset forgets the calling thread's outcome: it reads the process's again.
TEST_F(ThreadOutcomes, AResetForgetsTheThreadsOutcome) {
    CallWithOutcome(ERR_INVALID_ARGUMENT);
    ASSERT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    ResetLibraryState();
    EXPECT_EQ(MatrixGetLastError(), ERR_NONE);
    std::thread other([] { CallWithOutcome(ERR_NO_SESSION); });
    other.join();
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION) << "no call since the reset: the process's outcome";
}

// The records a walk gives, without reading them: their count, and whether
// each step recorded success.
struct WalkCount {
    size_t records = 0;
    bool allSucceeded = true;
};
WalkCount CountWalk(int32_t kind) {
    WalkCount count;
    void *cursor = GetMatrixListHead(kind);
    count.allSucceeded = MatrixGetLastError() == ERR_SUCCESS;
    for (size_t guard = 0; guard < 2000; ++guard) {
        const void *record = GetMatrixListNext(kind, &cursor);
        count.allSucceeded = count.allSucceeded && MatrixGetLastError() == ERR_SUCCESS;
        if (record == nullptr) {
            break;
        }
        ++count.records;
    }
    return count;
}

class UiThread : public ops::LiveSession {};

// A worker's call waits on a manager that holds its reply. Meanwhile this
// thread reads the last error, walks every list (that of the worker's kind
// too, which the worker replaces only once its reply is in) and reads both
// versions: each returns while the manager still holds the worker's reply.
TEST_F(UiThread, ReadsReturnWhileAWorkerWaitsOnTheManager) {
    manager.Script({fake::Reply(frames::List(MSG_USER_LIST, 2)), fake::Reply(frames::List(MSG_SERVER_LIST, 3)),
                    fake::Reply(frames::RightsTable("alice", 4))});
    ASSERT_EQ(GetMatrixUserList(), 2);
    ASSERT_EQ(GetMatrixServerList(), 3);
    ASSERT_EQ(GetMatrixUserRights(u"alice"), 4);
    char16_t apiVersion[32] = {};
    uint32_t capacity = 32;
    ASSERT_EQ(GetApiVersion(apiVersion, &capacity), 1);

    struct Row {
        const char *what;
        std::function<int32_t()> call;
        int32_t failed;  // its result when the held connection closes unanswered
    };
    const Row rows[] = {
        {"a user list fetch", [] { return GetMatrixUserList(); }, -1},
        {"a server list fetch", [] { return GetMatrixServerList(); }, -1},
        {"a rights fetch", [] { return GetMatrixUserRights(u"alice"); }, -1},
        {"an added user", [] { return AddMatrixUser(u"bob", u"secret-1"); }, 0},
    };
    size_t requests = 5;  // the probe, the login and the three fetches
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The lists as this thread left them: a failed fetch empties its kind.
        manager.Script({fake::Reply(frames::List(MSG_USER_LIST, 2)), fake::Reply(frames::List(MSG_SERVER_LIST, 3)),
                        fake::Reply(frames::RightsTable("alice", 4)), fake::Hold()});
        ASSERT_EQ(GetMatrixUserList(), 2);
        ASSERT_EQ(GetMatrixServerList(), 3);
        ASSERT_EQ(GetMatrixUserRights(u"alice"), 4);
        requests += 3;

        std::atomic<bool> returned{false};
        int32_t result = 0;
        int32_t workerError = 0;
        std::thread worker([&] {
            result = row.call();
            workerError = MatrixGetLastError();
            returned = true;
        });
        const bool held = manager.WaitForRequests(requests + 1);
        EXPECT_TRUE(held) << "the worker's request reached the manager";

        const int32_t lastError = MatrixGetLastError();
        const WalkCount users = CountWalk(LIST_USERS);
        const WalkCount servers = CountWalk(LIST_SERVERS);
        const WalkCount rights = CountWalk(LIST_RIGHTS);
        char16_t text[32] = {};
        capacity = 32;
        const int32_t api = GetApiVersion(text, &capacity);
        const std::u16string apiText(text);
        capacity = 32;
        const int32_t mgr = GetMgrVersion(text, &capacity);
        const std::u16string mgrText(text);
        // Every read above is done: the worker must still be waiting.
        const bool stillWaiting =
            !returned && manager.Requests().size() == requests + 1 && manager.ConnectionCount() == requests;
        manager.Release();
        worker.join();
        requests += 1;

        EXPECT_TRUE(stillWaiting) << "a read waited for the worker's exchange";
        EXPECT_EQ(lastError, ERR_SUCCESS);
        EXPECT_EQ(users.records, 2u);
        EXPECT_EQ(servers.records, 3u);
        EXPECT_EQ(rights.records, 4u);
        EXPECT_TRUE(users.allSucceeded && servers.allSucceeded && rights.allSucceeded);
        EXPECT_EQ(api, 1);
        EXPECT_EQ(apiText, std::u16string(apiVersion));
        EXPECT_EQ(mgr, 1);
        EXPECT_EQ(mgrText, u"6.0.0.5");
        // The worker's own outcome is its failed exchange; this thread's
        // stays the success of its last read.
        EXPECT_EQ(result, row.failed);
        EXPECT_EQ(workerError, ERR_NO_REPLY);
        EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    }
}

// A cursor the list does not hold: a node the caller made, an address that
// holds nothing, a record's address, a node of another kind, and the
// address of a node inside another node. Each is refused with
// ERR_INVALID_ARGUMENT and null, the cursor left as it was; none is read
// (the unmapped address would fault, and a sanitizer build reports a read
// of the caller's node that is not there).
TEST_F(UiThread, ACursorTheListDoesNotHoldIsRefusedUnread) {
    manager.Script({fake::Reply(frames::List(MSG_USER_LIST, 2)), fake::Reply(frames::List(MSG_SERVER_LIST, 2)),
                    fake::Reply(frames::RightsTable("alice", 2))});
    ASSERT_EQ(GetMatrixUserList(), 2);
    ASSERT_EQ(GetMatrixServerList(), 2);
    ASSERT_EQ(GetMatrixUserRights(u"alice"), 2);
    auto *users = static_cast<uint8_t *>(GetMatrixListHead(LIST_USERS));
    auto *servers = static_cast<uint8_t *>(GetMatrixListHead(LIST_SERVERS));
    auto *rights = static_cast<uint8_t *>(GetMatrixListHead(LIST_RIGHTS));
    ASSERT_TRUE(users != nullptr && servers != nullptr && rights != nullptr);

    // A node of the caller's own whose next leads to the library's list.
    UserNode made{};
    made.next = reinterpret_cast<UserNode *>(users);
    struct Row {
        const char *what;
        int32_t kind;
        void *cursor;
    };
    const Row rows[] = {
        {"a user node the caller made", LIST_USERS, &made},
        {"an address that holds nothing", LIST_USERS, reinterpret_cast<void *>(uintptr_t{64})},
        {"the address of a user record", LIST_USERS, users + 4},
        {"a server node as a user cursor", LIST_USERS, servers},
        {"a rights node as a server cursor", LIST_SERVERS, rights},
        {"a user node as a rights cursor", LIST_RIGHTS, users},
        {"a byte inside a server node", LIST_SERVERS, servers + 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        void *cursor = row.cursor;
        EXPECT_EQ(GetMatrixListNext(row.kind, &cursor), nullptr);
        EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
        EXPECT_EQ(cursor, row.cursor);
    }
    // The lists themselves still walk whole.
    EXPECT_EQ(CountWalk(LIST_USERS).records, 2u);
    EXPECT_EQ(CountWalk(LIST_SERVERS).records, 2u);
    EXPECT_EQ(CountWalk(LIST_RIGHTS).records, 2u);
}

// A cursor into a list that a later fetch replaced: the step either ends
// the walk (null, ERR_INVALID_ARGUMENT) or, where the new list reuses the
// node's address, goes on in the new list; it never reads the freed node.
TEST_F(UiThread, ACursorIntoAReplacedListEndsOrGoesOnInTheNewList) {
    for (size_t lengths : {1u, 3u, 7u}) {
        SCOPED_TRACE(lengths);
        manager.Script(
            {fake::Reply(frames::List(MSG_USER_LIST, 8)), fake::Reply(frames::List(MSG_USER_LIST, lengths))});
        ASSERT_EQ(GetMatrixUserList(), 8);
        void *cursor = GetMatrixListHead(LIST_USERS);
        ASSERT_NE(GetMatrixListNext(LIST_USERS, &cursor), nullptr);
        ASSERT_EQ(GetMatrixUserList(), static_cast<int32_t>(lengths));
        std::set<const void *> held;
        for (void *node = GetMatrixListHead(LIST_USERS); node != nullptr && held.size() < lengths;
             node = static_cast<UserNode *>(node)->next) {
            held.insert(node);
        }
        const void *before = cursor;
        const auto *record = static_cast<const uint8_t *>(GetMatrixListNext(LIST_USERS, &cursor));
        if (record == nullptr) {
            EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
            EXPECT_EQ(cursor, before);
        } else {
            EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
            EXPECT_EQ(held.count(record - 4), 1u) << "the step went on in a node of the new list";
        }
    }
}

// The codes a caller of this test may record: success, the library's
// argument codes, and the manager statuses the answerer gives.
constexpr int kCallers = 8;
constexpr int kRounds = 6;
constexpr uint8_t kStatusBase = 40;  // caller t's failing status is 40 + t

// The status the answerer gives a request for user name: the number after
// its 's' ("t3s043r1" gets 43).
uint8_t StatusOfName(const Bytes &request, size_t offset) {
    std::string name;
    for (size_t i = 0; i + 1 < NAME_FIELD_SIZE && offset + i + 1 < request.size(); i += 2) {
        const auto unit = static_cast<char>(request[offset + i + 1]);
        if (unit == 0) {
            break;
        }
        name += unit;
    }
    const size_t at = name.find('s');
    return at == std::string::npos ? 0 : static_cast<uint8_t>(std::stoi(name.substr(at + 1, 3)));
}
std::string NameAt(const Bytes &request, size_t offset) {
    std::string name;
    for (size_t i = 0; i + 1 < NAME_FIELD_SIZE && offset + i + 1 < request.size() && request[offset + i + 1] != 0;
         i += 2) {
        name += static_cast<char>(request[offset + i + 1]);
    }
    return name;
}

// Answers each request by its command; an operation on a user gets the
// status its name asks for, a list a length that changes from one fetch to
// the next.
Bytes Answer(const Bytes &request, std::atomic<uint32_t> *fetches) {
    if (request.size() < FRAME_HEADER_SIZE + 1) {
        return {};
    }
    switch (request[FRAME_COMMAND]) {
    case MSG_ADD_USER:
        return fake::Ack(MSG_ACK, ACK_OP_ADD_USER, StatusOfName(request, ADD_USER_NAME));
    case MSG_UPDATE_USER:
        return fake::Ack(MSG_ACK, ACK_OP_UPDATE_USER, StatusOfName(request, UPDATE_USER_NAME));
    case MSG_DELETE_USER:
        return fake::Ack(MSG_ACK, ACK_OP_DELETE_USER, StatusOfName(request, DELETE_USER_NAME));
    case MSG_RIGHTS_TABLE:
        return frames::RightsControl(NameAt(request, RIGHTS_TABLE_NAME).c_str(),
                                     StatusOfName(request, RIGHTS_TABLE_NAME));
    case MSG_RIGHTS_CONTROL: {
        const uint8_t status = StatusOfName(request, RIGHTS_CONTROL_NAME);
        if (request[RIGHTS_CONTROL_MODE] == RIGHTS_MODE_CLEAR) {
            return fake::Ack(MSG_ACK, ACK_OP_CLEAR_RIGHTS, status);
        }
        return frames::RightsTable(NameAt(request, RIGHTS_CONTROL_NAME).c_str(), status == 1 ? 3 : 0, status);
    }
    case MSG_LIST_QUERY: {
        const size_t count = 1 + (fetches->fetch_add(1) % 24);
        return frames::List(request[LIST_QUERY_SELECTOR] == LIST_SELECT_USERS ? MSG_USER_LIST : MSG_SERVER_LIST, count);
    }
    default:
        return {};
    }
}

class ManyThreads : public ops::LiveSession {
protected:
    void SetUp() override {
        ops::LiveSession::SetUp();
        manager.AnswerRest([this](const Bytes &request) { return Answer(request, &fetches); });
    }
    std::atomic<uint32_t> fetches{0};
};

// What one call gave and what it must give.
struct Outcome {
    int32_t result;
    int32_t expected;
    int32_t error;  // the code the calling thread must read next
};

std::u16string Widen(const std::string &text) {
    return std::u16string(text.begin(), text.end());
}

// One round of caller t: operations with good and bad arguments; each
// call's result and the last error read right after it.
void CallerRound(int t, int round, std::vector<std::string> *failures) {
    const uint8_t status = round % 2 == 0 ? 1 : static_cast<uint8_t>(kStatusBase + t);
    const int32_t done = status == 1 ? 1 : 0;
    char digits[16];
    std::snprintf(digits, sizeof digits, "t%ds%03ur%d", t, unsigned{status}, round);
    const std::u16string name = Widen(digits);
    RightsEntry entries[2] = {{{1, 2, 3, 4, 5, 6, 7, 8}, 1, 0}, {{8, 7, 6, 5, 4, 3, 2, 1}, 2, 0}};
    RightsEntry noTarget[1] = {{{0, 0, 0, 0, 0, 0, 0, 0}, 1, 0}};
    char16_t text[32];
    uint32_t capacity = 0;
    struct Call {
        const char *what;
        std::function<int32_t()> call;
        int32_t expected;  // the result; INT32_MIN: any count above 0
        int32_t error;
    };
    const Call calls[] = {
        {"add", [&] { return AddMatrixUser(name.c_str(), u"password1"); }, done, status},
        {"rename", [&] { return UpdateMatrixUser(name.c_str(), u"renamed", nullptr); }, done, status},
        {"delete", [&] { return DeleteMatrixUser(name.c_str()); }, done, status},
        {"assign", [&] { return AssignMatrixUserPermissions(name.c_str(), entries, 2); }, done, status},
        {"clear", [&] { return ClearMatrixUserRights(name.c_str()); }, done, status},
        {"rights", [&] { return GetMatrixUserRights(name.c_str()); }, status == 1 ? 3 : -1, status},
        {"add without a name", [] { return AddMatrixUser(nullptr, u"password1"); }, 0, ERR_INVALID_ARGUMENT},
        {"assign no target", [&] { return AssignMatrixUserPermissions(name.c_str(), noTarget, 1); }, 0,
         ERR_EMPTY_RIGHTS_TARGET},
        {"update with nothing", [&] { return UpdateMatrixUser(name.c_str(), nullptr, nullptr); }, 0,
         ERR_INVALID_ARGUMENT},
        {"user list", [] { return GetMatrixUserList(); }, INT32_MIN, ERR_SUCCESS},
        {"server list", [] { return GetMatrixServerList(); }, INT32_MIN, ERR_SUCCESS},
        {"api version, no room",
         [&] {
             capacity = 1;
             return GetApiVersion(text, &capacity);
         },
         0, ERR_INVALID_ARGUMENT},
        {"manager version",
         [&] {
             capacity = 32;
             return GetMgrVersion(text, &capacity);
         },
         1, ERR_SUCCESS},
        {"rename to itself", [&] { return UpdateMatrixUser(name.c_str(), name.c_str(), nullptr); }, 1, ERR_SUCCESS},
        {"step without a cursor", [] { return GetMatrixListNext(LIST_USERS, nullptr) == nullptr ? 0 : 1; }, 0,
         ERR_INVALID_ARGUMENT},
    };
    for (const Call &call : calls) {
        const int32_t result = call.call();
        const int32_t error = MatrixGetLastError();
        const bool resultRight = call.expected == INT32_MIN ? result > 0 : result == call.expected;
        if ((!resultRight || error != call.error) && failures->size() < 20) {
            failures->push_back(std::string(digits) + " " + call.what + ": result " + std::to_string(result) +
                                ", last error " + std::to_string(error) + " where " + std::to_string(call.error));
        }
    }
}

// Eight threads call operations with good and bad arguments while a ninth
// walks each list and a tenth, which calls nothing else, reads the last
// error. Every read of a caller is its own call's outcome; every step of the
// walker records its own outcome; the tenth reads only codes that some call
// recorded.
TEST_F(ManyThreads, EveryLastErrorReadIsItsOwnThreadsOutcome) {
    ASSERT_GT(GetMatrixServerList(), 0);
    std::vector<std::vector<std::string>> failures(kCallers + 2);
    std::atomic<int> running{kCallers};
    std::vector<std::thread> threads;
    for (int t = 0; t < kCallers; ++t) {
        threads.emplace_back([t, &failures, &running] {
            for (int round = 0; round < kRounds; ++round) {
                CallerRound(t, round, &failures[t]);
            }
            --running;
        });
    }
    size_t walks = 0;
    threads.emplace_back([&failures, &running, &walks] {
        for (size_t round = 0; round < 100000 && running > 0; ++round) {
            for (int32_t kind : {LIST_USERS, LIST_SERVERS, LIST_RIGHTS}) {
                void *cursor = GetMatrixListHead(kind);
                for (size_t step = 0; step < 2000; ++step) {
                    const void *record = GetMatrixListNext(kind, &cursor);
                    const int32_t error = MatrixGetLastError();
                    const bool right = record != nullptr ? error == ERR_SUCCESS
                                                         : error == ERR_SUCCESS || error == ERR_INVALID_ARGUMENT;
                    if (!right && failures[kCallers].size() < 20) {
                        failures[kCallers].push_back("a step of kind " + std::to_string(kind) + " read " +
                                                     std::to_string(error));
                    }
                    if (record == nullptr) {
                        break;
                    }
                }
                ++walks;
            }
        }
    });
    std::set<int32_t> known = {ERR_SUCCESS, ERR_INVALID_ARGUMENT, ERR_EMPTY_RIGHTS_TARGET};
    for (int t = 0; t < kCallers; ++t) {
        known.insert(kStatusBase + t);
    }
    size_t reads = 0;
    threads.emplace_back([&failures, &running, &known, &reads] {
        for (size_t round = 0; round < 10000000 && running > 0; ++round) {
            const int32_t error = MatrixGetLastError();
            ++reads;
            if (known.count(error) == 0 && failures[kCallers + 1].size() < 20) {
                failures[kCallers + 1].push_back("read " + std::to_string(error));
            }
        }
    });
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (size_t i = 0; i < failures.size(); ++i) {
        for (const std::string &line : failures[i]) {
            ADD_FAILURE() << "thread " << i << ": " << line;
        }
    }
    EXPECT_GT(walks, 0u);
    EXPECT_GT(reads, 0u);
}

// One thread fetches the user list over and over, each reply of another
// length, while another walks it, counting its walks and steps and reading
// no record. No step reads a node that a fetch has freed: a sanitizer build
// reports any such read, and each step records success or, where the walk's
// list was replaced under it, ERR_INVALID_ARGUMENT.
TEST_F(ManyThreads, AWalkOverlappingFetchesReadsOnlyHeldNodes) {
    constexpr int kFetches = 300;
    std::atomic<bool> fetching{true};
    std::vector<std::string> failures;
    std::thread fetcher([&] {
        for (int i = 0; i < kFetches; ++i) {
            const int32_t count = GetMatrixUserList();
            if ((count < 1 || MatrixGetLastError() != ERR_SUCCESS) && failures.size() < 20) {
                failures.push_back("fetch " + std::to_string(i) + " gave " + std::to_string(count));
            }
        }
        fetching = false;
    });
    size_t walks = 0;
    size_t cut = 0;
    size_t wrong = 0;
    for (size_t round = 0; round < 1000000 && (fetching || walks == 0); ++round) {
        void *cursor = GetMatrixListHead(LIST_USERS);
        for (size_t step = 0; step < 2000; ++step) {
            const void *record = GetMatrixListNext(LIST_USERS, &cursor);
            const int32_t error = MatrixGetLastError();
            if (record != nullptr && error != ERR_SUCCESS) {
                ++wrong;
            }
            if (record == nullptr) {
                cut += error == ERR_INVALID_ARGUMENT ? 1 : 0;
                wrong += error == ERR_SUCCESS || error == ERR_INVALID_ARGUMENT ? 0 : 1;
                break;
            }
        }
        ++walks;
    }
    fetcher.join();
    for (const std::string &line : failures) {
        ADD_FAILURE() << line;
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(walks, 0u);
    std::printf("%zu walks, %zu cut short by a fetch\n", walks, cut);
}

}  // namespace

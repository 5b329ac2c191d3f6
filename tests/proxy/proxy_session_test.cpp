// The library through the decoding proxy to a real manager: a session of
// every operation with the outcomes it has without the proxy, and a record
// for every frame of it checked field by field; an upstream that garbles,
// cuts or holds back its reply, closes early or is not there, seen by the
// library as without the proxy; the manager's attacks passed upstream while
// other clients are served; the summary; a clean stop.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "korvane/korvane.h"
#include "proxy/proxy_decode.h"
#include "proxy_harness.h"

namespace {

using namespace mgr;
using namespace std::chrono_literals;
using nlohmann::json;
using proxy_test::RunningProxy;
using Bytes = std::vector<uint8_t>;
using Ip = std::array<uint8_t, 4>;

// What a call left: its result and the last error, and what a list held.
struct Outcome {
    // The label takes part in equality, so two sessions match only if they ran the same steps in
    // the same order.
    std::string step;
    int64_t result;
    // What MatrixGetLastError gave right after the call, before anything else of the library ran.
    int32_t error;
    std::string detail;
    // Compares all four fields, so EXPECT_EQ on two vectors of outcomes covers order, labels,
    // results, errors and list contents at once.
    bool operator==(const Outcome &other) const = default;
};

// GoogleTest prints a mismatched Outcome through this operator; without it a failure would show
// raw bytes.
std::ostream &operator<<(std::ostream &out, const Outcome &o) {
    return out << o.step << ": " << o.result << " (" << o.error << ") " << o.detail;
}

// Walks the list a query left in the library and joins its names, each followed by a comma. The
// cursor starts at the head and is passed by address, so GetMatrixListNext can move it on until it
// returns null.
std::string Names(int kind) {
    std::string names;
    void *cursor = GetMatrixListHead(kind);
    // The bound keeps a list that fails to end from hanging the test.
    for (int i = 0; i < 2000; ++i) {
        auto *record = static_cast<const char16_t *>(GetMatrixListNext(kind, &cursor));
        if (record == nullptr) break;
        // A name ends at its zero unit or after 15 units. The cast keeps the low byte alone, so
        // U+00F6 becomes the byte F6; that is enough for comparing two runs, but the text is not
        // UTF-8.
        for (int u = 0; u < 15 && record[u] != 0; ++u) names += static_cast<char>(record[u]);
        names += ',';
    }
    return names;
}

// Renders each rights entry as the first byte of its target and its level. The two entries
// WholeSession assigns would read "1:2,9:1,"; a list with no entries gives an empty string.
std::string RightsText() {
    std::string text;
    void *cursor = GetMatrixListHead(LIST_RIGHTS);
    for (int i = 0; i < 2000; ++i) {
        auto *entry = static_cast<RightsEntry *>(GetMatrixListNext(LIST_RIGHTS, &cursor));
        if (entry == nullptr) break;
        text += std::to_string(entry->target[0]) + ":" + std::to_string(entry->level) + ",";
    }
    return text;
}

// Every operation of the library, refusals among them, against ip.
std::vector<Outcome> WholeSession(const uint8_t *ip) {
    // The steps build on one another and expect a store without users: alice must be added before
    // her second add can be refused. A failed step is recorded and the session goes on, so a run
    // against a faulty or absent manager still yields a vector of full length to compare.
    std::vector<Outcome> outcomes;
    // Runs one call and records what it left. The optional detail reads the list that the call has
    // just filled.
    const auto step = [&](const char *name, const std::function<int64_t()> &call,
                          const std::function<std::string()> &detail = nullptr) {
        const int64_t result = call();
        // Elements of a braced list are evaluated from left to right, so the error is read before
        // detail walks a list and could change it.
        outcomes.push_back({name, result, MatrixGetLastError(), detail ? detail() : ""});
    };
    // Shared by both assign steps; the count passed with it decides how many entries are sent, two
    // for alice and one for the refusal.
    RightsEntry entries[2] = {{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 0}, {{9, 9, 9, 9, 9, 9, 9, 9}, 1, 0}};
    step("login refused", [&] { return LoginAdministrator(ip, u"wrongpw1", 7); });
    step("login", [&] { return LoginAdministrator(ip, kAdminPassword, 0x01020304); });
    step("add", [] { return AddMatrixUser(u"alice", u"alice-pw-1"); });
    step("add again", [] { return AddMatrixUser(u"alice", u"alice-pw-1"); });
    // Covers two edge cases at once: a name outside ASCII and an empty password.
    step("add without password", [] { return AddMatrixUser(u"b\u00f6b", u""); });
    // Null stands in for the password here and for the name in the next step, so each half of an
    // update is also tried alone.
    step("rename", [] { return UpdateMatrixUser(u"b\u00f6b", u"bobby", nullptr); });
    step("new password", [] { return UpdateMatrixUser(u"alice", nullptr, u"alice-pw-2"); });
    step("assign", [&] { return AssignMatrixUserPermissions(u"alice", entries, 2); });
    // No step adds "nobody", so this and the later rights query for that name exercise the
    // refusals.
    step("assign refused", [&] { return AssignMatrixUserPermissions(u"nobody", entries, 1); });
    step("rights", [] { return GetMatrixUserRights(u"alice"); }, RightsText);
    step("rights refused", [] { return GetMatrixUserRights(u"nobody"); });
    step("clear", [] { return ClearMatrixUserRights(u"alice"); });
    // Asks again after the clear, so the detail records what the clear did to the list and not
    // just its result.
    step("rights cleared", [] { return GetMatrixUserRights(u"alice"); }, RightsText);
    step("users", [] { return GetMatrixUserList(); }, [] { return Names(LIST_USERS); });
    step("servers", [] { return GetMatrixServerList(); }, [] { return Names(LIST_SERVERS); });
    // The capacity goes in by address, in units of the 32-unit buffer. Just the result and the
    // error enter the outcome; the version text is not compared here.
    step("manager version", [] {
        char16_t version[32] = {};
        uint32_t capacity = 32;
        return GetMgrVersion(version, &capacity);
    });
    // Uses the name the rename gave, so it depends on that step having worked; the second delete
    // then meets a user that is gone.
    step("delete", [] { return DeleteMatrixUser(u"bobby"); });
    step("delete refused", [] { return DeleteMatrixUser(u"bobby"); });
    step("logout", [] { return LogoutAdministrator(); });
    return outcomes;
}

class ProxySession : public ::testing::Test {
protected:
    // Derived fixtures that override this must call it first, since StartManager passes config on
    // to the manager.
    void SetUp() override {
        UseTestKey();
        config = TestConfig();
    }
    // A manager with a fresh store of one server.
    void StartManager(RunningManager &manager, std::unique_ptr<Store> &store, ServerOptions options = {}) {
        // The ASSERTs here return from this helper alone, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well. The store belongs to the caller and
        // must stay alive while the manager works on it.
        std::string error;
        store = Store::CreateInMemory(HashOf(kAdminPassword), &error);
        ASSERT_NE(store, nullptr) << error;
        // The two four-byte values come back in the server list record as "01000000" and
        // "02000000".
        ASSERT_EQ(store->AddServer({Key(u"matrix-a"), {1, 0, 0, 0}, {2, 0, 0, 0}}, 1024), StoreResult::Ok);
        ASSERT_TRUE(manager.Start(*store, config, options));
    }
    void StartProxy(RunningProxy &proxy, const Ip &upstream) {
        ProxyOptions options;
        // With the source mirrored, the manager sees each client's own address, which the tests of
        // limits per address depend on.
        options.mirrorSource = true;
        ASSERT_TRUE(proxy.Start(upstream, options));
    }

    ManagerConfig config;
};

TEST_F(ProxySession, EveryOperationHasTheOutcomeItHasWithoutTheProxy) {
    // The stores outlive the managers, whose requests in flight write to them until they stop.
    std::unique_ptr<Store> directStore, behindStore;
    RunningManager direct, behind;
    ASSERT_NO_FATAL_FAILURE(StartManager(direct, directStore));
    ASSERT_NO_FATAL_FAILURE(StartManager(behind, behindStore));
    RunningProxy proxy;
    ASSERT_NO_FATAL_FAILURE(StartProxy(proxy, behind.address()));
    const std::vector<Outcome> expected = WholeSession(direct.ip());
    const std::vector<Outcome> got = WholeSession(proxy.ip());
    EXPECT_EQ(got, expected);
    EXPECT_EQ(proxy.Stop(), 0);
}

// The records of a known session, in order: one per frame, each field as the
// frame carried it; a secret never appears.
TEST_F(ProxySession, EveryFrameOfAKnownSessionHasItsRecord) {
    // The store outlives the manager, which writes to it until it stops.
    std::unique_ptr<Store> store;
    RunningManager manager;
    ASSERT_NO_FATAL_FAILURE(StartManager(manager, store));
    RunningProxy proxy;
    ASSERT_NO_FATAL_FAILURE(StartProxy(proxy, manager.address()));
    ASSERT_EQ(LoginAdministrator(proxy.ip(), kAdminPassword, 0x01020304), 1);
    ASSERT_EQ(AddMatrixUser(u"\u00e4nne", u"anne-pw-1"), 1);
    EXPECT_EQ(DeleteMatrixUser(u"zed"), 0);
    ASSERT_EQ(GetMatrixServerList(), 1);
    ASSERT_EQ(LogoutAdministrator(), 1);
    ASSERT_EQ(proxy.Stop(), 0);
    const std::vector<json> records = proxy.Records();
    // direction, command, call, fields that must hold, status (-1: none).
    const std::vector<std::tuple<const char *, const char *, const char *, const char *, int>> expected = {
        {"request", "MSG_MANAGER_INFO_QUERY", "ProbeManager", R"({"probe":[1,12],"sender":"0000000000000000"})", -1},
        {"reply", "MSG_MANAGER_INFO", "ProbeManager", R"({"rule":1,"version":"6.1.0.0"})", -1},
        {"request", "MSG_LOGIN", "LoginAdministrator",
         R"({"user":"admin","password_block":{"length":32},"login_value":16909060})", -1},
        {"reply", "MSG_LOGIN_REPLY", "LoginAdministrator", R"({"user":"admin","sender":"4b564d4752000001"})", 1},
        {"request", "MSG_ADD_USER", "AddMatrixUser", R"({"user":"\u00e4nne","password_block":{"length":32}})", -1},
        {"reply", "MSG_ACK", "AddMatrixUser", R"({"operation":7})", 1},
        {"request", "MSG_DELETE_USER", "DeleteMatrixUser", R"({"user":"zed"})", -1},
        {"reply", "MSG_ACK", "DeleteMatrixUser", R"({"operation":8})", 19},
        {"request", "MSG_LIST_QUERY", "GetMatrixServerList", R"({"list":"servers"})", -1},
        {"reply", "MSG_SERVER_LIST", "GetMatrixServerList",
         R"({"entries":1,"servers":[{"name":"matrix-a","value1":"01000000","value2":"02000000"}]})", -1},
        {"request", "MSG_LOGOUT", "LogoutAdministrator", R"({"user":"admin","user_again":"admin"})", -1},
        {"reply", "MSG_ADMIN_ACK", "LogoutAdministrator", R"({"operation":7})", 1},
    };
    ASSERT_EQ(records.size(), expected.size()) << proxy.Text();
    std::string session;
    for (size_t i = 0; i < records.size(); ++i) {
        const auto &[direction, command, call, fields, status] = expected[i];
        const json &record = records[i];
        SCOPED_TRACE(record.dump());
        EXPECT_EQ(record["direction"], direction);
        EXPECT_EQ(record["command"], command);
        EXPECT_EQ(record["call"], call);
        EXPECT_EQ(record["connection"], i / 2 + 1);
        EXPECT_EQ(record["frame"], 0);
        EXPECT_FALSE(record.contains("undecodable"));
        const json wanted = json::parse(fields);
        for (const auto &[key, value] : wanted.items()) EXPECT_EQ(record["fields"][key], value) << key;
        EXPECT_EQ(record.value("status", -1), status);
        if (status >= 0) {
            EXPECT_EQ(record["status_name"], StatusName(status));
        }
        // Only replies carry the time at the upstream.
        EXPECT_EQ(record.contains("upstream_ms"), record["direction"] == "reply");
        // The session's address: handed out in the login reply, carried by every later request.
        if (i == 3) session = record["fields"]["receiver"];
        if (i > 3 && record["direction"] == "request") {
            EXPECT_EQ(record["fields"]["sender"], session);
        }
        EXPECT_EQ(record["peer"].get<std::string>().rfind("127.0.0.1:", 0), 0u);
    }
}

// A fault of the upstream, against a client of the library that meets it
// directly and one that meets it through the proxy.
struct FaultCase {
    // A fault and the operation it strikes, joined by an at sign, as in "close-mid-body@add".
    const char *fault;  // as serve --inject takes it
};

// Takes the helpers of ProxySession and adds the parameter, so TEST_P cases start managers and
// proxies just as the TEST_F ones do.
class ProxyFaults : public ProxySession, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(ProxyFaults, TheLibrarySeesTheFaultAsWithoutTheProxy) {
    FaultPlan plan;
    std::string error;
    ASSERT_TRUE(ParseFault(GetParam().fault, &plan, &error)) << error;
    plan.delay = 200ms;
    ServerOptions options;
    options.fault = plan;
    // The stores outlive the managers, whose requests in flight write to them until they stop.
    std::unique_ptr<Store> directStore, behindStore;
    RunningManager direct, behind;
    ASSERT_NO_FATAL_FAILURE(StartManager(direct, directStore, options));
    ASSERT_NO_FATAL_FAILURE(StartManager(behind, behindStore, options));
    RunningProxy proxy;
    ASSERT_NO_FATAL_FAILURE(StartProxy(proxy, behind.address()));
    const std::vector<Outcome> expected = WholeSession(direct.ip());
    const std::vector<Outcome> got = WholeSession(proxy.ip());
    EXPECT_EQ(got, expected);
    // Where a reply was garbled or cut, its record says so.
    const std::string text = proxy.Text();
    if (std::string(GetParam().fault).rfind("close-mid-body", 0) == 0) {
        EXPECT_NE(text.find("\"undecodable\":\"cut short"), std::string::npos) << text;
    }
    if (std::string(GetParam().fault).rfind("wrong-command", 0) == 0) {
        EXPECT_NE(text.find("\"undecodable\":\"not a reply's command\""), std::string::npos) << text;
    }
    EXPECT_EQ(proxy.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Upstream, ProxyFaults,
    ::testing::Values(FaultCase{"close-mid-body@add"}, FaultCase{"wrong-command@list"},
                      FaultCase{"extra-bytes@rights-control"}, FaultCase{"no-reply@delete"},
                      FaultCase{"split-header@login"}, FaultCase{"trickle@probe"},
                      FaultCase{"delay@update"}, FaultCase{"close-mid-body@rights-control"}),
    [](const auto &test) {
        // GoogleTest allows letters, digits and underscores in a case name, so
        // "close-mid-body@add" becomes "close_mid_body_add". The operation stays in the name and
        // keeps the two close-mid-body cases distinct, as names must be unique.
        std::string name = test.param.fault;
        // std::isalnum is undefined for a negative char, hence the cast.
        for (char &c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST_F(ProxySession, AnUpstreamThatIsDownOrClosesEarlyFailsTheCallAsWithoutTheProxy) {
    // Nothing listens at the upstream address: both ways end in ERR_NO_REPLY.
    const Ip nobody = {127, 72, 251, 1};
    RunningProxy toNobody;
    ASSERT_NO_FATAL_FAILURE(StartProxy(toNobody, nobody));
    const std::vector<Outcome> expected = WholeSession(nobody.data());
    EXPECT_EQ(WholeSession(toNobody.ip()), expected);
    EXPECT_EQ(expected.front().error, ERR_NO_REPLY);
    EXPECT_NE(toNobody.Text().find("\"event\":\"upstream unreachable\""), std::string::npos);
    // A manager that stops mid-session closes every later connection early.
    // The stores outlive the managers, whose requests in flight write to them until they stop.
    std::unique_ptr<Store> directStore, behindStore;
    RunningManager direct, behind;
    ASSERT_NO_FATAL_FAILURE(StartManager(direct, directStore));
    ASSERT_NO_FATAL_FAILURE(StartManager(behind, behindStore));
    RunningProxy proxy;
    ASSERT_NO_FATAL_FAILURE(StartProxy(proxy, behind.address()));
    const auto halfSession = [](const uint8_t *ip, RunningManager &manager) {
        std::vector<Outcome> outcomes;
        outcomes.push_back({"login", LoginAdministrator(ip, kAdminPassword, 0), MatrixGetLastError(), ""});
        manager.Stop();
        outcomes.push_back({"add", AddMatrixUser(u"late", u"late-pw-1"), MatrixGetLastError(), ""});
        outcomes.push_back({"logout", LogoutAdministrator(), MatrixGetLastError(), ""});
        return outcomes;
    };
    const std::vector<Outcome> stoppedDirect = halfSession(direct.ip(), direct);
    EXPECT_EQ(halfSession(proxy.ip(), behind), stoppedDirect);
    EXPECT_EQ(stoppedDirect[1].error, ERR_NO_REPLY);
}

// A records pipe that nobody reads: the writer cannot keep up, yet every
// exchange has the outcome it has without the proxy, and every record is
// either in the pipe or counted as dropped in the summary.
TEST_F(ProxySession, ARecordsReaderThatCannotKeepUpDropsRecordsAndNoTraffic) {
    std::unique_ptr<Store> directStore, behindStore;
    RunningManager direct, behind;
    ASSERT_NO_FATAL_FAILURE(StartManager(direct, directStore));
    ASSERT_NO_FATAL_FAILURE(StartManager(behind, behindStore));
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[1], F_SETPIPE_SZ, 4096);  // the smallest pipe: it fills at once
    std::FILE *records = ::fdopen(ends[1], "w");
    ASSERT_NE(records, nullptr);
    ProxyOptions options;
    options.mirrorSource = true;
    options.recordQueueBytes = 4096;
    options.recordsWait = 100ms;
    RunningProxy proxy;
    ASSERT_TRUE(proxy.Start(behind.address(), options, records));
    constexpr int kRounds = 4;
    for (int round = 0; round < kRounds; ++round) {
        const std::vector<Outcome> expected = WholeSession(direct.ip());
        EXPECT_EQ(WholeSession(proxy.ip()), expected) << "round " << round;
    }
    ASSERT_EQ(proxy.Stop(), 0);
    const ProxySummary &summary = proxy.proxy().summary();
    const std::string table = summary.Table();
    uint64_t exchanges = 0;
    std::istringstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        if (line.find("records dropped") != std::string::npos) continue;
        std::istringstream fields(line);
        std::string operation;
        uint64_t count = 0;
        fields >> operation >> count;
        exchanges += count;
    }
    // What reached the pipe: its whole lines.
    ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
    uint64_t written = 0;
    char chunk[4096];
    for (ssize_t got = 1; got > 0;) {
        got = ::read(ends[0], chunk, sizeof chunk);
        if (got > 0) written += static_cast<uint64_t>(std::count(chunk, chunk + got, '\n'));
    }
    std::fclose(records);
    ::close(ends[0]);
    EXPECT_GT(summary.droppedRecords(), 0u) << table;
    EXPECT_NE(table.find(std::to_string(summary.droppedRecords()) + " records dropped"), std::string::npos) << table;
    // One request and one reply an exchange, each a record.
    EXPECT_EQ(written + summary.droppedRecords(), 2 * exchanges) << table;
    EXPECT_GE(exchanges, static_cast<uint64_t>(kRounds) * 19) << table;
}

TEST_F(ProxySession, SummaryCountsEachOperationItsFailuresAndItsTimes) {
    // The store outlives the manager, which writes to it until it stops.
    std::unique_ptr<Store> store;
    RunningManager manager;
    ASSERT_NO_FATAL_FAILURE(StartManager(manager, store));
    RunningProxy proxy;
    ASSERT_NO_FATAL_FAILURE(StartProxy(proxy, manager.address()));
    ASSERT_EQ(LoginAdministrator(proxy.ip(), kAdminPassword, 0), 1);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(DeleteMatrixUser(u"nobody"), 0);
    EXPECT_EQ(AddMatrixUser(u"carl", u"carl-pw-1"), 1);
    EXPECT_EQ(LogoutAdministrator(), 1);
    ASSERT_EQ(proxy.Stop(), 0);
    const std::string table = proxy.proxy().summary().Table();
    std::map<std::string, std::pair<int, int>> rows;
    std::istringstream lines(table);
    std::string heading;
    std::getline(lines, heading);
    EXPECT_NE(heading.find("p99 ms"), std::string::npos);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string operation;
        int count = 0, failed = 0;
        fields >> operation >> count >> failed;
        rows[operation] = {count, failed};
    }
    EXPECT_EQ(rows["DeleteMatrixUser"], std::make_pair(3, 3)) << table;
    EXPECT_EQ(rows["AddMatrixUser"], std::make_pair(1, 0)) << table;
    EXPECT_EQ(rows["ProbeManager"], std::make_pair(1, 0)) << table;
    EXPECT_EQ(rows["LoginAdministrator"], std::make_pair(1, 0)) << table;
    EXPECT_EQ(rows["LogoutAdministrator"], std::make_pair(1, 0)) << table;
    const ProxySummary &summary = proxy.proxy().summary();
    EXPECT_GT(summary.Percentile("DeleteMatrixUser", 50), 0);
    EXPECT_LE(summary.Percentile("DeleteMatrixUser", 50), summary.Percentile("DeleteMatrixUser", 99));
    EXPECT_EQ(summary.Percentile("GetMatrixUserList", 50), -1);
}

TEST(ProxySummaryTable, PercentilesLieWithinOnePercent) {
    ProxySummary summary;
    // Samples run from 0.01 to 10.00 in even steps, and every tenth is a failure, 100 in all.
    for (int i = 1; i <= 1000; ++i) summary.Add("op", i % 10 == 0, i * 0.01);
    // Adds to both counts, which brings them to the 1001 operations and 101 failures the table
    // must show.
    summary.Add("op", true, -1);
    // The 500th of 1000 samples is 5.00 and one percent of it is 0.05; the 990th is 9.90, with a
    // tolerance of about one percent.
    EXPECT_NEAR(summary.Percentile("op", 50), 5.0, 0.05);
    EXPECT_NEAR(summary.Percentile("op", 99), 9.9, 0.1);
    // The spaces are part of the match, so this also fixes the column widths of the table.
    EXPECT_NE(summary.Table().find("op                               1001      101"), std::string::npos)
        << summary.Table();
}

// The manager's attacks, through the proxy with the sources mirrored: they
// reach the manager, whose limits act on the attacker's address, and the
// administrator is still served.
class ProxyAttack : public ProxySession {
protected:
    void SetUp() override {
        ProxySession::SetUp();
        // Each flooding connection takes three descriptors here: the client's
        // and the proxy's two.
        rlimit limit{};
        // An unprivileged process may raise its soft limit up to the hard one. This comes before
        // the manager and the proxy start, so their descriptors fall under the raised limit too.
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ASSERT_NO_FATAL_FAILURE(StartManager(manager, store));
        ASSERT_NO_FATAL_FAILURE(StartProxy(proxy, manager.address()));
    }
    // Logs in and fetches the user list from the given source, over two connections. Callers pass
    // an address other than the flooding one, so limits on that one do not touch the
    // administrator. Any failure along the way gives false.
    bool AdministratorServed(const Ip &source) {
        RawClient login(proxy.address(), &source, 5);
        const Bytes reply = login.Exchange(LoginRequest(TestKey(), kAdminPassword));
        // The size is checked first, because a failed exchange may return too few bytes to index
        // the status.
        if (reply.size() != LOGIN_REPLY_MIN_SIZE || reply[LOGIN_REPLY_STATUS] != MANAGER_STATUS_OK) return false;
        Address session{};
        // The login reply names the session's address as its receiver; the list request must carry
        // that address to belong to the session.
        std::memcpy(session.data(), reply.data() + FRAME_RECEIVER, ADDRESS_SIZE);
        RawClient list(proxy.address(), &source, 5);
        // The exact size asks for a list reply that ends at its status byte, which fits a store to
        // which no user was added.
        return list.Exchange(UserListRequest(session)).size() == LIST_STATUS + 1;
    }

    // The store outlives the manager, which writes to it until it stops.
    std::unique_ptr<Store> store;
    RunningManager manager;
    // Declared last and so destroyed first: the proxy goes before the manager it forwards to.
    RunningProxy proxy;
};

TEST_F(ProxyAttack, IdleFloodIsPassedUpstreamAndOthersAreServed) {
    // One host holds far more silent connections than the manager takes from
    // one address: the manager closes the oldest of that address, and the
    // proxy closes their clients with them.
    const Ip attacker = {127, 72, 250, 9};
    // Owning pointers keep every connection open until the test ends; a client destroyed early
    // would free its place at the manager.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 400; ++i) held.push_back(std::make_unique<RawClient>(proxy.address(), &attacker));
    int served = 0;
    // The administrator comes from another address, so the attacker's limit must not cost it a
    // single round.
    for (int round = 0; round < 10; ++round) served += AdministratorServed({127, 72, 250, 1}) ? 1 : 0;
    EXPECT_EQ(served, 10);
    // The manager's per-peer limit (64 by default) closed the attacker's oldest.
    int closed = 0;
    // Of 400 connections 64 may stay, so about 336 are closed; checking the first 100 stays well
    // within that and still proves that the oldest go first.
    for (int i = 0; i < 100; ++i) closed += held[static_cast<size_t>(i)]->ClosedWithin(2000) ? 1 : 0;
    EXPECT_EQ(closed, 100);
    // The newest connection must survive, which shows that the limit trims the address and does
    // not drop it altogether.
    EXPECT_FALSE(held.back()->ClosedWithin(0));
}

TEST_F(ProxyAttack, TrickledRequestsHoldNothingBackFromOthers) {
    // Eight clients send their probes a byte at a time; each byte goes
    // upstream as it comes, each is answered once whole, and the
    // administrator is served meanwhile.
    const Ip trickler = {127, 72, 250, 10};
    // Atomic because eight threads add to it.
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        // The captured locals outlive the threads, since all are joined before the test returns.
        clients.emplace_back([&] {
            RawClient client(proxy.address(), &trickler, 10);
            const Bytes probe = ProbeRequest();
            for (uint8_t byte : probe) {
                // A client whose send fails leaves without counting, so the total of eight below
                // also proves that every byte was accepted.
                if (!client.Send({byte})) return;
                std::this_thread::sleep_for(20ms);
            }
            bool closed = false;
            // Counts a reply of exactly the probe's size, read until the connection closes; a
            // partial or missing reply adds nothing.
            answered += client.ReadToClose(&closed).size() == PROBE_REPLY_MIN_SIZE ? 1 : 0;
        });
    }
    int served = 0;
    for (int round = 0; round < 5; ++round) served += AdministratorServed({127, 72, 250, 2}) ? 1 : 0;
    // Joined before answered is read, so the total is final.
    for (std::thread &client : clients) client.join();
    EXPECT_EQ(served, 5);
    EXPECT_EQ(answered.load(), 8);
}

TEST_F(ProxyAttack, ReplayedLoginsArePassedUpstreamEachAnswered) {
    const Ip replayer = {127, 72, 250, 11};
    // Built once, so all 200 connections send the very same bytes.
    const Bytes captured = LoginRequest(TestKey(), kAdminPassword);
    int accepted = 0;
    for (int i = 0; i < 200; ++i) {
        RawClient client(proxy.address(), &replayer);
        const Bytes reply = client.Exchange(captured);
        // The size test guards the index, as in AdministratorServed.
        accepted += reply.size() == LOGIN_REPLY_MIN_SIZE && reply[LOGIN_REPLY_STATUS] == MANAGER_STATUS_OK ? 1 : 0;
    }
    EXPECT_EQ(accepted, 200);
    EXPECT_TRUE(AdministratorServed({127, 72, 250, 3}));
    ASSERT_EQ(proxy.Stop(), 0);
    // The manager saw the replayer's own address: its sessions there are capped.
    const std::string text = proxy.Text();
    size_t logins = 0;
    // The closing quote in the pattern keeps MSG_LOGIN_REPLY out of the count.
    for (size_t at = text.find("\"command\":\"MSG_LOGIN\""); at != std::string::npos;
         at = text.find("\"command\":\"MSG_LOGIN\"", at + 1)) {
        ++logins;
    }
    // The 200 replays and the one login of AdministratorServed; its list request has another
    // command.
    EXPECT_EQ(logins, 201u);
}

TEST_F(ProxySession, StopsCleanlyWithConnectionsOpen) {
    // The store outlives the manager, which writes to it until it stops.
    std::unique_ptr<Store> store;
    RunningManager manager;
    ASSERT_NO_FATAL_FAILURE(StartManager(manager, store));
    RunningProxy proxy;
    ASSERT_NO_FATAL_FAILURE(StartProxy(proxy, manager.address()));
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<RawClient>(proxy.address()));
    ASSERT_TRUE(idle.back()->Send({0, 0}));
    EXPECT_EQ(proxy.Stop(), 0);
    for (auto &client : idle) EXPECT_TRUE(client->ClosedWithin(0));
}

}  // namespace

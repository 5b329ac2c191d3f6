// korvane-manager on the wire: injected faults as the library sees them,
// clients that send nothing or half a frame, frames that cannot be parsed or
// are too long, and many clients at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/faults.h"
#include "korvane/korvane.h"
#include "manager_harness.h"

namespace {

using namespace mgr;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A frame of total bytes with the given command, in the short or long form.
Bytes Frame(uint8_t command, size_t total, bool longForm) {
    return frames::Frame(command, longForm ? FrameForm::Long : FrameForm::Short, total);
}

class ManagerWire : public ::testing::Test {
protected:
    void SetUp() override {
        UseTestKey();
        std::string error;
        store = Store::CreateInMemory(HashOf(kAdminPassword), &error);
        ASSERT_NE(store, nullptr) << error;
    }

    void Start(ServerOptions options) { ASSERT_TRUE(manager.Start(*store, TestConfig(), options)); }

    bool HasUser(const std::u16string &name) {
        std::vector<NameKey> names;
        EXPECT_EQ(store->ListUsers(&names), StoreResult::Ok);
        return std::find(names.begin(), names.end(), Key(name)) != names.end();
    }

    std::unique_ptr<Store> store;
    RunningManager manager;
};

// Each fault, injected into the reply to an add, and what the library makes
// of it. The add itself is carried out whatever happens to its reply.
struct FaultCase {
    const char *name;
    FaultKind kind;
    int32_t result;
    int32_t error;
};

const FaultCase FAULT_CASES[] = {
    // Without the time-out setting a late reply is still the reply.
    {"delay", FaultKind::Delay, 1, ERR_SUCCESS},
    // The library takes the header from one receive call only.
    {"split_header", FaultKind::SplitHeader, 0, ERR_NO_REPLY},
    {"close_mid_body", FaultKind::CloseMidBody, 0, ERR_NO_REPLY},
    {"wrong_command", FaultKind::WrongCommand, 0, ERR_NO_REPLY},
    // Bytes past the declared length are never read.
    {"extra_bytes", FaultKind::ExtraBytes, 1, ERR_SUCCESS},
    {"no_reply", FaultKind::NoReply, 0, ERR_NO_REPLY},
};

void PrintTo(const FaultCase &c, std::ostream *out) {
    *out << c.name;
}

class InjectedFault : public ManagerWire, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(InjectedFault, LibrarySeesTheFaultOnItsRequestOnly) {
    ServerOptions options;
    options.fault.kind = GetParam().kind;
    options.fault.command = MSG_ADD_USER;
    options.fault.delay = 200ms;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    ASSERT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 0), 1) << MatrixGetLastError();
    EXPECT_EQ(AddMatrixUser(u"alice", u"secret12"), GetParam().result);
    EXPECT_EQ(MatrixGetLastError(), GetParam().error);
    EXPECT_TRUE(HasUser(u"alice"));
    // Requests of other commands are answered as usual.
    EXPECT_EQ(DeleteMatrixUser(u"alice"), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Faults, InjectedFault, ::testing::ValuesIn(FAULT_CASES),
                         [](const auto &test) { return std::string(test.param.name); });

TEST_F(ManagerWire, FaultsApplyToEveryRequestWithoutACommand) {
    ServerOptions options;
    options.fault.kind = FaultKind::WrongCommand;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    EXPECT_EQ(LoginAdministrator(manager.ip(), kAdminPassword, 0), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_REPLY);  // the probe's reply is already wrong
}

TEST_F(ManagerWire, ClientsThatStallAreDroppedAfterTheReadTimeOut) {
    ServerOptions options;
    options.readTimeout = 200ms;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    const Bytes probe = ProbeRequest();
    const Bytes login = Frame(MSG_LOGIN, LOGIN_REQUEST_SIZE, false);
    const Bytes sends[] = {
        {},                                        // nothing at all
        Bytes(probe.begin(), probe.begin() + 10),  // half a header
        Bytes(login.begin(), login.begin() + 40),  // a header and part of the body
    };
    for (const Bytes &bytes : sends) {
        RawClient client(manager.address());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send(bytes));
        bool closed = false;
        EXPECT_TRUE(client.ReadToClose(&closed).empty()) << bytes.size();
        EXPECT_TRUE(closed) << "not dropped after sending " << bytes.size() << " bytes";
    }
    RawClient after(manager.address());
    ASSERT_TRUE(after.Send(ProbeRequest()));
    bool closed = false;
    EXPECT_EQ(after.ReadToClose(&closed).size(), PROBE_REPLY_MIN_SIZE);
}

TEST_F(ManagerWire, StalledClientsDoNotHoldTheOnlyWorker) {
    // A worker waits only a short grace for a request; a connection still
    // short of its request is then watched by the reading loop until its
    // deadline (20 s here), and the worker is free for the next client.
    ServerOptions options;
    options.workers = 1;
    options.readTimeout = 20s;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    const Bytes probe = ProbeRequest();
    const Bytes login = Frame(MSG_LOGIN, LOGIN_REQUEST_SIZE, false);
    RawClient silent(manager.address());
    RawClient halfHeader(manager.address());
    RawClient halfBody(manager.address());
    ASSERT_TRUE(silent.connected() && halfHeader.connected() && halfBody.connected());
    ASSERT_TRUE(halfHeader.Send(Bytes(probe.begin(), probe.begin() + 10)));
    ASSERT_TRUE(halfBody.Send(Bytes(login.begin(), login.begin() + 40)));
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        RawClient client(manager.address());
        ASSERT_TRUE(client.Send(probe));
        bool closed = false;
        EXPECT_EQ(client.ReadToClose(&closed).size(), PROBE_REPLY_MIN_SIZE) << i;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // A request completed late, in the reading loop, is still answered.
    ASSERT_TRUE(halfHeader.Send(Bytes(probe.begin() + 10, probe.end())));
    bool closed = false;
    EXPECT_EQ(halfHeader.ReadToClose(&closed).size(), PROBE_REPLY_MIN_SIZE);
}

TEST_F(ManagerWire, FramesThatCannotBeParsedAreClosedWithoutReply) {
    ASSERT_NO_FATAL_FAILURE(Start({}));
    Bytes belowHeader = ProbeRequest();
    belowHeader[FRAME_SHORT_LENGTH] = 5;
    Bytes longProbe = Frame(MSG_MANAGER_INFO_QUERY, PROBE_REQUEST_SIZE, true);
    Bytes loginTooShort = Frame(MSG_LOGIN, LOGIN_REQUEST_SIZE - 1, false);
    Bytes deleteTooLong = Frame(MSG_DELETE_USER, DELETE_USER_REQUEST_SIZE + 1, false);
    Bytes rightsShortForm = Frame(MSG_RIGHTS_TABLE, 60, false);
    Bytes rightsPartEntry = Frame(MSG_RIGHTS_TABLE, 55, true);
    Bytes fixedOverLimit = Frame(MSG_LIST_QUERY, 40001, true);
    fixedOverLimit.resize(FRAME_HEADER_SIZE + 100);  // dropped at its header
    struct Case {
        const char *what;
        Bytes bytes;
    };
    const Case cases[] = {
        {"unknown command", Frame(0x55, FRAME_HEADER_SIZE, false)},
        {"a reply's command", Frame(MSG_ACK, ACK_MIN_SIZE, false)},
        {"length below the header", belowHeader},
        {"probe in the long form", longProbe},
        {"login one byte short", loginTooShort},
        {"delete one byte long", deleteTooLong},
        {"rights table in the short form", rightsShortForm},
        {"rights table with part of an entry", rightsPartEntry},
        {"list query longer than a request may be", fixedOverLimit},
    };
    for (const Case &c : cases) {
        RawClient client(manager.address());
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.Send(c.bytes)) << c.what;
        bool closed = false;
        EXPECT_TRUE(client.ReadToClose(&closed).empty()) << c.what;
        EXPECT_TRUE(closed) << c.what;
    }
    RawClient after(manager.address());
    ASSERT_TRUE(after.Send(ProbeRequest()));
    bool closed = false;
    EXPECT_EQ(after.ReadToClose(&closed).size(), PROBE_REPLY_MIN_SIZE);
}

TEST_F(ManagerWire, RightsTableLongerThanARequestIsRefused) {
    ASSERT_NO_FATAL_FAILURE(Start({}));
    Bytes table = Frame(MSG_RIGHTS_TABLE, REQUEST_BUFFER_SIZE + 10, true);
    const uint8_t name[] = {0x00, 0x61, 0x00, 0x6C};
    std::memcpy(table.data() + RIGHTS_TABLE_NAME, name, sizeof name);
    RawClient client(manager.address());
    ASSERT_TRUE(client.Send(table));
    bool closed = false;
    const Bytes reply = client.ReadToClose(&closed);
    ASSERT_EQ(reply.size(), RIGHTS_CONTROL_MIN_SIZE);
    EXPECT_EQ(reply[FRAME_SHORT_LENGTH], RIGHTS_CONTROL_MIN_SIZE - 3);
    EXPECT_EQ(reply[FRAME_COMMAND], MSG_RIGHTS_CONTROL);
    EXPECT_EQ(reply[RIGHTS_CONTROL_STATUS], MANAGER_STATUS_FRAME_TOO_LONG);
    EXPECT_EQ(Bytes(reply.begin() + RIGHTS_CONTROL_NAME, reply.begin() + RIGHTS_CONTROL_NAME + NAME_FIELD_SIZE),
              Bytes(table.begin() + RIGHTS_TABLE_NAME, table.begin() + RIGHTS_TABLE_NAME + NAME_FIELD_SIZE));
}

TEST_F(ManagerWire, ClientThatLeavesBeforeItsReplyDoesNotEndTheProcess) {
    // The reply to the list goes out in two pieces 300 ms apart, to a client
    // that has closed: its system resets the connection at the first piece,
    // and the second send then fails with EPIPE, which without MSG_NOSIGNAL
    // raises SIGPIPE and ends this test process. One worker: the probe
    // behind it is answered only after that send was tried.
    ServerOptions options;
    options.workers = 1;
    options.fault.kind = FaultKind::SplitHeader;
    options.fault.command = MSG_LIST_QUERY;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    {
        RawClient leaving(manager.address());
        Bytes list = Frame(MSG_LIST_QUERY, LIST_QUERY_REQUEST_SIZE, false);
        list[LIST_QUERY_SELECTOR] = LIST_SELECT_USERS;
        ASSERT_TRUE(leaving.Send(list));
    }
    RawClient after(manager.address());
    ASSERT_TRUE(after.Send(ProbeRequest()));
    bool closed = false;
    EXPECT_EQ(after.ReadToClose(&closed).size(), PROBE_REPLY_MIN_SIZE);
}

TEST_F(ManagerWire, ManyClientsAtOnceAreAllAnswered) {
    ServerOptions options;
    options.workers = 4;
    ASSERT_NO_FATAL_FAILURE(Start(options));
    constexpr int kThreads = 12;
    constexpr int kRequests = 20;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < kThreads; ++t) {
        clients.emplace_back([&] {
            for (int i = 0; i < kRequests; ++i) {
                RawClient client(manager.address());
                bool closed = false;
                if (client.connected() && client.Send(ProbeRequest())) {
                    const Bytes reply = client.ReadToClose(&closed);
                    if (reply.size() == PROBE_REPLY_MIN_SIZE && reply[FRAME_COMMAND] == MSG_MANAGER_INFO) {
                        answered.fetch_add(1);
                    }
                }
            }
        });
    }
    for (std::thread &client : clients) {
        client.join();
    }
    EXPECT_EQ(answered.load(), kThreads * kRequests);
}

}  // namespace

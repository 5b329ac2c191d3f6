// Fetching the user and server lists against a fake manager: the list query,
// the long-form replies with their counts and limits, the status of an empty
// list, and the list of the kind emptied on every path past the session test.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "admin/live_session.h"
#include "support/fake_platform.h"

namespace {

using fake::Bytes;
using ops::kRequestAddresses;

// The digits are ASCII, so widening each char gives the right UTF-16 unit: 12 becomes n12. The
// longest name used here, n1024, is five units and fits the 15-unit field.
std::u16string NameOf(size_t i) {
    std::string digits = std::to_string(i);
    return u"n" + std::u16string(digits.begin(), digits.end());
}

// n entries of a kind: entry i is named n<i>; a server's values are the
// bytes i, i+1, ..., i+7, its user entries' unread bytes 0xEE.
Bytes Entries(int32_t kind, size_t n) {
    Bytes bytes;
    for (size_t i = 0; i < n; ++i) {
        Bytes entry = fake::NameField(NameOf(i));
        if (kind == LIST_USERS) {
            // The name field fills the first 30 bytes. The filler after it is nonzero, so a reader
            // that strayed past the name would pick up visible garbage.
            entry.resize(USER_ENTRY_SIZE, 0xEE);
        } else {
            for (size_t b = 0; b < 8; ++b) {
                // The cast wraps at 256: entry 255 carries 255, 0, 1 and so on. Walk applies the
                // same cast when it compares.
                entry.push_back(static_cast<uint8_t>(i + b));
            }
        }
        bytes.insert(bytes.end(), entry.begin(), entry.end());
    }
    return bytes;
}

// This is the command a reply must carry to be accepted for the kind; FetchReply also calls it
// with the opposite kind to build a reply that must be refused.
uint8_t ReplyCommand(int32_t kind) { return kind == LIST_USERS ? MSG_USER_LIST : MSG_SERVER_LIST; }

int32_t Fetch(int32_t kind) { return kind == LIST_USERS ? GetMatrixUserList() : GetMatrixServerList(); }

// The names of the records of a list, in list order; the server values are
// checked against the entries on the way.
std::vector<std::u16string> Walk(int32_t kind) {
    std::vector<std::u16string> names;
    void *cursor = GetMatrixListHead(kind);
    // The bound ends the walk if the links ever form a loop. It must stay above 1024, the longest
    // list fetched here, or a good list would be cut short.
    for (size_t guard = 0; guard < 2000; ++guard) {
        void *record = GetMatrixListNext(kind, &cursor);
        if (record == nullptr) {
            break;
        }
        // Server records are read through UserRecord as well, which relies on both kinds starting
        // with the same name field.
        const auto *user = static_cast<const UserRecord *>(record);
        names.emplace_back(user->name);
        if (kind == LIST_SERVERS) {
            const auto *bytes = static_cast<const uint8_t *>(record);
            for (size_t b = 0; b < 8; ++b) {
                // The name was added just above, so size() - 1 is the index of this record: record
                // 2 must hold 2 to 9 in bytes 32-39. This holds only for a list that starts at
                // entry 0 and skips none.
                EXPECT_EQ(bytes[32 + b], static_cast<uint8_t>(names.size() - 1 + b));
            }
        }
    }
    return names;
}

// Adds known list contents and an allocation check to the live session, so that a test can tell a
// list that was replaced from one that was left alone.
class Lists : public ops::LiveSession {
protected:
    void SetUp() override {
        // The platform is reset before the base class sets up its session, so the session starts
        // on the fresh platform rather than being set up and then reset.
        fake_platform::Reset();
        ops::LiveSession::SetUp();
    }
    // One earlier node in each of the three lists.
    static void Prefill() {
        // The entry is a temporary that dies at the end of this statement, so the node must hold
        // its own copy of the bytes.
        AppendUserNode(Entries(LIST_USERS, 1).data());
        AppendServerNode(Entries(LIST_SERVERS, 1).data());
        const uint8_t right[10] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
        AppendRightsNode(right);
    }
    void ExpectNothingHeld() {
        EXPECT_EQ(gState.ReplyFrame, nullptr);
        // Each node is one allocation, so equal counts mean that the reply buffer and the nodes of
        // replaced lists have been released.
        const size_t nodes = ops::CountNodes(LIST_USERS) + ops::CountNodes(LIST_SERVERS) +
                             ops::CountNodes(LIST_RIGHTS);
        EXPECT_EQ(fake_platform::LiveAllocations(), nodes) << "blocks beyond the list nodes";
    }
};

TEST_F(Lists, QueriesCarryTheSelector) {
    // A single payload byte of 1 is the status of an empty list, so both fetches succeed with a
    // count of 0.
    manager.Script({fake::Reply(fake::LongFrame(MSG_USER_LIST, {1})),
                    fake::Reply(fake::LongFrame(MSG_SERVER_LIST, {1}))});
    EXPECT_EQ(GetMatrixUserList(), 0);
    EXPECT_EQ(GetMatrixServerList(), 0);
    // Setting up the session accounts for connections 0 and 1, and each fetch makes one more. The
    // requests of interest are therefore at indexes 2 and 3, differing only in the last byte, 04
    // for users and 05 for servers.
    ASSERT_TRUE(manager.WaitForConnections(4));
    const auto requests = manager.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(fake::ToHex(requests[2]), fake::ToHex(fake::Hex("0000 12 60" + kRequestAddresses + "04")));
    EXPECT_EQ(fake::ToHex(requests[3]), fake::ToHex(fake::Hex("0000 12 60" + kRequestAddresses + "05")));
}

// One reply recipe serves both kinds, but results are kept per kind because the limits differ: 296
// entries are too many for users and fine for servers.
struct FetchCase {
    const char *name;
    // Builds the reply for the kind fetched.
    std::function<Bytes(int32_t kind)> reply;
    // Expected result for each kind, users then servers.
    int32_t users;
    int32_t servers;
    int32_t usersError;
    int32_t serversError;
};

// The parameter pairs a kind with a case, so each case runs once for users and once for servers.
class FetchReply : public Lists, public ::testing::WithParamInterface<std::tuple<int32_t, FetchCase>> {};

TEST_P(FetchReply, CountsEntriesAndFillsOnlyItsOwnList) {
    const auto &[kind, c] = GetParam();
    const int32_t expected = kind == LIST_USERS ? c.users : c.servers;
    const int32_t error = kind == LIST_USERS ? c.usersError : c.serversError;
    const int32_t other = kind == LIST_USERS ? LIST_SERVERS : LIST_USERS;
    manager.Script({fake::Reply(c.reply(kind))});
    // The old node is named n0, just like entry 0 of a reply. A stale node is therefore caught by
    // the number of names, not by the names themselves.
    Prefill();
    EXPECT_EQ(Fetch(kind), expected);
    EXPECT_EQ(MatrixGetLastError(), error);
    const std::vector<std::u16string> names = Walk(kind);
    // An expected -1 stands for no records at all. Stopping here on a mismatch also keeps the loop
    // below from comparing names of the wrong list.
    ASSERT_EQ(names.size(), expected > 0 ? static_cast<size_t>(expected) : 0u) << "list emptied on failure";
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(names[i], NameOf(i)) << "record " << i;
    }
    EXPECT_EQ(ops::CountNodes(other), 1u) << "the other list is untouched";
    EXPECT_EQ(ops::CountNodes(LIST_RIGHTS), 1u);
    ExpectNothingHeld();
}

// One byte is too short for an entry of either kind, so the reader takes it as the status.
Bytes WithStatus(int32_t kind, uint8_t status) { return fake::LongFrame(ReplyCommand(kind), {status}); }

// The cases cover the status byte, replies of the wrong form or command, partial entries, and the
// limits from both sides: 295 and 296 for users, 1024 and 1025 for servers. A status other than 1
// becomes the last error unchanged, even where it equals one of the library's own codes.
INSTANTIATE_TEST_SUITE_P(
    Replies, FetchReply,
    ::testing::Combine(
        ::testing::Values(LIST_USERS, LIST_SERVERS),
        ::testing::Values(
            FetchCase{"EmptyStatusOne", [](int32_t k) { return WithStatus(k, 1); }, 0, 0, ERR_SUCCESS, ERR_SUCCESS},
            FetchCase{"EmptyStatusSeven", [](int32_t k) { return WithStatus(k, 7); }, -1, -1, 7, 7},
            FetchCase{"EmptyStatusOwnCode", [](int32_t k) { return WithStatus(k, ERR_LIST_TOO_LONG); }, -1, -1,
                      ERR_LIST_TOO_LONG, ERR_LIST_TOO_LONG},
            // Twenty bytes hold neither an entry nor the status byte.
            FetchCase{"HeaderOnly", [](int32_t k) { return fake::LongFrame(ReplyCommand(k), {}); }, -1, -1,
                      ERR_NO_REPLY, ERR_NO_REPLY},
            FetchCase{"ShortFormEmpty", [](int32_t k) { return fake::ShortFrame(ReplyCommand(k), {1}); }, -1, -1,
                      ERR_NO_REPLY, ERR_NO_REPLY},
            FetchCase{"ShortFormWithEntry",
                      [](int32_t k) { return fake::ShortFrame(ReplyCommand(k), Entries(k, 1)); }, -1, -1,
                      ERR_NO_REPLY, ERR_NO_REPLY},
            FetchCase{"OtherListCommand",
                      [](int32_t k) { return fake::LongFrame(ReplyCommand(k == LIST_USERS ? 1 : 0), Entries(k, 2)); },
                      -1, -1, ERR_NO_REPLY, ERR_NO_REPLY},
            FetchCase{"AckCommand", [](int32_t) { return fake::LongFrame(MSG_ACK, {1, 1}); }, -1, -1, ERR_NO_REPLY,
                      ERR_NO_REPLY},
            FetchCase{"OneEntry", [](int32_t k) { return fake::LongFrame(ReplyCommand(k), Entries(k, 1)); }, 1, 1,
                      ERR_SUCCESS, ERR_SUCCESS},
            // A partial entry after the last whole one is ignored: for users
            // 17 + 61 + 60 bytes follow byte 2.
            FetchCase{"OneEntryAndAPartialOne",
                      [](int32_t k) {
                          Bytes entries = Entries(k, 2);
                          // For servers this leaves 38 + 37 bytes, again one whole entry and one
                          // that is a byte short.
                          entries.pop_back();
                          return fake::LongFrame(ReplyCommand(k), entries);
                      },
                      1, 1, ERR_SUCCESS, ERR_SUCCESS},
            FetchCase{"PartialEntryOnly",
                      [](int32_t k) {
                          Bytes entries = Entries(k, 1);
                          // With no whole entry left, the first payload byte is taken as the
                          // status. Here it is the zero high byte of the letter n, hence the
                          // failure with error 0.
                          entries.pop_back();
                          return fake::LongFrame(ReplyCommand(k), entries);
                      },
                      -1, -1, 0, 0},
            FetchCase{"Entries295", [](int32_t k) { return fake::LongFrame(ReplyCommand(k), Entries(k, 295)); },
                      295, 295, ERR_SUCCESS, ERR_SUCCESS},
            FetchCase{"Entries296", [](int32_t k) { return fake::LongFrame(ReplyCommand(k), Entries(k, 296)); }, -1,
                      296, ERR_LIST_TOO_LONG, ERR_SUCCESS},
            FetchCase{"Entries1024", [](int32_t k) { return fake::LongFrame(ReplyCommand(k), Entries(k, 1024)); },
                      -1, 1024, ERR_LIST_TOO_LONG, ERR_SUCCESS},
            FetchCase{"Entries1025", [](int32_t k) { return fake::LongFrame(ReplyCommand(k), Entries(k, 1025)); },
                      -1, -1, ERR_LIST_TOO_LONG, ERR_LIST_TOO_LONG})),
    [](const auto &param_info) {
        // The kind prefix keeps the names unique, as in Users_OneEntry and Servers_OneEntry, which
        // the test framework requires.
        return std::string(std::get<0>(param_info.param) == LIST_USERS ? "Users_" : "Servers_") +
               std::get<1>(param_info.param).name;
    });

TEST_F(Lists, FailedExchangeEmptiesTheListOfItsKind) {
    for (int32_t kind : {LIST_USERS, LIST_SERVERS}) {
        SCOPED_TRACE(kind);
        // The first round leaves a node in the list of the other kind, so both are cleared before
        // Prefill adds to them. The rights list is not cleared and holds two nodes in the second
        // round, which ExpectNothingHeld counts.
        FreeUserList();
        FreeServerList();
        Prefill();
        // The whole frame would be 203 bytes for users and 134 for servers, so 40 bytes end it in
        // the middle of the entries.
        manager.Script({fake::CloseAfter(fake::LongFrame(ReplyCommand(kind), Entries(kind, 3)), 40)});
        EXPECT_EQ(Fetch(kind), -1);
        EXPECT_EQ(MatrixGetLastError(), ERR_NO_REPLY);
        EXPECT_EQ(GetMatrixListHead(kind), nullptr);
        EXPECT_NE(GetMatrixListHead(kind == LIST_USERS ? LIST_SERVERS : LIST_USERS), nullptr);
    }
    ExpectNothingHeld();
}

TEST_F(Lists, WithoutSessionNothingIsFreedOrSent) {
    Prefill();
    // The heads are read from the state directly, because GetMatrixListHead returns null once the
    // session is gone.
    void *const users = gState.UserListHead;
    void *const servers = gState.ServerListHead;
    LoseSession();
    EXPECT_EQ(GetMatrixUserList(), -1);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    EXPECT_EQ(GetMatrixServerList(), -1);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    EXPECT_EQ(gState.UserListHead, users);
    EXPECT_EQ(gState.ServerListHead, servers);
    EXPECT_TRUE(NothingSent());
}

TEST_F(Lists, FetchingServersKeepsUserCursorsValid) {
    manager.Script({fake::Reply(fake::LongFrame(MSG_USER_LIST, Entries(LIST_USERS, 3))),
                    fake::Reply(fake::LongFrame(MSG_SERVER_LIST, Entries(LIST_SERVERS, 2))),
                    fake::Reply(fake::LongFrame(MSG_USER_LIST, Entries(LIST_USERS, 1)))});
    ASSERT_EQ(GetMatrixUserList(), 3);
    void *cursor = GetMatrixListHead(LIST_USERS);
    // This moves the cursor to the node of n1, which must survive the server fetch below.
    ASSERT_NE(GetMatrixListNext(LIST_USERS, &cursor), nullptr);
    ASSERT_EQ(GetMatrixServerList(), 2);
    auto *second = static_cast<UserRecord *>(GetMatrixListNext(LIST_USERS, &cursor));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::u16string(second->name), u"n1");
    // A new user fetch replaces the list: one node, freshly made.
    ASSERT_EQ(GetMatrixUserList(), 1);
    EXPECT_EQ(Walk(LIST_USERS).size(), 1u);
    EXPECT_EQ(Walk(LIST_SERVERS).size(), 2u);
    ExpectNothingHeld();
}

TEST_F(Lists, NodesThatCannotBeAllocatedAreLeftOutButCounted) {
    manager.Script({fake::Reply(fake::LongFrame(MSG_USER_LIST, Entries(LIST_USERS, 4)))});
    // Allocation 1 is the reply buffer, 2 the node of entry 0.
    fake_platform::FailAllocation(2);
    // The result is the number of entries in the reply, not of nodes made, so a caller may find
    // fewer records than it was told.
    EXPECT_EQ(GetMatrixUserList(), 4);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    const std::vector<std::u16string> names = Walk(LIST_USERS);
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], u"n1");
    ExpectNothingHeld();
}

}  // namespace

// The library-owned result lists: nodes made from reply entries, kept in
// reply order, walked in place, freed whole; an allocation that fails leaves
// the entry out and never a partly made node.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "korvane/korvane.h"
#include "lists/lists.h"
#include "core/state.h"
#include "support/fake_manager.h"
#include "support/fake_platform.h"

namespace {

using fake::Bytes;

// Builds a whole user entry as a reply would carry it. The filler is not zero, so a reader that
// ran on past a name of fifteen units would pick up 0xEEEE units instead of finding an end by
// luck.
Bytes UserEntry(const std::u16string &name) {
    Bytes entry = fake::NameField(name);
    entry.resize(USER_ENTRY_SIZE, 0xEE);  // bytes 30-60 are not read
    return entry;
}

// The values follow the name field directly, with no padding and no length check. The append call
// gets a bare pointer, so callers must pass all eight bytes themselves.
Bytes ServerEntry(const std::u16string &name, const Bytes &values) {
    Bytes entry = fake::NameField(name);
    entry.insert(entry.end(), values.begin(), values.end());
    return entry;
}

// Copies the link out with memcpy because the offsets used here, 14 for one, need not be aligned
// for a pointer; reading through a cast pointer would be undefined there.
void *NextPointerAt(const void *node, size_t offset) {
    void *next = nullptr;
    std::memcpy(&next, static_cast<const uint8_t *>(node) + offset, sizeof next);
    return next;
}

// Gives each test empty lists and an open session without any login, by setting the shared state
// directly. Allocations are counted against a baseline, and the teardown turns any node that
// outlives the three free calls into a failure.
class ListStorage : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLibraryState();
        fake_platform::Reset();
        // The baseline is taken after the reset, so that it counts from the same state the test
        // starts in.
        live_ = fake_platform::LiveAllocations();
        // Both iterator calls answer ERR_NO_SESSION while this is 0, and the walks below would
        // find nothing.
        gState.SessionActive = 1;
    }
    void TearDown() override {
        // The lists are freed before the count is compared; the other way round, nodes a test left
        // in place on purpose would be reported as leaks.
        FreeUserList();
        FreeServerList();
        FreeRightsList();
        EXPECT_EQ(fake_platform::LiveAllocations(), live_) << "nodes leaked";
        ResetLibraryState();
    }
    // Nodes allocated since SetUp. The subtraction is unsigned, so a count below the baseline
    // would wrap to a huge number and fail the comparison.
    size_t Live() const { return fake_platform::LiveAllocations() - live_; }

    size_t live_ = 0;
};

// Appends all names first and walks afterwards, so the order is tested along with the content. A
// user node is four reserved bytes, a name of sixteen units (32 bytes) and the link at byte 36.
TEST_F(ListStorage, UserNamesComeBackTerminatedInHostOrder) {
    struct Row {
        const char *what;
        std::u16string sent;
        std::u16string read;
    };
    // Fifteen units fill the 30-byte field, so the terminator cannot come from the entry. The row
    // above 255 shows that both bytes of a unit survive, in the right order.
    const std::vector<Row> rows = {
        {"three units", u"bob", u"bob"},
        {"fifteen units, field without a zero unit", u"abcdefghijklmno", u"abcdefghijklmno"},
        {"units above 255", u"\u00e9\u4e2d\uffff", u"\u00e9\u4e2d\uffff"},
        {"one unit", u"x", u"x"},
    };
    for (const Row &row : rows) {
        // The entry is a temporary that is gone at the end of this statement, so the node must
        // hold its own copy of the name for the walk below to read it.
        AppendUserNode(UserEntry(row.sent).data());
    }
    void *cursor = GetMatrixListHead(LIST_USERS);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        auto *node = static_cast<uint8_t *>(cursor);
        ASSERT_NE(node, nullptr);
        // Starts at a value other than the expected one, so the check rests on the bytes copied
        // from the node.
        uint32_t reserved = 1;
        std::memcpy(&reserved, node, sizeof reserved);
        EXPECT_EQ(reserved, 0u);
        auto *record = static_cast<UserRecord *>(GetMatrixListNext(LIST_USERS, &cursor));
        // Callers get a pointer into the node itself, four bytes in, and not a copy; it is valid
        // only until the list is freed.
        ASSERT_EQ(static_cast<void *>(record), node + 4);
        EXPECT_EQ(std::u16string(record->name), row.read);
        // The sixteenth unit must be zero even after a fifteen-unit name, since the string above
        // is built by reading up to a zero unit.
        EXPECT_EQ(record->name[15], 0);
        // The step has already moved the cursor to the next node, so it must equal the link stored
        // in the node just returned, which is null for the last row.
        EXPECT_EQ(cursor, NextPointerAt(node, 36));
    }
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(Live(), rows.size());
}

// Compares the raw bytes of the record rather than its integer fields, so a byte swap or a
// conversion would show on any host. The values sit behind the 32 name bytes, at 32 to 39 of the
// record, and the link at 4 + 32 + 8 = 44 of the node.
TEST_F(ListStorage, ServerValuesAreCarriedByteForByte) {
    AppendServerNode(ServerEntry(u"srv1", fake::Hex("0102030405060708")).data());
    AppendServerNode(ServerEntry(u"srv2", fake::Hex("fffefdfc00000080")).data());
    void *cursor = GetMatrixListHead(LIST_SERVERS);
    auto *first = static_cast<uint8_t *>(cursor);
    auto *record = static_cast<ServerRecord *>(GetMatrixListNext(LIST_SERVERS, &cursor));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(static_cast<void *>(record), first + 4);
    EXPECT_EQ(std::u16string(record->name), u"srv1");
    const auto *bytes = reinterpret_cast<const uint8_t *>(record);
    EXPECT_EQ(fake::ToHex(Bytes(bytes + 32, bytes + 40)), "01 02 03 04 05 06 07 08");
    EXPECT_EQ(cursor, NextPointerAt(first, 44));
    record = static_cast<ServerRecord *>(GetMatrixListNext(LIST_SERVERS, &cursor));
    ASSERT_NE(record, nullptr);
    bytes = reinterpret_cast<const uint8_t *>(record);
    EXPECT_EQ(fake::ToHex(Bytes(bytes + 32, bytes + 40)), "FF FE FD FC 00 00 00 80");
    EXPECT_EQ(GetMatrixListNext(LIST_SERVERS, &cursor), nullptr);
}

// An entry is ten bytes: eight of target, the level and a spare byte. The node keeps the first
// nine and writes zero for the spare, so 5a and ff must both read back as 0. With the four
// reserved bytes in front, the link falls at 4 + 10 = 14.
TEST_F(ListStorage, RightsNodesDropTheSpareByteAndLinkAtByte14) {
    AppendRightsNode(fake::Hex("0102030405060708 02 5a").data());
    AppendRightsNode(fake::Hex("0000000000000009 00 ff").data());
    void *cursor = GetMatrixListHead(LIST_RIGHTS);
    auto *first = static_cast<uint8_t *>(cursor);
    ASSERT_NE(first, nullptr);
    // Reads the node from its start, so the reserved bytes and the cleared spare are checked in
    // one comparison.
    EXPECT_EQ(fake::ToHex(Bytes(first, first + 14)), "00 00 00 00 01 02 03 04 05 06 07 08 02 00");
    auto *record = static_cast<RightsEntry *>(GetMatrixListNext(LIST_RIGHTS, &cursor));
    EXPECT_EQ(static_cast<void *>(record), first + 4);
    EXPECT_EQ(cursor, NextPointerAt(first, 14));
    record = static_cast<RightsEntry *>(GetMatrixListNext(LIST_RIGHTS, &cursor));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->target[7], 9);
    EXPECT_EQ(record->spare, 0);
    EXPECT_EQ(cursor, nullptr);
}

// A cursor at the end is not an error, and asking again neither restarts the walk nor moves the
// cursor, so a caller may loop until null without counting.
TEST_F(ListStorage, WalkEndsAndStaysAtTheEnd) {
    for (const char16_t *name : {u"a", u"b", u"c"}) {
        AppendUserNode(UserEntry(name).data());
    }
    void *cursor = GetMatrixListHead(LIST_USERS);
    std::u16string seen;
    for (int i = 0; i < 3; ++i) {
        auto *record = static_cast<UserRecord *>(GetMatrixListNext(LIST_USERS, &cursor));
        ASSERT_NE(record, nullptr);
        seen += record->name;
    }
    EXPECT_EQ(seen, u"abc");
    for (int i = 0; i < 3; ++i) {
        // Plants an error first, so that the success read afterwards must have been recorded by
        // the iterator call and not be left over.
        RecordError(99);
        EXPECT_EQ(GetMatrixListNext(LIST_USERS, &cursor), nullptr);
        EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
        EXPECT_EQ(cursor, nullptr);
    }
}

// Every row of the iterators' failure table.
TEST_F(ListStorage, IteratorOutcomes) {
    AppendUserNode(UserEntry(u"a").data());
    AppendServerNode(ServerEntry(u"s", Bytes(8, 1)).data());
    AppendRightsNode(fake::Hex("0102030405060708 01 00").data());
    // Taken from the state directly, so the expected pointers do not depend on GetMatrixListHead,
    // which is itself tested below.
    void *const users = gState.UserListHead;

    // The cursor has a value before and after the call because a failed call must leave it where
    // it was. Rows that call GetMatrixListHead or pass a null address ignore the parameter, so
    // their cursor stays at its start.
    struct Row {
        const char *what;
        bool session;
        std::function<void *(void **cursor)> call;
        void *start;   // cursor value before the call
        void *result;  // expected result
        void *after;   // expected cursor value after the call
        int32_t error;
    };
    auto *userRecord = static_cast<uint8_t *>(users) + 4;
    // The second row fixes the order of the checks: with both a null address and no session, the
    // bad argument is reported. An unknown kind gives null with ERR_SUCCESS and leaves the cursor
    // alone. In the last row the cursor ends at null because the list holds a single node.
    const std::vector<Row> rows = {
        {"next: null cursor address", true, [](void **) { return GetMatrixListNext(LIST_USERS, nullptr); }, users,
         nullptr, users, ERR_INVALID_ARGUMENT},
        {"next: null cursor address without session", false,
         [](void **) { return GetMatrixListNext(LIST_USERS, nullptr); }, users, nullptr, users, ERR_INVALID_ARGUMENT},
        {"next: no session", false, [](void **c) { return GetMatrixListNext(LIST_USERS, c); }, users, nullptr, users,
         ERR_NO_SESSION},
        {"head: no session", false, [](void **) { return GetMatrixListHead(LIST_USERS); }, users, nullptr, users,
         ERR_NO_SESSION},
        {"next: kind 3", true, [](void **c) { return GetMatrixListNext(3, c); }, users, nullptr, users, ERR_SUCCESS},
        {"next: kind -1", true, [](void **c) { return GetMatrixListNext(-1, c); }, users, nullptr, users,
         ERR_SUCCESS},
        {"head: kind 3", true, [](void **) { return GetMatrixListHead(3); }, users, nullptr, users, ERR_SUCCESS},
        {"head: kind -1", true, [](void **) { return GetMatrixListHead(-1); }, users, nullptr, users, ERR_SUCCESS},
        {"next: cursor at the end", true, [](void **c) { return GetMatrixListNext(LIST_USERS, c); }, nullptr,
         nullptr, nullptr, ERR_SUCCESS},
        {"head: users", true, [](void **) { return GetMatrixListHead(LIST_USERS); }, nullptr, users, nullptr,
         ERR_SUCCESS},
        {"head: servers", true, [](void **) { return GetMatrixListHead(LIST_SERVERS); }, nullptr,
         gState.ServerListHead, nullptr, ERR_SUCCESS},
        {"head: rights", true, [](void **) { return GetMatrixListHead(LIST_RIGHTS); }, nullptr,
         gState.RightsListHead, nullptr, ERR_SUCCESS},
        {"next: a record", true, [](void **c) { return GetMatrixListNext(LIST_USERS, c); }, users, userRecord,
         nullptr, ERR_SUCCESS},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Set anew for each row, so a row without a session does not affect the next one.
        gState.SessionActive = row.session ? 1 : 0;
        RecordError(99);
        void *cursor = row.start;
        EXPECT_EQ(row.call(&cursor), row.result);
        EXPECT_EQ(cursor, row.after);
        EXPECT_EQ(MatrixGetLastError(), row.error);
    }
}

// An empty list answers null with success, which a caller can tell from a missing session just by
// the error code.
TEST_F(ListStorage, EmptyListsHaveNoHead) {
    for (int32_t kind : {LIST_USERS, LIST_SERVERS, LIST_RIGHTS}) {
        RecordError(99);
        EXPECT_EQ(GetMatrixListHead(kind), nullptr);
        EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    }
    // Freeing an empty list releases nothing and leaves it empty.
    const size_t releasedBefore = fake_platform::LiveAllocations();
    FreeUserList();
    FreeServerList();
    FreeRightsList();
    EXPECT_EQ(fake_platform::LiveAllocations(), releasedBefore);
    EXPECT_EQ(gState.UserListHead, nullptr);
}

// Five rounds over three kinds make 15 nodes. Freeing the servers takes away five of them and
// leaves the other two lists whole, which shows that the lists do not share nodes or heads.
TEST_F(ListStorage, FreeingReleasesEveryNodeAndAppendingStartsAfresh) {
    for (int i = 0; i < 5; ++i) {
        AppendUserNode(UserEntry(u"old").data());
        AppendServerNode(ServerEntry(u"old", Bytes(8, 0)).data());
        AppendRightsNode(fake::Hex("0102030405060708 01 00").data());
    }
    EXPECT_EQ(Live(), 15u);
    FreeServerList();
    EXPECT_EQ(Live(), 10u);
    EXPECT_EQ(gState.ServerListHead, nullptr);
    EXPECT_NE(gState.UserListHead, nullptr);
    FreeUserList();
    FreeRightsList();
    EXPECT_EQ(Live(), 0u);
    // The tail of a freed list is forgotten: the next node becomes the head.
    AppendUserNode(UserEntry(u"new").data());
    void *cursor = GetMatrixListHead(LIST_USERS);
    auto *record = static_cast<UserRecord *>(GetMatrixListNext(LIST_USERS, &cursor));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::u16string(record->name), u"new");
    // A null cursor after one step shows that the new node is the whole list and carries no link
    // to a freed one.
    EXPECT_EQ(cursor, nullptr);
}

// Runs the same failure through all three kinds. Each append function turns 0, 1, 2 into the
// letters a, b, c, so the text collected on the walk tells which entries were kept.
TEST_F(ListStorage, ANodeThatCannotBeAllocatedIsLeftOut) {
    struct Row {
        const char *what;
        int32_t kind;
        std::function<void(uint8_t)> append;
    };
    const std::vector<Row> rows = {
        {"users", LIST_USERS,
         [](uint8_t i) { AppendUserNode(UserEntry(std::u16string(1, char16_t(u'a' + i))).data()); }},
        {"servers", LIST_SERVERS,
         [](uint8_t i) { AppendServerNode(ServerEntry(std::u16string(1, char16_t(u'a' + i)), Bytes(8, i)).data()); }},
        {"rights", LIST_RIGHTS,
         [](uint8_t i) {
             // A rights entry has no name, so the letter goes into the first byte of its target,
             // where the walk reads it back.
             Bytes entry(10, 0);
             entry[0] = static_cast<uint8_t>(u'a' + i);
             AppendRightsNode(entry.data());
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The second of three allocations fails: entries a and c remain.
        fake_platform::FailAllocation(2);
        // The failure is armed again for each kind just before its three appends, so it hits the
        // entry b in each of the lists.
        for (uint8_t i = 0; i < 3; ++i) {
            row.append(i);
        }
        std::string seen;
        void *cursor = GetMatrixListHead(row.kind);
        // The bound ends the walk even if the links formed a ring; the text would then be longer
        // than two letters and the check would fail instead of hanging.
        for (int guard = 0; guard < 10; ++guard) {
            auto *record = static_cast<uint8_t *>(GetMatrixListNext(row.kind, &cursor));
            if (record == nullptr) {
                break;
            }
            // The first byte of a name unit (host order) or of a target.
            seen += static_cast<char>(row.kind == LIST_RIGHTS ? record[0] : reinterpret_cast<char16_t *>(record)[0]);
        }
        // Finding c after a shows that the failed append left the tail usable: the third node is
        // linked to the first, with no gap or half-made node between.
        EXPECT_EQ(seen, "ac");
    }
    // The lists are not freed between the rows, so two nodes remain for each of three kinds, six
    // in all.
    EXPECT_EQ(Live(), 6u);
}

}  // namespace

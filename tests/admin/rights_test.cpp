// Rights operations against a fake manager: the long-form table request and
// its entry checks, the fetch into the rights list with its counts and limits,
// and the clearing request.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "admin/live_session.h"
#include "support/fake_platform.h"

namespace {

using fake::Bytes;
using ops::kAliceField;
using ops::kRequestAddresses;

// Parses the hex and prints it again, so expected frames can be written with any spacing and
// letter case and still compare equal to ToHex output.
std::string Normal(const std::string &hex) { return fake::ToHex(fake::Hex(hex)); }

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A valid entry whose identifier and level follow from i; spare set to 0x7F
// so that the library's zeroing shows.
RightsEntry Entry(uint32_t i) {
    // Bytes 0 and 1 carry i itself, which keeps identifiers distinct over the few thousand entries
    // used here. Entry(1234), 1234 being 0x04D2, begins with 0x84 0xD2 and has level 1234 % 3 = 1.
    RightsEntry entry{};
    for (size_t b = 0; b < 8; ++b) {
        entry.target[b] = static_cast<uint8_t>(0x10 + b + i * 3);
    }
    entry.target[0] = static_cast<uint8_t>(i >> 8 | 0x80);  // never all zero
    entry.target[1] = static_cast<uint8_t>(i);
    entry.level = static_cast<uint8_t>(i % 3);
    entry.spare = 0x7F;
    return entry;
}

// The struct's memory is also its form in a frame: eight identifier bytes, the level, the spare
// byte, ten in all. The request and reply checks rely on this.
Bytes EntryBytes(const RightsEntry &entry) {
    Bytes bytes(sizeof entry);
    std::memcpy(bytes.data(), &entry, sizeof entry);
    return bytes;
}

// The manager's MSG_RIGHTS_CONTROL answer to an assignment.
Bytes ControlReply(uint8_t status, const std::u16string &name = u"alice") {
    return fake::ShortFrame(MSG_RIGHTS_CONTROL, Concat({Bytes{status}, fake::NameField(name)}));
}

// The same frame one byte shorter, its length field adjusted.
Bytes CutShort(Bytes frame) {
    frame.pop_back();
    // The length field counts the frame without its first three bytes, so a 51-byte reply becomes
    // 50 bytes with 47 in the field. The frame stays consistent, and only the missing last byte of
    // the name can cause a refusal.
    frame[FRAME_SHORT_LENGTH] = static_cast<uint8_t>(frame.size() - 3);
    return frame;
}

// A MSG_RIGHTS_TABLE reply for alice holding the given entry bytes.
Bytes TableReply(const Bytes &entries, const std::u16string &name = u"alice") {
    return fake::LongFrame(MSG_RIGHTS_TABLE, Concat({fake::NameField(name), entries}));
}

// Reply entries of n records; entry i has identifier bytes from i, level i % 3
// and a spare byte of 0x5A that must not reach the list.
Bytes ReplyEntries(size_t n) {
    Bytes bytes;
    for (size_t i = 0; i < n; ++i) {
        RightsEntry entry = Entry(static_cast<uint32_t>(i));
        entry.spare = 0x5A;
        Bytes one = EntryBytes(entry);
        bytes.insert(bytes.end(), one.begin(), one.end());
    }
    return bytes;
}

// Copies the rights list through the public cursor calls, head to tail, so the order of the
// records can be checked as well as their number.
std::vector<RightsEntry> RightsRecords() {
    std::vector<RightsEntry> records;
    void *cursor = GetMatrixListHead(LIST_RIGHTS);
    // The bound ends the walk even if the list were linked in a circle; it lies well above the
    // 1024 entries that a fetch accepts.
    for (size_t guard = 0; guard < 5000; ++guard) {
        auto *record = static_cast<RightsEntry *>(GetMatrixListNext(LIST_RIGHTS, &cursor));
        if (record == nullptr) {
            break;
        }
        records.push_back(*record);
    }
    return records;
}

// Adds allocation checks to the live session: after an operation, nothing but list nodes may still
// be allocated.
class Rights : public ops::LiveSession {
protected:
    void SetUp() override {
        // Comes before the base SetUp, so that the library reset and the login already run on a
        // freshly reset platform.
        fake_platform::Reset();
        ops::LiveSession::SetUp();
    }
    // Expects one allocation for each node of the three lists and no others. Nodes that a test put
    // in with Prefill are counted on both sides, so a test need not empty its lists first.
    void ExpectNothingHeld() {
        EXPECT_EQ(gState.ReplyFrame, nullptr);
        const size_t nodes = ops::CountNodes(LIST_USERS) + ops::CountNodes(LIST_SERVERS) +
                             ops::CountNodes(LIST_RIGHTS);
        EXPECT_EQ(fake_platform::LiveAllocations(), nodes) << "blocks beyond the list nodes";
    }
    // Puts one earlier node into the rights list.
    static void Prefill() {
        // Eight identifier bytes, level 1, spare 0. Entry() sets the top bit of the first byte, so
        // this node cannot be mistaken for one that came from a reply.
        const uint8_t earlier[10] = {9, 9, 9, 9, 9, 9, 9, 9, 1, 0};
        AppendRightsNode(earlier);
    }
};

// ------------------------------------------------------------- assignment

TEST_F(Rights, AssignOneEntrySendsTheLongFormTable) {
    manager.Script({fake::Reply(ControlReply(1))});
    RightsEntry entry{{1, 2, 3, 4, 5, 6, 7, 8}, 2, 0x7F};
    EXPECT_EQ(AssignMatrixUserPermissions(u"alice", &entry, 1), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_EQ(entry.spare, 0) << "the spare byte is zeroed in the caller's array";
    // 20 header bytes, the 30-byte name and one 10-byte entry make 60 bytes, and 60 - 3 is 0x0039.
    // The entries follow the name directly, with no count field: the length alone tells how many
    // there are.
    EXPECT_EQ(fake::ToHex(OnlyRequest()),
              Normal("0039 ff 67" + kRequestAddresses + kAliceField + "0102030405060708 02 00"));
    ExpectNothingHeld();
}

TEST_F(Rights, AssignLevelsZeroToTwoInCallerOrder) {
    manager.Script({fake::Reply(ControlReply(1))});
    // The first two identifiers have a single non-zero byte, one at the end and one at the start,
    // so the test for an empty identifier has to look at all eight bytes. Three entries make 80
    // bytes, hence the length 0x004d.
    RightsEntry entries[3] = {{{0, 0, 0, 0, 0, 0, 0, 1}, 0, 0x7F},
                              {{0xFF, 0, 0, 0, 0, 0, 0, 0}, 1, 0x01},
                              {{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22}, 2, 0}};
    EXPECT_EQ(AssignMatrixUserPermissions(u"alice", entries, 3), 1);
    EXPECT_EQ(fake::ToHex(OnlyRequest()),
              Normal("004d ff 67" + kRequestAddresses + kAliceField +
                     "0000000000000001 00 00  ff00000000000000 01 00  aabbccddeeff1122 02 00"));
    for (const RightsEntry &entry : entries) {
        EXPECT_EQ(entry.spare, 0);
    }
}

TEST_F(Rights, AssignTheLargestTableFillsTheRequestBuffer) {
    manager.Script({fake::Reply(ControlReply(1))});
    // 50 + 3995 * 10 is exactly 40000 bytes, and 40000 - 3 = 39997 is 0x9C3D, the length checked
    // below.
    std::vector<RightsEntry> entries(3995);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i] = Entry(static_cast<uint32_t>(i));
    }
    EXPECT_EQ(AssignMatrixUserPermissions(u"alice", entries.data(), 3995), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    const Bytes request = OnlyRequest();
    ASSERT_EQ(request.size(), 40000u);
    EXPECT_EQ(fake::ToHex(Bytes(request.begin(), request.begin() + 3)), "9C 3D FF");
    // The first two, a middle and the last entry are compared; a wrong stride or a cut-off tail
    // would show in one of them.
    for (size_t i : {size_t{0}, size_t{1}, size_t{1234}, size_t{3994}}) {
        RightsEntry sent = Entry(static_cast<uint32_t>(i));
        sent.spare = 0;
        EXPECT_EQ(fake::ToHex(Bytes(request.begin() + 50 + 10 * i, request.begin() + 60 + 10 * i)),
                  fake::ToHex(EntryBytes(sent)))
            << "entry " << i;
    }
}

// Requests are built only over their own bytes: whatever an earlier, longer
// request left in the request buffer never shows in a later frame.
TEST_F(Rights, AFrameDoesNotDependOnWhatTheBufferHeldBefore) {
    RightsEntry one = Entry(7);
    // No replies are scripted for these calls and their results are ignored: only the frame that
    // each one sends matters here.
    const std::vector<std::pair<const char *, std::function<int32_t()>>> calls = {
        {"assign one entry", [&] { return AssignMatrixUserPermissions(u"alice", &one, 1); }},
        {"clear", [] { return ClearMatrixUserRights(u"alice"); }},
        {"get rights", [] { return GetMatrixUserRights(u"alice"); }},
        {"delete", [] { return DeleteMatrixUser(u"alice"); }},
        {"rename", [] { return UpdateMatrixUser(u"alice", u"bob", nullptr); }},
        {"user list", [] { return GetMatrixUserList(); }},
    };
    // The probe and the login took connections 1 and 2; each call below opens one more.
    size_t connections = 2;
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        std::vector<Bytes> sent;
        // Each call runs once over zeros and once over 0xA5. A byte that the builder failed to
        // write would carry the fill and differ between the two frames.
        for (uint8_t left : {uint8_t{0x00}, uint8_t{0xA5}}) {
            std::memset(gState.RequestBuffer, left, REQUEST_BUFFER_SIZE);
            (void)call();
            // Waiting for this call's own connection comes first, since back() could otherwise
            // still be the request of the call before.
            ASSERT_TRUE(manager.WaitForConnections(++connections));
            sent.push_back(manager.Requests().back());
        }
        EXPECT_EQ(fake::ToHex(sent[1]), fake::ToHex(sent[0]));
    }
}

// One refused assignment. The call receives four valid entries, which it may spoil or pass with
// another count; session tells whether the session is still active when it runs.
struct AssignRefusal {
    const char *name;
    std::function<int32_t(RightsEntry *entries)> call;
    bool session;
    int32_t error;
};

class AssignRefused : public Rights, public ::testing::WithParamInterface<AssignRefusal> {};

TEST_P(AssignRefused, RecordsCodeAndSendsNothing) {
    const AssignRefusal &c = GetParam();
    // A success is scripted, so a request sent by mistake would be answered and the call would
    // return 1 instead of failing for want of a reply.
    manager.Script({fake::Reply(ControlReply(1))});
    if (!c.session) {
        LoseSession();
    }
    // Only four entries exist, so the cases with a count such as 3996 or INT32_MAX also need the
    // count to be refused before the array is walked.
    RightsEntry entries[4] = {Entry(0), Entry(1), Entry(2), Entry(3)};
    EXPECT_EQ(c.call(entries), 0);
    EXPECT_EQ(MatrixGetLastError(), c.error);
    EXPECT_TRUE(NothingSent());
    ExpectNothingHeld();
}

// The 30-byte name field holds 15 two-byte units, so this name is one unit too long.
const char16_t kSixteen[] = u"abcdefghijklmnop";

// The cases fix the order of the checks: name, pointer and count first, then the session, then the
// entries one after another. Cases with two faults at once prove it by the code they expect: a
// count of zero without a session gives ERR_INVALID_ARGUMENT, while a zero identifier without a
// session gives ERR_NO_SESSION.
INSTANTIATE_TEST_SUITE_P(
    Arguments, AssignRefused,
    ::testing::Values(
        AssignRefusal{"CountZero", [](RightsEntry *e) { return AssignMatrixUserPermissions(u"alice", e, 0); },
                      true, ERR_INVALID_ARGUMENT},
        AssignRefusal{"CountMinusOne", [](RightsEntry *e) { return AssignMatrixUserPermissions(u"alice", e, -1); },
                      true, ERR_INVALID_ARGUMENT},
        AssignRefusal{"CountMinimum",
                      [](RightsEntry *e) { return AssignMatrixUserPermissions(u"alice", e, INT32_MIN); }, true,
                      ERR_INVALID_ARGUMENT},
        // More entries than the request buffer holds are refused before
        // anything is read from the array.
        AssignRefusal{"Count3996", [](RightsEntry *e) { return AssignMatrixUserPermissions(u"alice", e, 3996); },
                      true, ERR_INVALID_ARGUMENT},
        AssignRefusal{"CountMaximum",
                      [](RightsEntry *e) { return AssignMatrixUserPermissions(u"alice", e, INT32_MAX); }, true,
                      ERR_INVALID_ARGUMENT},
        AssignRefusal{"NullEntries", [](RightsEntry *) { return AssignMatrixUserPermissions(u"alice", nullptr, 1); },
                      true, ERR_INVALID_ARGUMENT},
        AssignRefusal{"NullName", [](RightsEntry *e) { return AssignMatrixUserPermissions(nullptr, e, 1); }, true,
                      ERR_INVALID_ARGUMENT},
        AssignRefusal{"EmptyName", [](RightsEntry *e) { return AssignMatrixUserPermissions(u"", e, 1); }, true,
                      ERR_INVALID_ARGUMENT},
        AssignRefusal{"SixteenUnitName", [](RightsEntry *e) { return AssignMatrixUserPermissions(kSixteen, e, 1); },
                      true, ERR_INVALID_ARGUMENT},
        AssignRefusal{"NullEntriesWithoutSession",
                      [](RightsEntry *) { return AssignMatrixUserPermissions(u"alice", nullptr, 1); }, false,
                      ERR_INVALID_ARGUMENT},
        AssignRefusal{"CountZeroWithoutSession",
                      [](RightsEntry *e) { return AssignMatrixUserPermissions(u"alice", e, 0); }, false,
                      ERR_INVALID_ARGUMENT},
        AssignRefusal{"WithoutSession", [](RightsEntry *e) { return AssignMatrixUserPermissions(u"alice", e, 4); },
                      false, ERR_NO_SESSION},
        // The entries are tested after the session.
        AssignRefusal{"ZeroTargetWithoutSession",
                      [](RightsEntry *e) {
                          std::memset(e[0].target, 0, 8);
                          return AssignMatrixUserPermissions(u"alice", e, 4);
                      },
                      false, ERR_NO_SESSION},
        AssignRefusal{"LevelThree",
                      [](RightsEntry *e) {
                          // Level 3 is the first value above the accepted 0 to 2, and it stands in
                          // the second entry, so checking the first one alone is not enough.
                          e[1].level = 3;
                          return AssignMatrixUserPermissions(u"alice", e, 4);
                      },
                      true, ERR_INVALID_ARGUMENT},
        AssignRefusal{"Level255",
                      [](RightsEntry *e) {
                          // The last of the four entries, so the check has to run right up to
                          // count.
                          e[3].level = 255;
                          return AssignMatrixUserPermissions(u"alice", e, 4);
                      },
                      true, ERR_INVALID_ARGUMENT},
        AssignRefusal{"ZeroTarget",
                      [](RightsEntry *e) {
                          std::memset(e[0].target, 0, 8);
                          return AssignMatrixUserPermissions(u"alice", e, 1);
                      },
                      true, ERR_EMPTY_RIGHTS_TARGET},
        // The identifier is tested before the level.
        AssignRefusal{"ZeroTargetAndLevelFive",
                      [](RightsEntry *e) {
                          std::memset(e[2].target, 0, 8);
                          e[2].level = 5;
                          return AssignMatrixUserPermissions(u"alice", e, 4);
                      },
                      true, ERR_EMPTY_RIGHTS_TARGET},
        // An entry past count is never looked at: the refusal comes from
        // one inside it.
        AssignRefusal{"BadLevelBeforeZeroTarget",
                      [](RightsEntry *e) {
                          // Both faults lie within the count of 4. Entry 1 is reached first, so
                          // its level decides the code and the zero identifier of entry 2 does
                          // not.
                          e[1].level = 3;
                          std::memset(e[2].target, 0, 8);
                          return AssignMatrixUserPermissions(u"alice", e, 4);
                      },
                      true, ERR_INVALID_ARGUMENT}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(Rights, AssignRefusesMoreEntriesThanTheRequestBufferHolds) {
    // Valid entries, one more than a request can carry: refused before any
    // entry is read or written, and nothing goes out.
    manager.Script({fake::Reply(ControlReply(1))});
    // 50 + 3996 * 10 is 40010 bytes, ten more than the buffer holds.
    std::vector<RightsEntry> entries(3996);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i] = Entry(static_cast<uint32_t>(i));
    }
    EXPECT_EQ(AssignMatrixUserPermissions(u"alice", entries.data(), 3996), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    // Accepted entries have their spare byte zeroed, so 0x7F in all of them shows that the array
    // was left alone.
    for (const RightsEntry &entry : entries) {
        ASSERT_EQ(entry.spare, 0x7F);
    }
    EXPECT_TRUE(NothingSent());
}

// Checking and zeroing happen in one pass over the array, so a refusal part way leaves a visible
// trace in the caller's entries.
TEST_F(Rights, RefusedEntryLeavesEarlierSpareBytesZeroedAndLaterOnesUntouched) {
    struct Row {
        const char *what;
        size_t refused;
        std::function<void(RightsEntry &)> spoil;
        int32_t error;
    };
    const std::vector<Row> rows = {
        {"third identifier all zero", 2, [](RightsEntry &e) { std::memset(e.target, 0, 8); },
         ERR_EMPTY_RIGHTS_TARGET},
        {"first level 3", 0, [](RightsEntry &e) { e.level = 3; }, ERR_INVALID_ARGUMENT},
        {"last level 255", 4, [](RightsEntry &e) { e.level = 255; }, ERR_INVALID_ARGUMENT},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        RightsEntry entries[5] = {Entry(0), Entry(1), Entry(2), Entry(3), Entry(4)};
        row.spoil(entries[row.refused]);
        EXPECT_EQ(AssignMatrixUserPermissions(u"alice", entries, 5), 0);
        EXPECT_EQ(MatrixGetLastError(), row.error);
        for (size_t i = 0; i < 5; ++i) {
            // With entry 2 refused, entries 0 and 1 have passed and hold 0, while 2, 3 and 4 keep
            // 0x7F. The refused entry itself counts as untouched.
            EXPECT_EQ(entries[i].spare, i < row.refused ? 0 : 0x7F) << "entry " << i;
        }
    }
    // One check is enough for the three rows, because a connection opened by an earlier row would
    // still be counted.
    EXPECT_TRUE(NothingSent());
}

// One answer of the manager to a valid assignment, with the return value and last error that it
// must lead to.
struct ControlCase {
    const char *name;
    fake::Step step;
    int32_t result;
    int32_t error;
};

class AssignReply : public Rights, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(AssignReply, DecidesResultAndLastError) {
    const ControlCase &c = GetParam();
    manager.Script({c.step});
    // Gives the list a node that the assignment must leave in place, whatever the reply says.
    Prefill();
    RightsEntry entry = Entry(7);
    EXPECT_EQ(AssignMatrixUserPermissions(u"alice", &entry, 1), c.result);
    EXPECT_EQ(MatrixGetLastError(), c.error);
    // 50 bytes up to the end of the name plus one entry. OnlyRequest also expects no further
    // connection, so a bad reply must not lead to a second try.
    EXPECT_EQ(OnlyRequest().size(), 60u);
    EXPECT_EQ(RightsRecords().size(), 1u) << "the rights list is not touched";
    ExpectNothingHeld();
}

// Status 1 means success; another status becomes the last error as it stands, so 4 gives 4. A
// manager that answers with the value of ERR_NO_REPLY therefore looks the same to the caller as a
// missing reply. Both frame forms are accepted here, unlike for the table reply. The name alicex
// begins like alice, so the echo has to be compared beyond the last letter of the name.
INSTANTIATE_TEST_SUITE_P(
    Replies, AssignReply,
    ::testing::Values(
        ControlCase{"Done", fake::Reply(ControlReply(1)), 1, ERR_SUCCESS},
        ControlCase{"Refused", fake::Reply(ControlReply(4)), 0, 4},
        ControlCase{"RefusedWithOwnCode", fake::Reply(ControlReply(ERR_NO_REPLY)), 0, ERR_NO_REPLY},
        ControlCase{"LongForm",
                    fake::Reply(fake::LongFrame(MSG_RIGHTS_CONTROL, Concat({Bytes{1}, fake::NameField(u"alice")}))),
                    1, ERR_SUCCESS},
        ControlCase{"OtherName", fake::Reply(ControlReply(1, u"bob")), 0, ERR_NO_REPLY},
        ControlCase{"NameOneUnitLonger", fake::Reply(ControlReply(1, u"alicex")), 0, ERR_NO_REPLY},
        ControlCase{"WrongCommand",
                    fake::Reply(fake::ShortFrame(MSG_ACK, Concat({Bytes{1}, fake::NameField(u"alice")}))), 0,
                    ERR_NO_REPLY},
        ControlCase{"EchoCutShort", fake::Reply(CutShort(ControlReply(1))), 0, ERR_NO_REPLY},
        ControlCase{"HeaderOnly", fake::Reply(fake::ShortFrame(MSG_RIGHTS_CONTROL, {})), 0, ERR_NO_REPLY},
        ControlCase{"NoReply", fake::NoReply(), 0, ERR_NO_REPLY}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ------------------------------------------------------------------ fetch

TEST_F(Rights, FetchSendsTheGetRequest) {
    manager.Script({fake::Reply(TableReply({1}))});
    EXPECT_EQ(GetMatrixUserRights(u"alice"), 0);
    // The frame has 51 bytes, so the short length is 0x30 = 48. Byte 20 is 01 for a fetch; the
    // clearing request uses the same command with 00 there.
    EXPECT_EQ(fake::ToHex(OnlyRequest()), Normal("0000 30 6c" + kRequestAddresses + "01" + kAliceField));
}

// One reply to a fetch. The reply is a function, so the frame is built while the case runs and a
// builder may hold an expectation of its own.
struct FetchCase {
    const char *name;
    std::function<Bytes()> reply;
    int32_t result;
    int32_t error;
};

class FetchReply : public Rights, public ::testing::WithParamInterface<FetchCase> {};

TEST_P(FetchReply, CountsEntriesAndFillsTheListInReplyOrder) {
    const FetchCase &c = GetParam();
    manager.Script({fake::Reply(c.reply())});
    Prefill();
    EXPECT_EQ(GetMatrixUserRights(u"alice"), c.result);
    EXPECT_EQ(MatrixGetLastError(), c.error);
    const std::vector<RightsEntry> records = RightsRecords();
    // A failed fetch leaves the list empty; the earlier node is gone either way.
    ASSERT_EQ(records.size(), c.result > 0 ? static_cast<size_t>(c.result) : 0u);
    for (size_t i = 0; i < records.size(); ++i) {
        // The reply carried 0x5A in the spare byte, so the comparison over the whole record also
        // shows that the byte was zeroed on the way into the list.
        RightsEntry expected = Entry(static_cast<uint32_t>(i));
        expected.spare = 0;
        ASSERT_EQ(std::memcmp(&records[i], &expected, sizeof expected), 0) << "record " << i;
    }
    ExpectNothingHeld();
}

// The entry count is the whole part of (length - 50) / 10, and byte 50 is taken as a status only
// when that count is 0. Nine bytes after the name make 59, so there is no entry and the status is
// 9. At 1024 entries the fetch succeeds; at 1025 it fails and keeps none of them. A short-form
// table is refused even when its command and name are right.
INSTANTIATE_TEST_SUITE_P(
    Replies, FetchReply,
    ::testing::Values(
        FetchCase{"EmptyTableStatusOne", [] { return TableReply({1}); }, 0, ERR_SUCCESS},
        FetchCase{"EmptyTableStatusNine", [] { return TableReply({9}); }, -1, 9},
        FetchCase{"EmptyTableStatusNineWithTrailingBytes", [] { return TableReply({9, 1, 1, 1, 1, 1, 1, 1, 1}); },
                  -1, 9},
        FetchCase{"OneEntry", [] { return TableReply(ReplyEntries(1)); }, 1, ERR_SUCCESS},
        FetchCase{"TwoEntriesAndFiveTrailingBytes",
                  [] {
                      // 20 + 30 + 2 * 10 + 5 is 75 bytes, and (75 - 50) / 10 gives 2; the five
                      // bytes left over are ignored.
                      Bytes reply = TableReply(Concat({ReplyEntries(2), Bytes{1, 2, 3, 4, 5}}));
                      EXPECT_EQ(reply.size(), 75u);
                      return reply;
                  },
                  2, ERR_SUCCESS},
        FetchCase{"Entries1024", [] { return TableReply(ReplyEntries(1024)); }, 1024, ERR_SUCCESS},
        FetchCase{"Entries1025", [] { return TableReply(ReplyEntries(1025)); }, -1, ERR_LIST_TOO_LONG},
        FetchCase{"ShortForm", [] { return fake::ShortFrame(MSG_RIGHTS_TABLE, Concat({fake::NameField(u"alice"), {1}})); },
                  -1, ERR_NO_REPLY},
        FetchCase{"ShortFormWithEntries",
                  [] { return fake::ShortFrame(MSG_RIGHTS_TABLE, Concat({fake::NameField(u"alice"), ReplyEntries(2)})); },
                  -1, ERR_NO_REPLY},
        FetchCase{"OtherName", [] { return TableReply(ReplyEntries(2), u"bob"); }, -1, ERR_NO_REPLY},
        FetchCase{"WrongCommand",
                  [] { return fake::LongFrame(MSG_RIGHTS_CONTROL, Concat({fake::NameField(u"alice"), {1}})); }, -1,
                  ERR_NO_REPLY},
        // Fifty bytes hold the name but neither an entry nor a status byte.
        FetchCase{"NoEntryNoStatus", [] { return TableReply({}); }, -1, ERR_NO_REPLY},
        FetchCase{"EchoCutShort",
                  [] {
                      // With 20 of the 30 name bytes the frame ends at byte 40, in the middle of
                      // the echo.
                      Bytes name = fake::NameField(u"alice");
                      return fake::LongFrame(MSG_RIGHTS_TABLE, Bytes(name.begin(), name.begin() + 20));
                  },
                  -1, ERR_NO_REPLY},
        FetchCase{"HeaderOnly", [] { return fake::LongFrame(MSG_RIGHTS_TABLE, {}); }, -1, ERR_NO_REPLY}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(Rights, FetchKeepsAnEntryWhoseIdentifierBeginsWithZero) {
    Bytes entries = ReplyEntries(2);
    // Entry 0 normally begins with 0x80. With this byte cleared its first two bytes are zero and
    // the later ones are not, so a zero at the start must not be read as an empty entry or as the
    // end of the table.
    entries[0] = 0;  // first identifier byte
    manager.Script({fake::Reply(TableReply(entries))});
    EXPECT_EQ(GetMatrixUserRights(u"alice"), 2);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    const std::vector<RightsEntry> records = RightsRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].target[0], 0);
    EXPECT_EQ(records[0].target[1], entries[1]);
}

TEST_F(Rights, FailedExchangeEmptiesTheList) {
    // The session is still active, so the fetch passes its checks and fails only at the
    // connection. By then the old list has to be gone, in contrast to a refusal before the
    // exchange.
    manager.StopListening();
    Prefill();
    EXPECT_EQ(GetMatrixUserRights(u"alice"), -1);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_REPLY);
    EXPECT_EQ(GetMatrixListHead(LIST_RIGHTS), nullptr);
    ExpectNothingHeld();
}

TEST_F(Rights, FetchRefusedBeforeTheExchangeKeepsTheList) {
    struct Row {
        const char *what;
        const char16_t *name;
        bool session;
        int32_t error;
    };
    const std::vector<Row> rows = {
        {"null name", nullptr, true, ERR_INVALID_ARGUMENT},
        {"empty name", u"", true, ERR_INVALID_ARGUMENT},
        {"sixteen units", kSixteen, true, ERR_INVALID_ARGUMENT},
        {"null name without session", nullptr, false, ERR_INVALID_ARGUMENT},
        {"without session", u"alice", false, ERR_NO_SESSION},
    };
    // A fetch that went out by mistake would find this reply and return 0, not the expected -1.
    manager.Script({fake::Reply(TableReply({1}))});
    Prefill();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Set anew for each row, because the rows without a session would otherwise affect those
        // after them.
        gState.SessionActive = row.session ? 1 : 0;
        EXPECT_EQ(GetMatrixUserRights(row.name), -1);
        EXPECT_EQ(MatrixGetLastError(), row.error);
        // Checked after each row, so that the trace names the refusal that emptied the list.
        EXPECT_NE(gState.RightsListHead, nullptr);
    }
    gState.SessionActive = 1;
    EXPECT_EQ(RightsRecords().size(), 1u);
    EXPECT_TRUE(NothingSent());
}

TEST_F(Rights, AFetchReplacesTheEarlierList) {
    // The second table is the shorter one: appending would leave 5 records and overwriting in
    // place 3, so only a real replacement gives 2. The closing allocation check shows that the
    // first three nodes were freed.
    manager.Script({fake::Reply(TableReply(ReplyEntries(3))), fake::Reply(TableReply(ReplyEntries(2)))});
    EXPECT_EQ(GetMatrixUserRights(u"alice"), 3);
    EXPECT_EQ(GetMatrixUserRights(u"alice"), 2);
    EXPECT_EQ(RightsRecords().size(), 2u);
    ExpectNothingHeld();
}

// ------------------------------------------------------------------ clear

TEST_F(Rights, ClearSendsTheClearRequestAndKeepsTheFetchedList) {
    manager.Script({fake::Reply(TableReply(ReplyEntries(2))),
                    fake::Reply(fake::Ack(MSG_ACK, ACK_OP_CLEAR_RIGHTS, 1))});
    ASSERT_EQ(GetMatrixUserRights(u"alice"), 2);
    EXPECT_EQ(ClearMatrixUserRights(u"alice"), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    // The probe, the login, the fetch and the clear make four connections, so the clearing request
    // is requests[3]. OnlyRequest does not fit here, as it expects three.
    ASSERT_TRUE(manager.WaitForConnections(4));
    const auto requests = manager.Requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(fake::ToHex(requests[3]), Normal("0000 30 6c" + kRequestAddresses + "00" + kAliceField));
    // The list is a local copy of what was fetched. Clearing the rights at the manager does not
    // change it; a caller sees the new state only after another fetch.
    EXPECT_EQ(RightsRecords().size(), 2u);
    ExpectNothingHeld();
}

TEST_F(Rights, ClearRefusedBeforeTheExchange) {
    struct Row {
        const char *what;
        const char16_t *name;
        bool session;
        int32_t error;
    };
    // As with the fetch, the name is checked before the session: sixteen units without a session
    // give ERR_INVALID_ARGUMENT.
    const std::vector<Row> rows = {
        {"null name", nullptr, true, ERR_INVALID_ARGUMENT},
        {"empty name", u"", true, ERR_INVALID_ARGUMENT},
        {"sixteen units", kSixteen, true, ERR_INVALID_ARGUMENT},
        {"sixteen units without session", kSixteen, false, ERR_INVALID_ARGUMENT},
        {"without session", u"alice", false, ERR_NO_SESSION},
    };
    manager.Script({fake::Reply(fake::Ack(MSG_ACK, ACK_OP_CLEAR_RIGHTS, 1))});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        gState.SessionActive = row.session ? 1 : 0;
        // A refused clear returns 0, while a refused fetch returns -1, because 0 is a valid result
        // there and means an empty table.
        EXPECT_EQ(ClearMatrixUserRights(row.name), 0);
        EXPECT_EQ(MatrixGetLastError(), row.error);
    }
    EXPECT_TRUE(NothingSent());
}

}  // namespace

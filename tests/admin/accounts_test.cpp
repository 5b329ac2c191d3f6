// Account operations against a fake manager: the exact request frames, the
// argument, session and key checks that keep a request from going out, and
// the acknowledgement test shared with the clearing of rights.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "admin/live_session.h"
#include "support/fake_platform.h"

namespace {

using ops::kAliceField;
using ops::kAliciaField;
using ops::kRequestAddresses;
using ops::Zeros;

// Password blocks under the test key: 15 units, 8 units and empty.
const std::string kBlock15 = "a6d9509a01ec3c14f51eb1126c4d6da630239a53550f893153da0dd9e9e3b46a";  // abcdefghijklmno
const std::string kBlockZyx = "5f618b1a87e6e5428c6f023c98e1dd2c03be5f2d3ff89e2f8fa25b30660523de";  // Zyxwvutsrqponml
const std::string kBlock8 = "ac00860068a2fc04e98a20c4e10a75c24eba739c998bcb604eba739c998bcb60";   // secret12
// All 32 plaintext bytes are zero, so one cipher block appears four times. An empty password
// therefore still travels as a block that is not zero.
const std::string kBlockEmpty = "4eba739c998bcb604eba739c998bcb604eba739c998bcb604eba739c998bcb60";

// Block bytes 0-29 travel in the body, bytes 30-31 in frame bytes 0-1.
std::string Body(const std::string &block) { return block.substr(0, 60); }
// At two digits a byte, position 60 is block byte 30; for kBlock8 the result is "cb60". The block
// strings must stay free of spaces for these positions to hold.
std::string Tail(const std::string &block) { return block.substr(60, 4); }

// The longest name fills all 30 bytes of its field, so no zero unit follows it.
const std::string kLong15Field = "0061 0062 0063 0064 0065 0066 0067 0068 0069 006a 006b 006c 006d 006e 006f";

// Expected frames mix spaced and unspaced hex. Turning them into bytes and back through ToHex
// gives both sides of a comparison the same spacing.
std::string Normal(const std::string &hex) { return fake::ToHex(fake::Hex(hex)); }

// The common fixture: a live session with a scripted manager behind it. The parameterised fixtures
// below add a table row to it, and the plain tests use it directly.
class Accounts : public ops::LiveSession {
protected:
    void SetUp() override {
        // The platform is reset before the session is set up, so that the setup itself does not
        // run under what an earlier test arranged, such as a failing allocation.
        fake_platform::Reset();
        ops::LiveSession::SetUp();
    }
    // Nothing of a reply outlives the operation.
    void ExpectNothingHeld() {
        // Both checks are needed: a frame that was freed but is still pointed to fails the first,
        // and a pointer cleared without freeing its frame fails the second.
        EXPECT_EQ(gState.ReplyFrame, nullptr);
        EXPECT_EQ(fake_platform::LiveAllocations(), 0u);
    }
};

// ---------------------------------------------------------------- requests

struct GoldenCase {
    // Becomes the last part of the test's name, so within one table it must be unique and made of
    // letters and digits, as GoogleTest requires.
    const char *name;
    // GoogleTest evaluates the table before any fixture exists. The call is therefore stored as a
    // lambda and runs in the test body, once SetUp has opened the session.
    std::function<int32_t()> call;
    uint8_t operation;  // operation byte of the acknowledgement
    // The whole request in hex: bytes 0-1, the length byte, the command, 16 address bytes and then
    // the payload.
    std::string frame;
};

class AccountRequests : public Accounts, public ::testing::WithParamInterface<GoldenCase> {};

// Compares the captured request byte for byte, so a changed length byte, address, field offset or
// trailing byte fails here even when the manager's acknowledgement is accepted.
TEST_P(AccountRequests, SendsExactFrameAndTakesAcknowledgement) {
    const GoldenCase &c = GetParam();
    // The reply is scripted first because the call both sends the request and reads the answer,
    // which leaves no moment in between to supply one.
    manager.Script({fake::Reply(fake::Ack(MSG_ACK, c.operation, 1))});
    EXPECT_EQ(c.call(), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_EQ(fake::ToHex(OnlyRequest()), Normal(c.frame));
    ExpectNothingHeld();
}

// The length byte is the frame's size less 3: an add has 81 bytes, so 78 = 0x4e; an update 111, so
// 108 = 0x6c; a delete 50, so 47 = 0x2f. Bytes 0-1 carry the end of the password block, and are
// zero in a rename or delete, which have none. An update sends both of its optional fields, with
// 30 zero bytes for the one not given: the password in a rename, the new name in a password
// change.
INSTANTIATE_TEST_SUITE_P(
    Golden, AccountRequests,
    ::testing::Values(
        GoldenCase{"AddFifteenUnitPassword", [] { return AddMatrixUser(u"alice", u"abcdefghijklmno"); }, 7,
                   Tail(kBlock15) + "4e 62" + kRequestAddresses + kAliceField + Body(kBlock15) + "00"},
        GoldenCase{"AddEightUnitPassword", [] { return AddMatrixUser(u"alice", u"secret12"); }, 7,
                   Tail(kBlock8) + "4e 62" + kRequestAddresses + kAliceField + Body(kBlock8) + "00"},
        GoldenCase{"AddEmptyPassword", [] { return AddMatrixUser(u"alice", u""); }, 7,
                   Tail(kBlockEmpty) + "4e 62" + kRequestAddresses + kAliceField + Body(kBlockEmpty) + "00"},
        GoldenCase{"AddFifteenUnitName", [] { return AddMatrixUser(u"abcdefghijklmno", u"secret12"); }, 7,
                   Tail(kBlock8) + "4e 62" + kRequestAddresses + kLong15Field + Body(kBlock8) + "00"},
        GoldenCase{"UpdateRename", [] { return UpdateMatrixUser(u"alice", u"alicia", nullptr); }, 6,
                   "0000 6c 63" + kRequestAddresses + kAliceField + kAliciaField + Zeros(30) + "00"},
        GoldenCase{"UpdateRenameToFifteenUnits",
                   [] { return UpdateMatrixUser(u"alice", u"abcdefghijklmno", nullptr); }, 6,
                   "0000 6c 63" + kRequestAddresses + kAliceField + kLong15Field + Zeros(30) + "00"},
        GoldenCase{"UpdatePassword", [] { return UpdateMatrixUser(u"alice", nullptr, u"Zyxwvutsrqponml"); }, 6,
                   Tail(kBlockZyx) + "6c 63" + kRequestAddresses + kAliceField + Zeros(30) + Body(kBlockZyx) +
                       "00"},
        GoldenCase{"UpdateEmptyPassword", [] { return UpdateMatrixUser(u"alice", nullptr, u""); }, 6,
                   Tail(kBlockEmpty) + "6c 63" + kRequestAddresses + kAliceField + Zeros(30) +
                       Body(kBlockEmpty) + "00"},
        GoldenCase{"Delete", [] { return DeleteMatrixUser(u"alice"); }, 8,
                   "0000 2f 64" + kRequestAddresses + kAliceField},
        GoldenCase{"DeleteFifteenUnitName", [] { return DeleteMatrixUser(u"abcdefghijklmno"); }, 8,
                   "0000 2f 64" + kRequestAddresses + kLong15Field}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// Lengths at the edges of the rules go out; the frame has its fixed size.
struct AcceptedCase {
    const char *name;
    std::function<int32_t()> call;
    uint8_t operation;
    // Names and password blocks sit in fields of fixed width, so the size depends on the operation
    // alone and not on the lengths of the arguments.
    size_t size;
};

class AcceptedArguments : public Accounts, public ::testing::WithParamInterface<AcceptedCase> {};

// The golden rows above settle the bytes. Here it matters that an argument at the edge of a rule
// is let through, so the result and the frame's size are enough.
TEST_P(AcceptedArguments, AreSent) {
    const AcceptedCase &c = GetParam();
    manager.Script({fake::Reply(fake::Ack(MSG_ACK, c.operation, 1))});
    EXPECT_EQ(c.call(), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_EQ(OnlyRequest().size(), c.size);
}

// Six units is the shortest password that is not empty, and one unit the shortest name. The
// renames guard the shortcut for an unchanged name, which must not swallow a real change: "alice"
// and "alic" agree for four units and differ where one of them ends, so a comparison that stopped
// at the shorter name would skip the request. They are tried in both directions, next to a change
// of case and a change of the last unit.
INSTANTIATE_TEST_SUITE_P(
    Edges, AcceptedArguments,
    ::testing::Values(
        AcceptedCase{"AddSixUnitPassword", [] { return AddMatrixUser(u"bob", u"abcdef"); }, 7, 81},
        AcceptedCase{"AddOneUnitName", [] { return AddMatrixUser(u"b", u"abcdef"); }, 7, 81},
        AcceptedCase{"UpdateSixUnitPassword", [] { return UpdateMatrixUser(u"bob", nullptr, u"abcdef"); }, 6,
                     111},
        AcceptedCase{"UpdateRenameOneUnit", [] { return UpdateMatrixUser(u"bob", u"b", nullptr); }, 6, 111},
        AcceptedCase{"RenameCaseOnly", [] { return UpdateMatrixUser(u"alice", u"Alice", nullptr); }, 6, 111},
        AcceptedCase{"RenameOneUnitOff", [] { return UpdateMatrixUser(u"alice", u"alicf", nullptr); }, 6, 111},
        AcceptedCase{"RenameToPrefix", [] { return UpdateMatrixUser(u"alice", u"alic", nullptr); }, 6, 111},
        AcceptedCase{"RenameToExtension", [] { return UpdateMatrixUser(u"alic", u"alice", nullptr); }, 6, 111},
        AcceptedCase{"DeleteOneUnitName", [] { return DeleteMatrixUser(u"b"); }, 8, 50}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

TEST_F(Accounts, RenameToTheSameNameSucceedsWithoutSending) {
    manager.Script({fake::Reply(fake::Ack(MSG_ACK, ACK_OP_UPDATE_USER, 5))});
    RecordError(99);
    EXPECT_EQ(UpdateMatrixUser(u"alice", u"alice", nullptr), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_EQ(UpdateMatrixUser(u"abcdefghijklmno", u"abcdefghijklmno", nullptr), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_TRUE(NothingSent());
    ExpectNothingHeld();
}

// The key is dropped after SetUp has opened the session, so the rename alone runs without one. It
// sends no password, and the missing key must not turn its success into an error.
TEST_F(Accounts, RenameToTheSameNameNeedsNoKey) {
    ops::DropKey();
    EXPECT_EQ(UpdateMatrixUser(u"alice", u"alice", nullptr), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_TRUE(NothingSent());
}

// ------------------------------------------------ refused before the exchange

struct RefusedCase {
    const char *name;
    std::function<int32_t()> call;
    uint8_t operation;  // what a request sent by mistake would be acknowledged with
    // False takes the session away before the call. Together with a bad argument this shows which
    // of the two checks comes first, since each has its own error code.
    bool session;
    int32_t error;
};

class RefusedBeforeExchange : public Accounts, public ::testing::WithParamInterface<RefusedCase> {};

// A refusal must be complete: the call returns 0, records the code of the first check that failed,
// sends nothing to the manager and holds no reply memory.
TEST_P(RefusedBeforeExchange, RecordsCodeAndSendsNothing) {
    const RefusedCase &c = GetParam();
    // Status 1 is scripted although no request is expected. A call that slipped past the checks
    // would then return 1 and leave a request behind, and so fail on both counts.
    manager.Script({fake::Reply(fake::Ack(MSG_ACK, c.operation, 1))});
    if (!c.session) {
        LoseSession();
    }
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(MatrixGetLastError(), c.error);
    EXPECT_TRUE(NothingSent());
    ExpectNothingHeld();
}

// One unit over the limit of 15 that names and passwords share. IsValidName stops counting at 16
// units, so it refuses this text without reading its terminator, and kTwenty after the same 16
// units.
const char16_t kSixteen[] = u"abcdefghijklmnop";
const char16_t kTwenty[] = u"abcdefghijklmnopqrst";

// An add tests its arguments before the session: a three-unit password without a session gives
// ERR_INVALID_ARGUMENT, and good arguments without one give ERR_NO_SESSION. The refused password
// lengths are 1, 5 and 16, next to the allowed range of 6 to 15. Length 0 is allowed too, which
// EmptyPasswordWithoutSession shows by getting as far as the session check.
INSTANTIATE_TEST_SUITE_P(
    Add, RefusedBeforeExchange,
    ::testing::Values(
        RefusedCase{"NullName", [] { return AddMatrixUser(nullptr, u"secret12"); }, 7, true, ERR_INVALID_ARGUMENT},
        RefusedCase{"NullPassword", [] { return AddMatrixUser(u"alice", nullptr); }, 7, true, ERR_INVALID_ARGUMENT},
        RefusedCase{"BothNull", [] { return AddMatrixUser(nullptr, nullptr); }, 7, true, ERR_INVALID_ARGUMENT},
        RefusedCase{"EmptyName", [] { return AddMatrixUser(u"", u"secret12"); }, 7, true, ERR_INVALID_ARGUMENT},
        RefusedCase{"SixteenUnitName", [] { return AddMatrixUser(kSixteen, u"secret12"); }, 7, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"TwentyUnitName", [] { return AddMatrixUser(kTwenty, u"secret12"); }, 7, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"OneUnitPassword", [] { return AddMatrixUser(u"alice", u"a"); }, 7, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"FiveUnitPassword", [] { return AddMatrixUser(u"alice", u"abcde"); }, 7, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"SixteenUnitPassword", [] { return AddMatrixUser(u"alice", kSixteen); }, 7, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"ShortPasswordWithoutSession", [] { return AddMatrixUser(u"alice", u"abc"); }, 7, false,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"NullNameWithoutSession", [] { return AddMatrixUser(nullptr, u"secret12"); }, 7, false,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"WithoutSession", [] { return AddMatrixUser(u"alice", u"secret12"); }, 7, false,
                    ERR_NO_SESSION},
        RefusedCase{"EmptyPasswordWithoutSession", [] { return AddMatrixUser(u"alice", u""); }, 7, false,
                    ERR_NO_SESSION}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// An update tests the session first, unlike an add: even three null arguments give ERR_NO_SESSION
// when there is none, and an unchanged name gets no shortcut. With a session, exactly one of new
// name and password must be given. Null means not given, but an empty text counts as given, so an
// empty new name is refused and is not ignored in favour of the password beside it. The row with
// two equal sixteen-unit names shows that lengths are tested before the names are compared.
INSTANTIATE_TEST_SUITE_P(
    Update, RefusedBeforeExchange,
    ::testing::Values(
        RefusedCase{"WithoutSession", [] { return UpdateMatrixUser(u"alice", u"alicia", nullptr); }, 6, false,
                    ERR_NO_SESSION},
        RefusedCase{"AllNullWithoutSession", [] { return UpdateMatrixUser(nullptr, nullptr, nullptr); }, 6, false,
                    ERR_NO_SESSION},
        RefusedCase{"BadEverythingWithoutSession", [] { return UpdateMatrixUser(kSixteen, u"", u"abc"); }, 6,
                    false, ERR_NO_SESSION},
        RefusedCase{"SameNameWithoutSession", [] { return UpdateMatrixUser(u"alice", u"alice", nullptr); }, 6,
                    false, ERR_NO_SESSION},
        RefusedCase{"NullName", [] { return UpdateMatrixUser(nullptr, u"alicia", nullptr); }, 6, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"EmptyName", [] { return UpdateMatrixUser(u"", u"alicia", nullptr); }, 6, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"SixteenUnitName", [] { return UpdateMatrixUser(kSixteen, nullptr, u"secret12"); }, 6, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"NeitherNewNameNorPassword", [] { return UpdateMatrixUser(u"alice", nullptr, nullptr); }, 6,
                    true, ERR_INVALID_ARGUMENT},
        RefusedCase{"BothNewNameAndPassword", [] { return UpdateMatrixUser(u"alice", u"alicia", u"secret12"); },
                    6, true, ERR_INVALID_ARGUMENT},
        RefusedCase{"EmptyNewName", [] { return UpdateMatrixUser(u"alice", u"", nullptr); }, 6, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"EmptyNewNameAndPassword", [] { return UpdateMatrixUser(u"alice", u"", u"secret12"); }, 6,
                    true, ERR_INVALID_ARGUMENT},
        RefusedCase{"EmptyNewNameAndEmptyPassword", [] { return UpdateMatrixUser(u"alice", u"", u""); }, 6, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"SixteenUnitNewName", [] { return UpdateMatrixUser(u"alice", kSixteen, nullptr); }, 6, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"OneUnitPassword", [] { return UpdateMatrixUser(u"alice", nullptr, u"x"); }, 6, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"FiveUnitPassword", [] { return UpdateMatrixUser(u"alice", nullptr, u"abcde"); }, 6, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"SixteenUnitPassword", [] { return UpdateMatrixUser(u"alice", nullptr, kSixteen); }, 6, true,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"SameNameButSixteenUnits", [] { return UpdateMatrixUser(kSixteen, kSixteen, nullptr); }, 6,
                    true, ERR_INVALID_ARGUMENT}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// A delete follows the order of an add: a sixteen-unit name is reported as a bad argument even
// when the session is missing as well.
INSTANTIATE_TEST_SUITE_P(
    Delete, RefusedBeforeExchange,
    ::testing::Values(
        RefusedCase{"NullName", [] { return DeleteMatrixUser(nullptr); }, 8, true, ERR_INVALID_ARGUMENT},
        RefusedCase{"EmptyName", [] { return DeleteMatrixUser(u""); }, 8, true, ERR_INVALID_ARGUMENT},
        RefusedCase{"SixteenUnitName", [] { return DeleteMatrixUser(kSixteen); }, 8, true, ERR_INVALID_ARGUMENT},
        RefusedCase{"SixteenUnitNameWithoutSession", [] { return DeleteMatrixUser(kSixteen); }, 8, false,
                    ERR_INVALID_ARGUMENT},
        RefusedCase{"WithoutSession", [] { return DeleteMatrixUser(u"alice"); }, 8, false, ERR_NO_SESSION}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ----------------------------------------------------------- the key setting

struct KeyCase {
    const char *name;
    const char *key;      // KORVANE_PASSWORD_KEY, null for unset
    const char *keyFile;  // KORVANE_PASSWORD_KEY_FILE, null for unset
    std::function<int32_t()> call;
    // False removes the session too, so that a row can lack both the session and the key and show
    // which of them is reported.
    bool session;
    int32_t error;
};

class KeySetting : public Accounts, public ::testing::WithParamInterface<KeyCase> {};

// Each row fails at one of three checks, and the error code tells which: the arguments, the
// session or the key. The key comes last, whichever order an operation uses for the other two.
TEST_P(KeySetting, IsTestedAfterArgumentsAndSession) {
    const KeyCase &c = GetParam();
    // A row does not say which operation it calls, so an acknowledgement for each of the three is
    // scripted. NothingSent below is what detects a request, whichever of these it would have
    // drawn.
    manager.Script({fake::Reply(fake::Ack(MSG_ACK, ACK_OP_ADD_USER, 1)),
                    fake::Reply(fake::Ack(MSG_ACK, ACK_OP_UPDATE_USER, 1)),
                    fake::Reply(fake::Ack(MSG_ACK, ACK_OP_DELETE_USER, 1))});
    // Dropped before the row's settings are applied, so that the call sees those settings and not
    // the key the fixture works with.
    ops::DropKey();
    if (c.key != nullptr) {
        test_os::SetEnv("KORVANE_PASSWORD_KEY", c.key);
    }
    if (c.keyFile != nullptr) {
        test_os::SetEnv("KORVANE_PASSWORD_KEY_FILE", c.keyFile);
    }
    if (!c.session) {
        LoseSession();
    }
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(MatrixGetLastError(), c.error);
    EXPECT_TRUE(NothingSent());
    ExpectNothingHeld();
}

// With no key set at all, a bad argument or a lost session is still reported ahead of the key. An
// empty password needs the key like any other, because its block of zeros is encrypted before it
// is sent.
INSTANTIATE_TEST_SUITE_P(
    Missing, KeySetting,
    ::testing::Values(
        KeyCase{"AddWithSession", nullptr, nullptr, [] { return AddMatrixUser(u"alice", u"secret12"); }, true, ERR_NO_PASSWORD_KEY},
        KeyCase{"AddEmptyPassword", nullptr, nullptr, [] { return AddMatrixUser(u"alice", u""); }, true, ERR_NO_PASSWORD_KEY},
        KeyCase{"AddBadArgumentsFirst", nullptr, nullptr, [] { return AddMatrixUser(u"alice", u"abc"); }, true, ERR_INVALID_ARGUMENT},
        KeyCase{"AddSessionFirst", nullptr, nullptr, [] { return AddMatrixUser(u"alice", u"secret12"); }, false, ERR_NO_SESSION},
        KeyCase{"UpdatePassword", nullptr, nullptr, [] { return UpdateMatrixUser(u"alice", nullptr, u"secret12"); },
                true, ERR_NO_PASSWORD_KEY},
        KeyCase{"UpdateEmptyPassword", nullptr, nullptr, [] { return UpdateMatrixUser(u"alice", nullptr, u""); },
                true, ERR_NO_PASSWORD_KEY},
        KeyCase{"UpdateBadPasswordFirst", nullptr, nullptr,
                [] { return UpdateMatrixUser(u"alice", nullptr, u"abcde"); }, true, ERR_INVALID_ARGUMENT},
        KeyCase{"UpdateSessionFirst", nullptr, nullptr,
                [] { return UpdateMatrixUser(u"alice", nullptr, u"secret12"); }, false, ERR_NO_SESSION}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// An unusable setting gives the same code as a missing one. Forty-seven digits fail the length
// test of ParsePasswordKey. NotHex has the full 48 characters and fails later, at the last pair
// "2G", when 23 bytes have already been read. BothSettings shows that a key given directly is not
// used when a key file is named as well.
INSTANTIATE_TEST_SUITE_P(
    Malformed, KeySetting,
    ::testing::Values(
        KeyCase{"FortySevenDigits", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF012", nullptr,
                [] { return AddMatrixUser(u"alice", u"secret12"); }, true, ERR_NO_PASSWORD_KEY},
        KeyCase{"NotHex", "0123456789ABCDEF23456789ABCDEF01456789ABCDEF012G", nullptr,
                [] { return AddMatrixUser(u"alice", u"secret12"); }, true, ERR_NO_PASSWORD_KEY},
        KeyCase{"BothSettings", ops::kPasswordKey, "/nonexistent/korvane.key",
                [] { return AddMatrixUser(u"alice", u"secret12"); }, true, ERR_NO_PASSWORD_KEY},
        KeyCase{"MissingFile", nullptr, "/nonexistent/korvane.key",
                [] { return UpdateMatrixUser(u"alice", nullptr, u"secret12"); }, true, ERR_NO_PASSWORD_KEY}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// No password travels in a rename or a delete, so both must reach the manager with the key
// dropped. This is the counterpart of the rename above that sends nothing.
TEST_F(Accounts, RenameAndDeleteNeedNoKey) {
    ops::DropKey();
    manager.Script({fake::Reply(fake::Ack(MSG_ACK, ACK_OP_UPDATE_USER, 1)),
                    fake::Reply(fake::Ack(MSG_ACK, ACK_OP_DELETE_USER, 1))});
    EXPECT_EQ(UpdateMatrixUser(u"alice", u"alicia", nullptr), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_EQ(DeleteMatrixUser(u"alicia"), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    // The session's setup accounts for two connections and the two calls for one each, 2 + 2 = 4.
    // A change in how the session is opened changes this count.
    ASSERT_TRUE(manager.WaitForConnections(4));
    EXPECT_EQ(manager.Requests().size(), 4u);
}

// ------------------------------------------------- the acknowledgement test

struct AckUser {
    const char *name;
    std::function<int32_t()> call;
    // Put into the scripted reply by AckReply::step, and what the library must find there to take
    // the reply as its own.
    uint8_t operation;
};

struct AckReply {
    const char *name;
    // Makes the reply from the operation byte of the call it is paired with, so that one row
    // serves all five calls.
    std::function<fake::Step(uint8_t operation)> step;
    int32_t result;
    int32_t error;
};

// Gives a code that an acknowledgement can really carry but that differs from the one expected: 8
// becomes 7, and any other becomes 8.
uint8_t OtherOperation(uint8_t operation) { return operation == ACK_OP_DELETE_USER ? ACK_OP_ADD_USER : ACK_OP_DELETE_USER; }

// Crosses five calls with fourteen replies, 70 tests in all, to hold the account operations and
// the clearing of rights to the same rules.
class Acknowledgement : public Accounts, public ::testing::WithParamInterface<std::tuple<AckUser, AckReply>> {};

TEST_P(Acknowledgement, DecidesResultAndLastError) {
    const auto &[user, reply] = GetParam();
    manager.Script({reply.step(user.operation)});
    EXPECT_EQ(user.call(), reply.result);
    EXPECT_EQ(MatrixGetLastError(), reply.error);
    // The request must have gone out in all of these cases, including those that end in
    // ERR_NO_REPLY, so that the outcome is owed to the reply and not to an earlier check.
    EXPECT_FALSE(OnlyRequest().empty());
    ExpectNothingHeld();
}

// A reply counts when its command is MSG_ACK, its operation byte matches and it reaches the status
// at byte 21; a long-form header or extra bytes do no harm. Status 1 is then success, and the
// other statuses tried become the last error unchanged, so RefusedWithZero returns 0 and records
// 0. Replies that do not count give ERR_NO_REPLY, the same as silence. NoStatusByte ends after the
// operation, one byte short of ACK_MIN_SIZE, and ClosedMidReply breaks off after 21 bytes.
INSTANTIATE_TEST_SUITE_P(
    Replies, Acknowledgement,
    ::testing::Combine(
        ::testing::Values(
            AckUser{"Add", [] { return AddMatrixUser(u"alice", u"secret12"); }, ACK_OP_ADD_USER},
            AckUser{"Rename", [] { return UpdateMatrixUser(u"alice", u"alicia", nullptr); }, ACK_OP_UPDATE_USER},
            AckUser{"NewPassword", [] { return UpdateMatrixUser(u"alice", nullptr, u"secret12"); },
                    ACK_OP_UPDATE_USER},
            AckUser{"Delete", [] { return DeleteMatrixUser(u"alice"); }, ACK_OP_DELETE_USER},
            AckUser{"ClearRights", [] { return ClearMatrixUserRights(u"alice"); }, ACK_OP_CLEAR_RIGHTS}),
        ::testing::Values(
            AckReply{"Done", [](uint8_t op) { return fake::Reply(fake::Ack(MSG_ACK, op, 1)); }, 1, ERR_SUCCESS},
            AckReply{"Refused", [](uint8_t op) { return fake::Reply(fake::Ack(MSG_ACK, op, 3)); }, 0, 3},
            AckReply{"RefusedWithZero", [](uint8_t op) { return fake::Reply(fake::Ack(MSG_ACK, op, 0)); }, 0, 0},
            AckReply{"RefusedWith255", [](uint8_t op) { return fake::Reply(fake::Ack(MSG_ACK, op, 255)); }, 0,
                     255},
            // A status that equals one of the library's own codes passes through.
            AckReply{"RefusedWithOwnCode", [](uint8_t op) { return fake::Reply(fake::Ack(MSG_ACK, op, 161)); }, 0,
                     161},
            AckReply{"OtherOperation",
                     [](uint8_t op) { return fake::Reply(fake::Ack(MSG_ACK, OtherOperation(op), 1)); }, 0,
                     ERR_NO_REPLY},
            AckReply{"WrongCommand", [](uint8_t op) { return fake::Reply(fake::Ack(MSG_ADMIN_ACK, op, 1)); }, 0,
                     ERR_NO_REPLY},
            AckReply{"LongForm",
                     [](uint8_t op) { return fake::Reply(fake::LongFrame(MSG_ACK, {op, 1})); }, 1, ERR_SUCCESS},
            AckReply{"LongerThanNeeded",
                     [](uint8_t op) { return fake::Reply(fake::ShortFrame(MSG_ACK, {op, 1, 9, 9, 9})); }, 1,
                     ERR_SUCCESS},
            AckReply{"NoStatusByte", [](uint8_t op) { return fake::Reply(fake::ShortFrame(MSG_ACK, {op})); }, 0,
                     ERR_NO_REPLY},
            AckReply{"HeaderOnly", [](uint8_t) { return fake::Reply(fake::ShortFrame(MSG_ACK, {})); }, 0,
                     ERR_NO_REPLY},
            AckReply{"LongFormHeaderOnly", [](uint8_t) { return fake::Reply(fake::LongFrame(MSG_ACK, {})); }, 0,
                     ERR_NO_REPLY},
            AckReply{"NoReply", [](uint8_t) { return fake::NoReply(); }, 0, ERR_NO_REPLY},
            AckReply{"ClosedMidReply",
                     [](uint8_t op) { return fake::CloseAfter(fake::Ack(MSG_ACK, op, 1), 21); }, 0,
                     ERR_NO_REPLY})),
    [](const auto &param_info) {
        // Both parts are needed to keep the names unique, as in Add_Done and ClearRights_Done.
        return std::string(std::get<0>(param_info.param).name) + "_" + std::get<1>(param_info.param).name;
    });

TEST_F(Accounts, RefusedConnectionLeavesNoReply) {
    // Listening stops after SetUp, so the session still counts as active and the calls get past
    // that check to fail at the connection. The caller sees the same code as for a manager that
    // stays silent.
    manager.StopListening();
    EXPECT_EQ(AddMatrixUser(u"alice", u"secret12"), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_REPLY);
    EXPECT_EQ(DeleteMatrixUser(u"alice"), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_REPLY);
    ExpectNothingHeld();
}

TEST_F(Accounts, ReplyBufferThatCannotBeAllocatedFailsTheExchange) {
    manager.Script({fake::Reply(fake::Ack(MSG_ACK, ACK_OP_DELETE_USER, 1))});
    // Armed after SetUp, so that the failure meets the delete and not an allocation made while the
    // session was opened.
    fake_platform::FailAllocation(1);
    EXPECT_EQ(DeleteMatrixUser(u"alice"), 0);
    // Lack of memory is reported like a missing reply, so this code alone does not tell a caller
    // whether the manager carried out the request.
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_REPLY);
    ExpectNothingHeld();
}

// The password block of a sent request does not stay in the request buffer,
// whatever the reply.
TEST_F(Accounts, SentPasswordBlocksAreWiped) {
    struct Row {
        const char *what;
        std::function<int32_t()> call;
        fake::Step step;
        size_t body;  // offset of block bytes 0-29 in the request
    };
    // The rows cover both places of the block, 50 in an add and 80 in an update, and four
    // outcomes, since a wipe done on the success path alone would miss the others. Empty passwords
    // serve as well as long ones here, because their encrypted block is not zero.
    const std::vector<Row> rows = {
        {"add, acknowledged", [] { return AddMatrixUser(u"alice", u"secret12"); },
         fake::Reply(fake::Ack(MSG_ACK, ACK_OP_ADD_USER, 1)), 50},
        {"add, unanswered", [] { return AddMatrixUser(u"alice", u""); }, fake::NoReply(), 50},
        {"new password, refused", [] { return UpdateMatrixUser(u"alice", nullptr, u"secret12"); },
         fake::Reply(fake::Ack(MSG_ACK, ACK_OP_UPDATE_USER, 4)), 80},
        {"new password, wrong reply", [] { return UpdateMatrixUser(u"alice", nullptr, u""); },
         fake::Reply(fake::Ack(MSG_ADMIN_ACK, ACK_OP_UPDATE_USER, 1)), 80},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        manager.Script({rows[i].step});
        (void)rows[i].call();
        // Two connections belong to the session's setup, so row 0 is the third. Without the wait,
        // the last request listed could still be that of the row before.
        ASSERT_TRUE(manager.WaitForConnections(3 + i));
        const fake::Bytes sent = manager.Requests().back();
        // Makes sure that the captured frame is an account request for this name before its other
        // bytes are judged.
        ASSERT_EQ(fake::ToHex(fake::Bytes(sent.begin() + 20, sent.begin() + 50)), Normal(kAliceField));
        // The block must have been there when the frame was sent; otherwise the zeros found below
        // would prove nothing about wiping.
        EXPECT_NE(fake::ToHex(fake::Bytes(sent.begin() + rows[i].body, sent.begin() + rows[i].body + 30)),
                  Normal(Zeros(30)));
        // The library's own buffer after the call, as opposed to the manager's copy of what was
        // sent.
        const uint8_t *held = gState.RequestBuffer;
        // Bytes 0-1 carried the last two bytes of the block, so wiping the body alone would leave
        // part of it behind.
        EXPECT_EQ(fake::ToHex(fake::Bytes(held, held + 2)), "00 00");
        EXPECT_EQ(fake::ToHex(fake::Bytes(held + rows[i].body, held + rows[i].body + 30)), Normal(Zeros(30)));
        // Shows that the buffer still holds this request. Without this check, a buffer cleared as
        // a whole would pass too.
        EXPECT_EQ(fake::ToHex(fake::Bytes(held + 20, held + 50)), Normal(kAliceField)) << "the name is kept";
    }
}

// The user and rights lists held in gState are not kept in step with account changes: an add puts
// no node in, a delete takes none out, and the session stays active.
TEST_F(Accounts, LeaveTheListsAlone) {
    // Laid out as a rights entry: eight target bytes, then level 2 at RIGHTS_ENTRY_LEVEL, then the
    // tenth byte.
    const uint8_t entry[10] = {1, 2, 3, 4, 5, 6, 7, 8, 2, 0};
    AppendRightsNode(entry);
    AppendUserNode(fake::NameField(u"bob").data());
    manager.Script({fake::Reply(fake::Ack(MSG_ACK, ACK_OP_ADD_USER, 1)),
                    fake::Reply(fake::Ack(MSG_ACK, ACK_OP_DELETE_USER, 1))});
    EXPECT_EQ(AddMatrixUser(u"alice", u"secret12"), 1);
    // Deletes the very user that the list holds, the case in which an operation that edited the
    // list would bring the count below to 0.
    EXPECT_EQ(DeleteMatrixUser(u"bob"), 1);
    EXPECT_EQ(ops::CountNodes(LIST_USERS), 1u);
    EXPECT_EQ(ops::CountNodes(LIST_RIGHTS), 1u);
    EXPECT_EQ(gState.SessionActive, 1);
}

}  // namespace

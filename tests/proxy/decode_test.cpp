// The decoding proxy's reading of frames, without sockets: each request and
// reply the protocol knows turned into its record, field by field; frames it
// cannot make sense of marked; the password block never shown; and the
// cutting of a byte stream into frames, whatever its pieces.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <string>
#include <vector>

#include "proxy/proxy_decode.h"
#include "support/frames.h"
#include "support/hex.h"
#include "wire/password_block.h"

namespace {

using frames::Bytes;
using nlohmann::json;

// The password test passes sizeof kKeyText - 1 as the length, 48 characters, so the terminating
// zero stays out of the key text.
constexpr char kKeyText[] = "0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123";

// Decodes the frame and renders it under a fixed context, so that time, connection and direction
// can be compared with constants. A raw newline is refused because a record has to fit on one
// line; json::parse throws on malformed text, which fails the calling test.
json RecordOf(FrameDirection direction, const Bytes &frame) {
    RecordContext context;
    context.time = "2026-01-02T03:04:05.006Z";
    context.connection = 7;
    context.peer = "127.72.0.1:40000";
    context.direction = direction;
    const std::string line = FrameRecord(context, DecodeFrame(direction, frame.data(), frame.size()));
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    return json::parse(line);
}

// Joins the parts in the order given, to build a body of several fields or a stream of several
// frames.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The frame padded with zeros to total bytes, its header saying so.
Bytes Sized(Bytes frame, size_t total) {
    // Growing comes first, because the header is then rewritten in place from the frame's own
    // form, command, sender and receiver, and the pointers taken below must point into the final
    // buffer. An add request of header and name, 20 + 30 = 50 bytes, thus grows to
    // ADD_USER_REQUEST_SIZE with a zero password block, which its record shows as null.
    frame.resize(total, 0);
    WriteFrameHeader(frame.data(), IsLongForm(frame.data()) ? FrameForm::Long : FrameForm::Short, total,
                     frame[FRAME_COMMAND], frame.data() + FRAME_SENDER, frame.data() + FRAME_RECEIVER);
    return frame;
}

// Unlike Sized, leaves the header as it was, so the frame declares more bytes than it holds:
// Cut(frames::LoginReply(1), 30) still declares 51 and must be reported as "30 of 51 bytes".
Bytes Cut(Bytes frame, size_t length) {
    frame.resize(length);
    return frame;
}

// One row of the decoding table. The expected text is JSON and need not be the whole record: keys
// it leaves out are not compared, except that a missing "undecodable" means that the record must
// not have one either.
struct Case {
    const char *what;
    FrameDirection direction;
    Bytes frame;
    const char *expected;  // the record's keys that must hold these values
};

// The good frames come first, requests and then replies, followed by those that must be marked. A
// new row needs only a frame and the keys that matter for it; the test below adds the checks
// common to the rows.
std::vector<Case> Cases() {
    // Two entries of ten bytes, each an eight-byte target followed by a two-byte level with the
    // low byte first: 2, 0 reads as level 2 and 1, 0 as level 1. With the 20-byte header and the
    // 30-byte name the assignment frame has 70 bytes.
    const Bytes rights = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 2, 0,
                          0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 1, 0};
    // Holds two characters outside ASCII. The expected JSON writes them as escapes, and since both
    // sides are parsed before they are compared, the test does not depend on how the record spells
    // them.
    const Bytes unicodeName = frames::NameField(u"\u00e4lice\u20ac");
    return {
        {"probe", FrameDirection::Request, frames::ProbeRequest(),
         R"({"command":"MSG_MANAGER_INFO_QUERY","code":128,"call":"ProbeManager","length":22,"form":"short",
             "total":22,"fields":{"sender":"0000000000000000","receiver":"0120110000007800","probe":[1,12]}})"},
        {"version reply", FrameDirection::Reply, frames::ManagerInfo(1, {6, 1, 0, 0}),
         R"({"command":"MSG_MANAGER_INFO","call":"ProbeManager","fields":{"rule":1,"version":"6.1.0.0"}})"},
        {"add", FrameDirection::Request, Sized(frames::ShortFrame(MSG_ADD_USER, unicodeName), ADD_USER_REQUEST_SIZE),
         R"({"command":"MSG_ADD_USER","call":"AddMatrixUser","fields":{"user":"\u00e4lice\u20ac",
             "password_block":null}})"},
        {"update: rename only", FrameDirection::Request,
         Sized(frames::ShortFrame(MSG_UPDATE_USER, Concat({frames::NameField("bob"), frames::NameField("bobby")})),
               UPDATE_USER_REQUEST_SIZE),
         R"({"call":"UpdateMatrixUser","fields":{"user":"bob","new_name":"bobby","password_block":null}})"},
        {"delete", FrameDirection::Request, frames::ShortFrame(MSG_DELETE_USER, frames::NameField("carol")),
         R"({"call":"DeleteMatrixUser","length":50,"fields":{"user":"carol"}})"},
        {"logout", FrameDirection::Request,
         frames::ShortFrame(MSG_LOGOUT, Concat({frames::NameField("admin"), frames::NameField("admin")})),
         R"({"call":"LogoutAdministrator","fields":{"user":"admin","user_again":"admin"}})"},
        {"assignment", FrameDirection::Request, frames::LongFrame(MSG_RIGHTS_TABLE, Concat({frames::NameField("ann"), rights})),
         R"({"call":"AssignMatrixUserPermissions","form":"long","fields":{"user":"ann","entries":2,
             "rights":[{"target":"0011223344556677","level":2},{"target":"8899aabbccddeeff","level":1}]}})"},
        {"rights fetch", FrameDirection::Request,
         frames::ShortFrame(MSG_RIGHTS_CONTROL, Concat({{RIGHTS_MODE_GET}, frames::NameField("ann")})),
         R"({"call":"GetMatrixUserRights","fields":{"mode":"get","user":"ann"}})"},
        {"rights clear", FrameDirection::Request,
         frames::ShortFrame(MSG_RIGHTS_CONTROL, Concat({{RIGHTS_MODE_CLEAR}, frames::NameField("ann")})),
         R"({"call":"ClearMatrixUserRights","fields":{"mode":"clear"}})"},
        {"server list query", FrameDirection::Request, frames::ShortFrame(MSG_LIST_QUERY, {LIST_SELECT_SERVERS}),
         R"({"call":"GetMatrixServerList","fields":{"list":"servers"}})"},
        {"login refused", FrameDirection::Reply, frames::LoginReply(18),
         R"({"command":"MSG_LOGIN_REPLY","call":"LoginAdministrator","fields":{"user":"admin"},"status":18,
             "status_name":"MANAGER_STATUS_LOGIN_REFUSED"})"},
        {"delete refused", FrameDirection::Reply, frames::Ack(MSG_ACK, ACK_OP_DELETE_USER, 19),
         R"({"call":"DeleteMatrixUser","fields":{"operation":8},"status":19,"status_name":"MANAGER_STATUS_NO_SUCH_USER"})"},
        {"logout done", FrameDirection::Reply, frames::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 1),
         R"({"command":"MSG_ADMIN_ACK","call":"LogoutAdministrator","status":1,"status_name":"MANAGER_STATUS_OK"})"},
        {"status of no table", FrameDirection::Reply, frames::RightsControl("ann", 23),
         R"({"command":"MSG_RIGHTS_CONTROL","call":"AssignMatrixUserPermissions","fields":{"user":"ann"},"status":23,
             "status_name":"MANAGER_STATUS_BAD_RIGHTS"})"},
        {"rights table of two", FrameDirection::Reply, frames::RightsTable("ann", 2),
         R"({"call":"GetMatrixUserRights","fields":{"user":"ann","entries":2}})"},
        {"rights table refused", FrameDirection::Reply, frames::RightsTable("zed", 0, 19),
         R"({"call":"GetMatrixUserRights","fields":{"user":"zed","entries":0},"status":19})"},
        {"user list of three", FrameDirection::Reply, frames::List(MSG_USER_LIST, 3),
         R"({"command":"MSG_USER_LIST","form":"long","fields":{"entries":3}})"},
        {"server list refused", FrameDirection::Reply, frames::List(MSG_SERVER_LIST, 0, 17),
         R"({"call":"GetMatrixServerList","fields":{"entries":0},"status":17,"status_name":"MANAGER_STATUS_NOT_LOGGED_IN"})"},
        {"status the table lacks", FrameDirection::Reply, frames::Ack(MSG_ACK, ACK_OP_ADD_USER, 200),
         R"({"call":"AddMatrixUser","status":200,"status_name":"unknown"})"},
        // What cannot be decoded is marked, with what could be read.
        {"reply cut short", FrameDirection::Reply, Cut(frames::LoginReply(1), 30),
         R"({"command":"MSG_LOGIN_REPLY","length":30,"total":51,"undecodable":"cut short: 30 of 51 bytes"})"},
        {"no whole header", FrameDirection::Reply, Bytes{0, 0, 48, MSG_LOGIN_REPLY, 1, 2},
         R"({"command":"MSG_LOGIN_REPLY","length":6,"undecodable":"cut short: 6 bytes, no whole header"})"},
        {"request cut at its header", FrameDirection::Request, Cut(frames::ProbeRequest(), 20),
         R"({"undecodable":"cut short: 20 of 22 bytes"})"},
        {"length below a header", FrameDirection::Request, Bytes{0, 0, 2, MSG_LOGIN, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         R"({"total":5,"undecodable":"declares 5 bytes, fewer than a header"})"},
        {"wrong command", FrameDirection::Reply, frames::ShortFrame(0x7F, {1, 1}),
         R"({"command":"unknown","code":127,"undecodable":"not a reply's command"})"},
        {"request in the reply's place", FrameDirection::Reply, frames::ProbeRequest(),
         R"({"command":"MSG_MANAGER_INFO_QUERY","undecodable":"not a reply's command"})"},
        {"list in the short form", FrameDirection::Reply, frames::ShortFrame(MSG_USER_LIST, {1}),
         R"({"undecodable":"in the short form, which this command does not take"})"},
        {"ack without its status", FrameDirection::Reply, frames::ShortFrame(MSG_ACK, {ACK_OP_ADD_USER}),
         R"({"call":"AddMatrixUser","undecodable":"too short for its status: 21 bytes, the field ends at 22"})"},
        {"list of no entry and no status", FrameDirection::Reply, frames::LongFrame(MSG_USER_LIST, {}),
         R"({"undecodable":"no entry and no status byte"})"},
    };
}

// Runs the table through RecordOf. SCOPED_TRACE puts the row's name on a failure, and the checks
// are EXPECT, so one wrong key does not hide the others in the same record.
TEST(ProxyDecode, EveryFrameGivesItsRecordFieldByField) {
    for (const Case &c : Cases()) {
        SCOPED_TRACE(c.what);
        const json record = RecordOf(c.direction, c.frame);
        EXPECT_EQ(record["time"], "2026-01-02T03:04:05.006Z");
        EXPECT_EQ(record["connection"], 7);
        EXPECT_EQ(record["direction"], c.direction == FrameDirection::Request ? "request" : "reply");
        const json expected = json::parse(c.expected);
        for (const auto &[key, value] : expected.items()) {
            // The fields object is compared one member at a time, because comparing it whole would
            // fail as soon as the record carried a field that the row does not list.
            if (key == "fields") {
                for (const auto &[field, fieldValue] : value.items()) {
                    EXPECT_EQ(record["fields"][field], fieldValue) << field << " in " << record.dump();
                }
            } else {
                EXPECT_EQ(record[key], value) << key << " in " << record.dump();
            }
        }
        // A decoded frame carries no mark; a marked one says why.
        EXPECT_EQ(record.contains("undecodable"), expected.contains("undecodable")) << record.dump();
    }
}

// Puts one real block into each of the three requests that carry a password and searches the
// finished records for traces of it. A new request with a password block belongs in the loop
// below.
TEST(ProxyDecode, PasswordBlockShowsItsLengthOnly) {
    PasswordKey key{};
    ASSERT_TRUE(ParsePasswordKey(kKeyText, sizeof kKeyText - 1, &key));
    uint8_t block[PASSWORD_BLOCK_SIZE];
    const char16_t password[] = u"secret-pw-1";
    // The 11 is the number of UTF-16 units in the password, without its terminating zero.
    ASSERT_TRUE(MakePasswordBlock(key, password, 11, block));
    Bytes login = frames::AdminLoginRequest();
    PlacePasswordBlock(login.data(), LOGIN_PASSWORD, block);
    // Only the first and last of the value's four bytes are set, so a wrong byte order or a field
    // read too narrow shows up: low byte first, 0x04 and 0x01 << 24 give the 0x01000004 expected
    // at the end.
    login[LOGIN_VALUE] = 0x04;
    login[LOGIN_VALUE + 3] = 0x01;
    Bytes add = Sized(frames::ShortFrame(MSG_ADD_USER, frames::NameField("ann")), ADD_USER_REQUEST_SIZE);
    PlacePasswordBlock(add.data(), ADD_USER_PASSWORD, block);
    // The 30 zero bytes stand for an empty new name, the second name field that comes before the
    // password in an update.
    Bytes update = Sized(frames::ShortFrame(MSG_UPDATE_USER, Concat({frames::NameField("ann"), Bytes(30, 0)})),
                         UPDATE_USER_REQUEST_SIZE);
    PlacePasswordBlock(update.data(), UPDATE_USER_PASSWORD, block);
    // Two digits for each byte and one more for the terminator; the zero initialisation ensures
    // that the string built from this array ends after the digits.
    char hex[2 * PASSWORD_BLOCK_SIZE + 1] = {};
    WriteHexDigits(block, PASSWORD_BLOCK_SIZE, hex);
    const std::string blockHex(hex);
    for (const Bytes *frame : {&login, &add, &update}) {
        const json record = RecordOf(FrameDirection::Request, *frame);
        EXPECT_EQ(record["fields"]["password_block"], json::parse(R"({"length":32})")) << record.dump();
        const std::string text = record.dump();
        // No run of four block bytes, in either case of hex, nor a raw byte run.
        for (size_t at = 0; at + 8 <= blockHex.size(); at += 2) {
            // Eight digits are four bytes, and the step of two keeps each window on a byte
            // boundary. For a block of 32 bytes, 64 digits, the windows start at 0, 2 and so on up
            // to 56.
            std::string upper = blockHex.substr(at, 8);
            // The cast to unsigned char is needed because toupper is undefined for negative
            // values, which a plain char can hold.
            for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(text.find(blockHex.substr(at, 8)), std::string::npos) << at;
            EXPECT_EQ(text.find(upper), std::string::npos) << at;
        }
        EXPECT_EQ(text.find(std::string(reinterpret_cast<const char *>(block) + 4, 4)), std::string::npos);
    }
    EXPECT_EQ(RecordOf(FrameDirection::Request, login)["fields"]["login_value"], 0x01000004);
}

// The quote, backslash, newline and 0x01 have to be escaped in the record, or RecordOf's newline
// check or its parse fails; parsing then gives the same characters back. The surrogate without a
// partner has no UTF-8 form and must come out as U+FFFD, the bytes EF BF BD.
TEST(ProxyDecode, NamesWithControlCharactersAndLoneSurrogatesStayValidJson) {
    const Bytes name = frames::NameField(u"a\"b\\c\n\x01\xD800z");
    const json record = RecordOf(FrameDirection::Request, frames::ShortFrame(MSG_DELETE_USER, name));
    EXPECT_EQ(record["fields"]["user"], "a\"b\\c\n\x01\xEF\xBF\xBDz");
}

// A record is read in a terminal or a pager: a name's hidden characters (a
// bidirectional override, a C1 control that starts a terminal sequence, DEL,
// a zero-width space) show as escapes in the line itself, never raw.
TEST(ProxyDecode, HiddenCharactersOfANameShowAsEscapesInTheLine) {
    const Bytes name = frames::NameField(u"a\u202Eb\u009Bc\u007Fd\u200Be\u00e4");
    RecordContext context;
    context.time = "2026-01-02T03:04:05.006Z";
    context.peer = "127.72.0.1:40000";
    const Bytes frame = frames::ShortFrame(MSG_DELETE_USER, name);
    const std::string line = FrameRecord(context, DecodeFrame(FrameDirection::Request, frame.data(), frame.size()));
    EXPECT_NE(line.find(R"("user":"a\u202eb\u009bc\u007fd\u200be)"
                        "\xC3\xA4\""),
              std::string::npos)
        << line;
    for (const char *raw : {"\xE2\x80\xAE", "\xC2\x9B", "\x7F", "\xE2\x80\x8B"}) {
        EXPECT_EQ(line.find(raw), std::string::npos) << line;
    }
    EXPECT_EQ(json::parse(line)["fields"]["user"],
              "a\u202Eb\u009Bc\x7F"
              "d\u200Be\u00e4");
}

// The record escapes the whole of the project's hidden set (Unicode's
// controls, format characters, separators and default-ignorables), and keeps
// an emoji's own joiner and selector.
TEST(ProxyDecode, EveryHiddenCharacterOfANameIsAnEscapeAndEmojiStayWhole) {
    struct NameCase {
        std::u16string name;
        const char *written; // the user field as the line holds it
    };
    const std::vector<NameCase> cases = {
        {u"ad\u2060min", R"("ad\u2060min")"},
        {u"a\u2062b\u180Ec", R"("a\u2062b\u180ec")"},
        {u"so\u00ADft\u3164", R"("so\u00adft\u3164")"},
        {u"l\u2028p\u2029", R"("l\u2028p\u2029")"},
        {u"i\uFFF9a\uFFFB", R"("i\ufff9a\ufffb")"},
        {u"t\U000E0041g", R"("t\udb40\udc41g")"},
        {u"a\u200Db\u061C", R"("a\u200db\u061c")"},
        {u"\U0001F468\u200D\U0001F469", "\"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\""},
        {u"\u2764\uFE0F", "\"\xE2\x9D\xA4\xEF\xB8\x8F\""},
        {u"1\uFE0F", R"("1\ufe0f")"},
    };
    RecordContext context;
    context.time = "2026-01-02T03:04:05.006Z";
    context.peer = "127.72.0.1:40000";
    for (const NameCase &c : cases) {
        const Bytes frame = frames::ShortFrame(MSG_DELETE_USER, frames::NameField(c.name));
        const std::string line = FrameRecord(context, DecodeFrame(FrameDirection::Request, frame.data(), frame.size()));
        EXPECT_NE(line.find(std::string("\"user\":") + c.written), std::string::npos) << c.written << "\n" << line;
        EXPECT_TRUE(json::accept(line)) << line;
    }
}

// Texts that are not the frame's names (the peer, a proxy event's detail)
// take the same policy, and bytes that are no UTF-8 become U+FFFD, so that
// every record stays valid JSON.
TEST(ProxyDecode, JsonStringsEscapeWhatIsHiddenAndReplaceWhatIsNoUtf8) {
    struct StringCase {
        std::string text;
        const char *written;
    };
    const std::vector<StringCase> cases = {
        {"plain 127.0.0.1:9734", R"("plain 127.0.0.1:9734")"},
        {"q\"b\\s", R"("q\"b\\s")"},
        {"t\tn\nr\r\x01\x1B", R"("t\tn\nr\r\u0001\u001b")"},
        {"\xEF\xBB\xBF"
         "bom\xD8\x9C",
         R"("\ufeffbom\u061c")"},
        {"cut\xC3", R"("cut\ufffd")"},
        {"\xFF\xFEx\xED\xA0\x80", R"("\ufffd\ufffdx\ud800")"},
    };
    for (const StringCase &c : cases) {
        std::string out = "[";
        AppendJsonString(out, c.text);
        EXPECT_EQ(out, std::string("[") + c.written) << c.written;
    }
}

// The generator has a fixed seed, so a failure comes back with the same frames on the next run.
// Adding or removing a call to random() changes the frames that follow it.
TEST(ProxyDecode, AnyDeclaredLengthAndAnyBytesGiveOneRecord) {
    // Every total of both forms that a header can declare, over random
    // bytes, cut at random: a record that parses, never a read past the end
    // (the sanitizer builds catch one).
    std::mt19937 random(22);
    Bytes buffer(LONG_FRAME_MAX + 1);
    for (uint8_t &byte : buffer) byte = static_cast<uint8_t>(random());
    std::vector<size_t> totals;
    // Totals below 400 are taken one by one, larger ones in steps of 509 to keep the run short,
    // and LONG_FRAME_MAX is added by itself because the steps need not land on it.
    for (size_t total = 0; total < 400; ++total) totals.push_back(total);
    for (size_t total = 400; total <= LONG_FRAME_MAX; total += 509) totals.push_back(total);
    totals.push_back(LONG_FRAME_MAX);
    for (const size_t total : totals) {
        for (const FrameForm form : {FrameForm::Short, FrameForm::Long}) {
            // A header stores the total less three, as a length byte of 2 declares 5 bytes, so
            // totals under 3 cannot be written; nor can the short form hold more than
            // SHORT_FRAME_MAX.
            if (total < 3 || (form == FrameForm::Short && total > SHORT_FRAME_MAX)) continue;
            // At least 20 bytes are taken even for a smaller total, because WriteFrameHeader needs
            // room for a whole header; the resize below brings the frame down afterwards.
            Bytes frame(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::max<size_t>(total, 20)));
            WriteFrameHeader(frame.data(), form, total, static_cast<uint8_t>(random()), nullptr, nullptr);
            if (form == FrameForm::Short && total == LENGTH_ESCAPE + 3) continue;  // the escape, not a length
            // About one frame in four is cut to a random length from zero up to its full size, the
            // others get exactly their declared total. The + 1 makes the full size reachable and
            // keeps the divisor from being zero.
            frame.resize(random() % 4 == 0 ? random() % (frame.size() + 1) : total);
            for (const FrameDirection direction : {FrameDirection::Request, FrameDirection::Reply}) {
                const DecodedFrame decoded = DecodeFrame(direction, frame.data(), frame.size());
                EXPECT_TRUE(json::accept(FrameRecord(RecordContext{}, decoded))) << total;
                // The check goes one way only: a frame that is short of its total or declares less
                // than a header must be marked, but a complete one may be marked too, since its
                // command and body are random.
                if (frame.size() < total || total < FRAME_HEADER_SIZE) {
                    EXPECT_FALSE(decoded.problem.empty()) << total << " of " << frame.size();
                }
            }
        }
    }
}

// Feeds one stream of three frames in pieces of different sizes; the cutter has to keep unfinished
// bytes between calls and hand out the same frames each time.
TEST(ProxyFrameCutter, AnyPiecesGiveTheSameFrames) {
    const Bytes stream = Concat({frames::ProbeRequest(), frames::List(MSG_USER_LIST, 200), frames::LoginReply(1)});
    const std::vector<size_t> expected = {22, 20 + 200 * USER_ENTRY_SIZE, 51};
    // Pieces of 1 and 7 split the headers, 20 is exactly one header, and the last size delivers
    // the three frames in a single Feed, which must then call back three times.
    for (const size_t piece : {size_t{1}, size_t{7}, size_t{20}, size_t{4096}, stream.size()}) {
        FrameCutter cutter;
        std::vector<Bytes> got;
        for (size_t at = 0; at < stream.size(); at += piece) {
            const size_t n = std::min(piece, stream.size() - at);
            cutter.Feed(stream.data() + at, n, [&](const uint8_t *frame, size_t length) {
                // Copies the bytes during the callback, so the checks after the loop do not rely
                // on how long the cutter's pointer stays valid.
                got.emplace_back(frame, frame + length);
            });
        }
        // This has to be an ASSERT, because the lines below index got[0] to got[2] and
        // expected[i].
        ASSERT_EQ(got.size(), expected.size()) << piece;
        for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].size(), expected[i]) << piece;
        // Sizes alone would miss damaged content; joined again, the frames must equal the stream
        // byte for byte.
        EXPECT_EQ(Concat({got[0], got[1], got[2]}), stream);
        EXPECT_TRUE(cutter.held().empty());
    }
}

TEST(ProxyFrameCutter, HoldsAtMostOneFrameAndCountsWhatCannotBeCut) {
    FrameCutter cutter;
    // Shared by both cutters below through the callback, so the count runs on: 1 after the first
    // Feed, 2 after the second.
    size_t whole = 0;
    const auto count = [&](const uint8_t *, size_t length) {
        EXPECT_LE(length, LONG_FRAME_MAX);
        ++whole;
    };
    // The longest frame a header can declare, then 21 bytes of the next.
    Bytes longest = frames::Frame(MSG_USER_LIST, FrameForm::Long, LONG_FRAME_MAX);
    const Bytes next = frames::ProbeRequest();
    // The probe has 22 bytes, so 21 of them contain its whole header and still lack one byte: the
    // cutter knows the length but must hold the piece back.
    longest.insert(longest.end(), next.begin(), next.begin() + 21);
    cutter.Feed(longest.data(), longest.size(), count);
    EXPECT_EQ(whole, 1u);
    EXPECT_EQ(cutter.held().size(), 21u);
    // A header declaring fewer bytes than a header: handed out, then the
    // stream is lost and only counted.
    FrameCutter lost;
    Bytes bad(20, 0);
    // A length byte of 2 declares 2 + 3 = 5 bytes, fewer than the 20 of a header, so there is no
    // telling where the next frame would start.
    bad[FRAME_SHORT_LENGTH] = 2;
    bad.resize(20 + 5000, 0x55);
    lost.Feed(bad.data(), bad.size(), count);
    EXPECT_EQ(whole, 2u);
    // The 20 header bytes went to the callback and are not counted here; only the 5000 bytes after
    // them are lost, and none of them stays in held().
    EXPECT_EQ(lost.lostBytes(), 5000u);
    EXPECT_TRUE(lost.held().empty());
}

}  // namespace

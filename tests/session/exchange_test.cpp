// The exchange: one request out, one whole reply back, on a fresh connection
// that is closed on every path. Each case runs against the fake manager and
// checks the reply held, that no reply is left behind and that no descriptor
// leaks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#if !defined(_WIN32)
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "core/exchange.h"
#include "core/state.h"
#include "support/fake_manager.h"
#include "support/test_os.h"

namespace {

using fake::Bytes;
using fake::ToHex;

size_t OpenDescriptors() { return test_os::OpenHandles(); }

// Fills byte i with seed + 7i, cut to eight bits: Pattern(5, 1) is 1, 8, 15, 22, 29. As 7 is odd,
// 256 bytes pass before the sequence repeats, so a lost or shifted byte shows.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + 7 * i);
    }
    return bytes;
}

// Builds a bare header from raw length bytes, so a test can declare lengths that do not fit the
// bytes sent.
Bytes Header(uint8_t byte0, uint8_t byte1, uint8_t byte2) {
    Bytes header(FRAME_HEADER_SIZE, 0);
    header[0] = byte0;
    header[1] = byte1;
    header[2] = byte2;
    header[3] = MSG_ACK;
    return header;
}

// The first part comes by value, so the caller's own bytes stay unchanged.
Bytes Joined(Bytes first, const Bytes &second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

class Exchange : public ::testing::Test {
protected:
    void SetUp() override {
        // Frees a reply left by an earlier test before the state that refers to it is reset.
        ReleaseReply();
        ResetLibraryState();
        request_ = fake::ShortFrame(MSG_MANAGER_INFO_QUERY, Bytes{1, 12});
    }
    // A failed ASSERT can leave a test with a reply still held; it is released here.
    void TearDown() override { ReleaseReply(); }

    static void PointAt(const uint8_t *ip) {
        // Clears the whole endpoint first, so nothing of an earlier target remains beside the port
        // and address.
        std::memset(&gState.ManagerEndpoint, 0, sizeof gState.ManagerEndpoint);
        gState.ManagerEndpoint.portNetworkOrder = PlatformHostToNetwork16(MANAGER_PORT);
        std::memcpy(gState.ManagerEndpoint.address, ip, 4);
    }

    // Runs one exchange against a manager already scripted; returns its
    // result after checking that the connection is gone on both sides.
    bool Run(fake::FakeManager &manager, size_t connection) {
        PointAt(manager.address());
        const size_t before = OpenDescriptors();
        const bool ok = ExchangeFrame(request_.data(), request_.size());
        // The fake manager runs in this process and its end of the connection counts as well, so
        // the descriptors are compared only after it is done with that connection.
        EXPECT_TRUE(manager.WaitForConnections(connection));
        EXPECT_EQ(OpenDescriptors(), before) << "a descriptor leaked";
        std::vector<Bytes> requests = manager.Requests();
        // Requests add up over the life of the manager, so a test that loops over rows passes i +
        // 1.
        EXPECT_EQ(requests.size(), connection);
        // Guards back() against an empty vector when the expectation above has failed.
        if (requests.size() == connection) {
            EXPECT_EQ(ToHex(requests.back()), ToHex(request_));
        }
        return ok;
    }

    Bytes request_;
    fake::FakeManager manager_;
};

TEST_F(Exchange, WholeRepliesAreHeldAtExactlyTheirDeclaredLength) {
    struct Row {
        std::string what;
        fake::Step step;
        Bytes expected;
    };
    const Bytes ack = fake::Ack(MSG_ACK, 7, 1);
    // With a short length in byte 2, the first two bytes must not affect the length, so this frame
    // is still read at the size of the acknowledgement.
    Bytes nonzeroLong = ack;
    nonzeroLong[0] = 0x12;
    nonzeroLong[1] = 0x34;
    // The header's 20 bytes and 239 more make 259. The long form declares 256 in bytes 0 and 1, as
    // 01 00, and the total is three more.
    const Bytes longForm = fake::LongFrame(MSG_USER_LIST, Pattern(239, 3));
    // The largest declarable value, 65535, plus the same three bytes gives the 65538 checked
    // below.
    const Bytes largest = fake::LongFrame(MSG_SERVER_LIST, Pattern(LONG_FRAME_MAX - FRAME_HEADER_SIZE, 9));
    // The exchange does not judge the command: a complete frame with an unexpected one is held
    // like any other, and its caller has to decide.
    const Bytes oddCommand = fake::ShortFrame(0xEE, Pattern(5, 1));
    std::vector<Row> rows;
    rows.push_back({"acknowledgement in one send", fake::Reply(ack), ack});
    rows.push_back({"length 17: the header alone", fake::Reply(fake::ShortFrame(MSG_ACK, {})),
                    fake::ShortFrame(MSG_ACK, {})});
    rows.push_back({"long form 01 00: 259 bytes", fake::Reply(longForm), longForm});
    rows.push_back({"short form with nonzero bytes 0-1", fake::Reply(nonzeroLong), nonzeroLong});
    // Bytes beyond the declared length must not reach the reply held.
    rows.push_back({"more bytes than declared", fake::Reply(Joined(ack, Pattern(64, 0xE0))), ack});
    // The cut at byte 100 lies inside the body, which may arrive in pieces.
    rows.push_back({"body over two sends", fake::SplitHeader(longForm, 100), longForm});
    rows.push_back({"largest long form", fake::Reply(largest), largest});
    rows.push_back({"unexpected command", fake::Reply(oddCommand), oddCommand});
    ASSERT_EQ(longForm.size(), 259u);
    ASSERT_EQ(largest.size(), 65538u);
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        manager_.Script({rows[i].step});
        ASSERT_TRUE(Run(manager_, i + 1));
        // Fatal, since the bytes are read through this pointer below.
        ASSERT_NE(gState.ReplyFrame, nullptr);
        ASSERT_EQ(gState.ReplyLength, rows[i].expected.size());
        EXPECT_EQ(ToHex(Bytes(gState.ReplyFrame, gState.ReplyFrame + gState.ReplyLength)),
                  ToHex(rows[i].expected));
        ReleaseReply();
        EXPECT_EQ(gState.ReplyFrame, nullptr);
    }
}

TEST_F(Exchange, IncompleteOrImpossibleRepliesFail) {
    struct Row {
        std::string what;
        fake::Step step;
    };
    const Bytes ack = fake::Ack(MSG_ACK, 7, 1);
    // A header of 20 and a body of 40 make 60 bytes, so closing after 50 leaves 30 of the body.
    const Bytes forty = fake::ShortFrame(MSG_ACK, Pattern(40, 5));
    // A header that arrives in two pieces counts as a failure, unlike a split body. Totals of 19
    // and 3 are below the 20 bytes of a header; 40 more bytes follow them, so the declared length
    // must cause the failure and not a lack of data.
    std::vector<Row> rows = {
        {"header split over two sends", fake::SplitHeader(ack, 12)},
        {"closed inside the header", fake::CloseAfter(ack, 10)},
        {"closed right after the header", fake::CloseAfter(forty, 20)},
        {"closed after 30 of 40 body bytes", fake::CloseAfter(forty, 50)},
        {"closed one byte short", fake::CloseAfter(forty, forty.size() - 1)},
        {"short total 19", fake::Reply(Joined(Header(0, 0, 16), Pattern(40, 1)))},
        {"short total 3", fake::Reply(Joined(Header(0, 0, 0), Pattern(40, 1)))},
        {"long total 19", fake::Reply(Joined(Header(0, 16, 0xFF), Pattern(40, 1)))},
        {"long total 3", fake::Reply(Joined(Header(0, 0, 0xFF), Pattern(40, 1)))},
        {"closed without a reply", fake::NoReply()},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].what);
        manager_.Script({rows[i].step});
        EXPECT_FALSE(Run(manager_, i + 1));
        // A failed exchange must leave no partial reply for a later caller to take as whole.
        EXPECT_EQ(gState.ReplyFrame, nullptr);
    }
}

TEST_F(Exchange, RefusedConnectionFailsAndLeavesNoSocket) {
    const std::array<uint8_t, 4> unused = test_net::UnusedAddress();
    PointAt(unused.data());
    const size_t before = OpenDescriptors();
    EXPECT_FALSE(ExchangeFrame(request_.data(), request_.size()));
    EXPECT_EQ(gState.ReplyFrame, nullptr);
    EXPECT_EQ(OpenDescriptors(), before);

    // A manager that stopped listening refuses the same way. (On Windows
    // its listener is closed then, one socket less.)
    manager_.StopListening();
    const size_t stopped = OpenDescriptors();
    PointAt(manager_.address());
    EXPECT_FALSE(ExchangeFrame(request_.data(), request_.size()));
    EXPECT_EQ(gState.ReplyFrame, nullptr);
    EXPECT_EQ(OpenDescriptors(), stopped);
    EXPECT_EQ(manager_.ConnectionCount(), 0u);
}

TEST_F(Exchange, ARequestAsLargeAsTheBufferArrivesWhole) {
    // A request as large as the request buffer arrives whole.
    request_ = fake::LongFrame(MSG_RIGHTS_TABLE, Pattern(REQUEST_BUFFER_SIZE - FRAME_HEADER_SIZE, 2));
    manager_.Script({fake::Reply(fake::Ack(MSG_RIGHTS_CONTROL, 1, 1))});
    ASSERT_TRUE(Run(manager_, 1));
    // The header's 20 bytes, then the operation and the status.
    ASSERT_EQ(gState.ReplyLength, 22u);
    ReleaseReply();
}

#if !defined(_WIN32)
// Windows has no SIGPIPE: a send to a closed peer only fails there.
TEST(PlatformSend, APeerThatClosedRaisesNoSignal) {
    // The default action of SIGPIPE ends the process: nothing here catches it.
    struct sigaction current;
    // With a null new action this only reads the current one.
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    // If SIGPIPE were ignored or caught, the sends below would survive anyway and the test would
    // prove nothing.
    ASSERT_EQ(current.sa_handler, SIG_DFL);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    // Repeated, so that sends after the first failure are covered too.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Cleared each time, so that EPIPE can only come from the send that follows.
        errno = 0;
        EXPECT_EQ(PlatformSend(pair[0], bytes, sizeof bytes, nullptr), -1);
        EXPECT_EQ(errno, EPIPE);
    }
    ::close(pair[0]);
}
#endif

}  // namespace

// The session's reply checks as pure functions of (bytes, length): hostile
// buffers of every length, each ending at a guard page, so that a read past
// the reply faults even without a sanitizer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "session/guard_page.h"
#include "core/replies.h"
#include "support/fake_manager.h"

namespace {

// Each length from FRAME_HEADER_SIZE to 300 is tried, so the accept limits are crossed one byte at
// a time. Nothing shorter than a header is tried; the login test depends on that when it computes
// length - 20.
std::vector<size_t> Lengths() {
    std::vector<size_t> lengths;
    for (size_t length = FRAME_HEADER_SIZE; length <= 300; ++length) {
        lengths.push_back(length);
    }
    // These show a length cut to 16 bits: 65536 would become 0 and 65538 would become 2, and both
    // would be refused as too short.
    for (size_t length : {1000u, 4096u, 65535u, 65536u, 65537u, 65538u}) {
        lengths.push_back(length);
    }
    return lengths;
}

// Bytes that look like nothing in particular, with the command code set.
void Fill(GuardedBytes &buffer, uint8_t command) {
    // The seed depends only on the size, so a failing length gives the same bytes on each run.
    uint32_t state = static_cast<uint32_t>(buffer.size()) * 2654435761u + 1;
    for (size_t i = 0; i < buffer.size(); ++i) {
        state = state * 1103515245u + 12345u;
        buffer.data()[i] = static_cast<uint8_t>(state >> 24);
    }
    // Set after the loop, which would otherwise overwrite it; the buffer must be longer than
    // FRAME_COMMAND.
    buffer.data()[FRAME_COMMAND] = command;
}

TEST(ReadManagerInfoReply, NeedsTheVersionBytesAndTheCommand) {
    for (size_t length : Lengths()) {
        SCOPED_TRACE(length);
        GuardedBytes reply(length);
        Fill(reply, MSG_MANAGER_INFO);
        ManagerInfo info{};
        const bool ok = ReadManagerInfoReply(reply.data(), length, &info);
        // The version is bytes 62 to 65, so 66 is the first length that holds it all. At 65,
        // reading the fourth byte would fault.
        EXPECT_EQ(ok, length >= 66);
        if (ok) {
            EXPECT_EQ(info.rule, reply.data()[12]);
            EXPECT_EQ(std::memcmp(info.version, reply.data() + 62, 4), 0);
        }
        for (uint8_t command : {MSG_LOGIN_REPLY, MSG_MANAGER_INFO_QUERY, uint8_t{0}}) {
            reply.data()[FRAME_COMMAND] = command;
            EXPECT_FALSE(ReadManagerInfoReply(reply.data(), length, &info));
        }
    }
}

TEST(ReadLoginReply, NeedsTheStatusByteTheCommandAndTheNameEcho) {
    const fake::Bytes admin = fake::NameField(u"admin");
    for (size_t length : Lengths()) {
        SCOPED_TRACE(length);
        GuardedBytes reply(length);
        Fill(reply, MSG_LOGIN_REPLY);
        // The echo is bytes 20 to 49 and the status is byte 50. A shorter reply gets only the part
        // that fits: length 40 takes 20 bytes, where copying 30 would run into the guard page.
        const size_t echo = length > 50 ? 30 : length - 20;
        std::memcpy(reply.data() + 20, admin.data(), echo);
        LoginReply login{};
        const bool ok = ReadLoginReply(reply.data(), length, admin.data(), &login);
        EXPECT_EQ(ok, length >= 51);
        if (ok) {
            EXPECT_EQ(std::memcmp(login.managerAddress, reply.data() + 4, 8), 0);
            EXPECT_EQ(std::memcmp(login.clientAddress, reply.data() + 12, 8), 0);
            EXPECT_EQ(login.status, reply.data()[50]);
            // Any difference in the echo, its last byte included, refuses it.
            for (size_t at : {20u, 35u, 49u}) {
                reply.data()[at] ^= 0x01;
                EXPECT_FALSE(ReadLoginReply(reply.data(), length, admin.data(), &login)) << "byte " << at;
                reply.data()[at] ^= 0x01;
            }
        }
        // The echo is intact again here, so for lengths from 51 up the command is the only ground
        // for refusal.
        reply.data()[FRAME_COMMAND] = MSG_MANAGER_INFO;
        EXPECT_FALSE(ReadLoginReply(reply.data(), length, admin.data(), &login));
    }
}

TEST(ReadAcknowledgement, NeedsTheStatusByteTheCommandAndTheOperation) {
    for (size_t length : Lengths()) {
        SCOPED_TRACE(length);
        GuardedBytes reply(length);
        Fill(reply, MSG_ADMIN_ACK);
        // In a shorter reply this write would itself hit the guard page.
        if (length > ACK_OPERATION) {
            reply.data()[ACK_OPERATION] = ADMIN_ACK_OP_LOGOUT;
        }
        uint8_t status = 0xEE;
        const bool ok = ReadAcknowledgement(reply.data(), length, MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, &status);
        EXPECT_EQ(ok, length >= 22);
        if (ok) {
            EXPECT_EQ(status, reply.data()[21]);
            // Each of these two calls changes one expectation, the operation or the message code,
            // so neither check can stand in for the other.
            EXPECT_FALSE(ReadAcknowledgement(reply.data(), length, MSG_ADMIN_ACK, ACK_OP_UPDATE_USER, &status));
            EXPECT_FALSE(ReadAcknowledgement(reply.data(), length, MSG_ACK, ADMIN_ACK_OP_LOGOUT, &status));
        }
    }
}

}  // namespace

// The rights reply readers as pure functions of (bytes, length): every length
// from the bare header up, each buffer ending at a guard page.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "admin/admin.h"
#include "wire/frame.h"
#include "session/guard_page.h"
#include "support/fake_manager.h"

namespace {

// Lengths up to 200 are taken one by one, so the ends of the header, the echo and the first
// entries are each met from both sides.
std::vector<size_t> Lengths() {
    std::vector<size_t> lengths;
    for (size_t length = FRAME_HEADER_SIZE; length <= 200; ++length) {
        lengths.push_back(length);
    }
    // 10287 and 10297 bytes give (10287 - 50) / 10 = 1023 and 1024 whole table entries, each with
    // 7 bytes left over; 65538 is the most that a two-byte field holding the length minus 3 can
    // state.
    for (size_t length : {10287u, 10297u, 65538u}) {
        lengths.push_back(length);
    }
    return lengths;
}

const fake::Bytes kName = fake::NameField(u"alice");

// Fills the reply, writes the long-form header and as much of the name echo
// at offset as the reply holds.
void Prepare(GuardedBytes &reply, size_t declared, uint8_t command, size_t echoAt) {
    std::memset(reply.data(), 0x5C, reply.size());
    reply.data()[0] = static_cast<uint8_t>((declared - 3) >> 8);
    reply.data()[1] = static_cast<uint8_t>((declared - 3) & 0xFF);
    reply.data()[2] = LENGTH_ESCAPE;
    reply.data()[3] = command;
    if (reply.size() > echoAt) {
        const size_t room = reply.size() - echoAt;
        std::memcpy(reply.data() + echoAt, kName.data(), room < kName.size() ? room : kName.size());
    }
}

TEST(ReadRightsTableReply, NeedsTheEchoAndAnEntryOrTheStatus) {
    for (size_t length : Lengths()) {
        SCOPED_TRACE(length);
        GuardedBytes reply(length);
        // The second round states 65538 bytes whatever the buffer holds. The outcome must still
        // follow the length argument; a read that went by the field would run into the guard page.
        for (size_t declared : {length, size_t{65538}}) {
            Prepare(reply, declared, MSG_RIGHTS_TABLE, 20);
            ListReply table{-7, 0xEE};
            const bool ok = ReadRightsTableReply(reply.data(), length, kName.data(), &table);
            // The echo fills bytes 20 to 49, so byte 50 is the first that can be a status or part
            // of an entry: 51 bytes give no entry and the status 0x5C from the fill, 60 bytes give
            // one entry.
            EXPECT_EQ(ok, length > 50);
            if (ok) {
                EXPECT_EQ(table.count, static_cast<int32_t>((length - 50) / 10));
                if (table.count == 0) {
                    EXPECT_EQ(table.status, 0x5C);
                }
            }
        }
        if (length > 50) {
            ListReply table{};
            Prepare(reply, length, MSG_RIGHTS_TABLE, 20);
            // Byte 49 is the last of the echo. Prepare runs again before each later change, so one
            // fault at a time decides the refusal.
            reply.data()[49] ^= 1;
            EXPECT_FALSE(ReadRightsTableReply(reply.data(), length, kName.data(), &table)) << "echo";
            Prepare(reply, length, MSG_RIGHTS_CONTROL, 20);
            EXPECT_FALSE(ReadRightsTableReply(reply.data(), length, kName.data(), &table)) << "command";
            Prepare(reply, length, MSG_RIGHTS_TABLE, 20);
            reply.data()[2] = 254;
            EXPECT_FALSE(ReadRightsTableReply(reply.data(), length, kName.data(), &table)) << "short form";
        }
    }
}

TEST(ReadRightsControlReply, NeedsTheStatusAndTheEchoAt21) {
    for (size_t length : Lengths()) {
        SCOPED_TRACE(length);
        GuardedBytes reply(length);
        Prepare(reply, length, MSG_RIGHTS_CONTROL, 21);
        if (length > 20) {
            reply.data()[20] = 4;
        }
        uint8_t status = 0xEE;
        const bool ok = ReadRightsControlReply(reply.data(), length, kName.data(), &status);
        // The status at byte 20 and the 30 echo bytes from 21 end at byte 50.
        EXPECT_EQ(ok, length >= 51);
        if (ok) {
            EXPECT_EQ(status, 4);
            reply.data()[21] ^= 1;
            EXPECT_FALSE(ReadRightsControlReply(reply.data(), length, kName.data(), &status)) << "echo";
            reply.data()[21] ^= 1;
            reply.data()[3] = MSG_ACK;
            EXPECT_FALSE(ReadRightsControlReply(reply.data(), length, kName.data(), &status)) << "command";
        }
    }
}

}  // namespace

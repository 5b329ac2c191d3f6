// The list reply reader as a pure function of (bytes, length): every length
// from the bare header up, each buffer ending at a guard page, with the
// declared length equal to, above and below what is held.
#include <gtest/gtest.h>

#include <vector>

#include "lists/lists.h"
#include "wire/frame.h"
#include "session/guard_page.h"

namespace {

std::vector<size_t> Lengths() {
    std::vector<size_t> lengths;
    for (size_t length = FRAME_HEADER_SIZE; length <= 200; ++length) {
        lengths.push_back(length);
    }
    for (size_t length : {1000u, 18075u, 18076u, 38932u, 38970u, 65538u}) {
        lengths.push_back(length);
    }
    return lengths;
}

void Header(GuardedBytes &reply, size_t declared, uint8_t command) {
    std::memset(reply.data(), 0x5C, reply.size());
    reply.data()[0] = static_cast<uint8_t>((declared - 3) >> 8);
    reply.data()[1] = static_cast<uint8_t>((declared - 3) & 0xFF);
    reply.data()[2] = LENGTH_ESCAPE;
    reply.data()[3] = command;
}

TEST(ReadListReply, CountsWholeEntriesAndReadsTheStatusOnlyWhenHeld) {
    struct Kind {
        uint8_t command;
        size_t entrySize;
    };
    for (const Kind kind : {Kind{MSG_USER_LIST, USER_ENTRY_SIZE}, Kind{MSG_SERVER_LIST, SERVER_ENTRY_SIZE}}) {
        for (size_t length : Lengths()) {
            SCOPED_TRACE(::testing::Message() << "entry size " << kind.entrySize << ", length " << length);
            GuardedBytes reply(length);
            // Declared as held, and declared longer than held: a reply is
            // never read past the bytes it holds.
            for (size_t declared : {length, size_t{65538}}) {
                Header(reply, declared, kind.command);
                ListReply list{-7, 0xEE};
                const bool ok = ReadListReply(reply.data(), length, kind.command, kind.entrySize, &list);
                const size_t count = (length - 20) / kind.entrySize;
                EXPECT_EQ(ok, length > 20);
                if (ok) {
                    EXPECT_EQ(list.count, static_cast<int32_t>(count));
                    if (count == 0) {
                        EXPECT_EQ(list.status, 0x5C);
                    }
                }
            }
            Header(reply, length, kind.command);
            reply.data()[2] = static_cast<uint8_t>(length - 3 > 254 ? 254 : length - 3);
            ListReply list{};
            EXPECT_FALSE(ReadListReply(reply.data(), length, kind.command, kind.entrySize, &list)) << "short form";
            Header(reply, length, kind.command == MSG_USER_LIST ? MSG_SERVER_LIST : MSG_USER_LIST);
            EXPECT_FALSE(ReadListReply(reply.data(), length, kind.command, kind.entrySize, &list)) << "command";
        }
    }
}

}  // namespace

/*
 * Runs the library on fuzz input over an in-memory network and a fake platform, and aborts as soon
 * as a rule is broken. SplitInput cuts the input into a script of replies plus two settings,
 * BeginRun resets the shared state in gState and the fakes and queues those replies, and EndRun
 * logs out and looks for leaks. Between the two, a caller makes its library calls and judges them
 * with CheckOutcome and CheckAcknowledged. The latter relies on Delivered, which works out from
 * the script alone whether a reply could have reached the library. Each BeginRun expects the run
 * before it to have been closed properly.
 */
#include "harness.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/state.h"
#include "lists/lists.h"
#include "memory_net.h"
#include "session/session.h"
#include "support/fake_platform.h"
#include "support/frames.h"

namespace fuzz {

const char16_t USER_NAME[] = u"alice";
// USER_NAME as it stands in a frame: 16-bit units with the high byte first, filled up with zeros
// to 30 bytes.
const uint8_t USER_NAME_FIELD[30] = {0, 'a', 0, 'l', 0, 'i', 0, 'c', 0, 'e'};

namespace {

// The 22-byte MSG_ADMIN_ACK accepting a logout.
const frames::Bytes &LogoutAccepted() {
    static const frames::Bytes reply = frames::Ack(MSG_ADMIN_ACK, ADMIN_ACK_OP_LOGOUT, 1);
    return reply;
}

// Fixed reply entries for FillLists.
const uint8_t USER_ENTRY[USER_ENTRY_SIZE] = {0, 'b', 0, 'o', 0, 'b'};
const uint8_t SERVER_ENTRY[SERVER_ENTRY_SIZE] = {0, 's', 0, '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                 0, 0,   0, 0,   0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t RIGHTS_ENTRY[RIGHTS_ENTRY_SIZE] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0x5A};

}  // namespace

// The text names the rule that should hold, not the fault. abort ends the process, which a fuzzer
// reports as a crash together with the input.
void Require(bool condition, const char *what) {
    if (!condition) {
        std::fprintf(stderr, "fuzz check failed: %s\n", what);
        std::abort();
    }
}

void SetPasswordKey() {
    static bool set = false;
    // The environment is changed on the first run only; later runs find the key already there.
    if (!set) {
        ::unsetenv("KORVANE_PASSWORD_KEY_FILE");
        ::setenv("KORVANE_PASSWORD_KEY", "0123456789abcdeffedcba987654321089abcdef01234567", 1);
        set = true;
    }
}

// Layout: a receive chunk, the number of the allocation to fail, then the replies. Each reply but
// the last has a two-byte length, high byte first; the last takes what is left. For two exchanges,
// 00 00 00 03 AA BB CC DD gives the replies AA BB CC and DD. The replies point into data, which
// must outlive the script.
Script SplitInput(const uint8_t *data, size_t size, size_t exchanges) {
    Script script{};
    script.count = exchanges;
    const uint8_t *end = data + size;
    const uint8_t *at = data;
    if (at < end) {
        script.chunk = *at++;
    }
    if (at < end) {
        script.failAllocation = *at++;
    }
    for (size_t i = 0; i < exchanges && i < MAX_EXCHANGES; ++i) {
        const size_t left = static_cast<size_t>(end - at);
        size_t length = left;
        if (i + 1 < exchanges) {
            length = 0;
            // With fewer than two bytes left there is no length, so this reply is empty and a
            // single leftover byte passes on to the next one.
            if (left >= 2) {
                length = static_cast<size_t>(at[0]) << 8 | at[1];
                at += 2;
            }
            const size_t available = static_cast<size_t>(end - at);
            // A length beyond the input is cut to what remains, so no byte string is rejected:
            // 0xFFFF with 10 bytes left gives a reply of 10.
            if (length > available) {
                length = available;
            }
        }
        script.replies[i] = Reply{at, length};
        at += length;
    }
    return script;
}

namespace {

// Whether exchange index gets as far as asking the heap for its reply buffer:
// a header that arrives whole in the first receive and declares a total of
// at least 20 bytes.
bool ReachesAllocation(const Script &script, size_t index, size_t *total) {
    const Reply &reply = script.replies[index];
    if (index >= script.count || reply.length < FRAME_HEADER_SIZE ||
        (script.chunk != 0 && script.chunk < FRAME_HEADER_SIZE)) {
        return false;
    }
    *total = FrameTotalLength(reply.bytes);
    return *total >= FRAME_HEADER_SIZE;
}

}  // namespace

// Predicts whether the reply reaches the library whole, as a second opinion on what the library
// reports. On success frame covers only the declared total; bytes queued beyond it are left out.
bool Delivered(const Script &script, size_t index, Reply *frame) {
    size_t total = 0;
    if (!ReachesAllocation(script, index, &total)) {
        return false;
    }
    // The reply buffer is the heap's allocation number 1 + the number of
    // earlier exchanges that asked for one.
    size_t allocation = 1;
    // If exchange 0 has a short header and exchange 1 a good one, the buffer for exchange 2 is
    // allocation 2. The count holds only while reply buffers are the sole blocks requested.
    for (size_t earlier = 0; earlier < index; ++earlier) {
        size_t ignored = 0;
        allocation += ReachesAllocation(script, earlier, &ignored) ? 1 : 0;
    }
    // Counting starts at 1, so a failAllocation of 0 matches nothing and means that no allocation
    // fails.
    if (script.failAllocation == allocation || total > script.replies[index].length) {
        return false;
    }
    *frame = Reply{script.replies[index].bytes, total};
    return true;
}

void BeginRun(const Script &script, bool startNetworking) {
    SetPasswordKey();
    Require(memory_net::Reset() == 0, "no stream left open by an earlier run");
    Require(gState.UserListHead == nullptr && gState.ServerListHead == nullptr && gState.RightsListHead == nullptr,
            "earlier run freed its lists");
    fake_platform::Reset();
    Require(fake_platform::LiveAllocations() == 0, "an earlier run released every block");
    ResetLibraryState();
    // Puts three nodes in each list before the library is called, so the later checks for empty
    // lists show that something was really freed.
    FillLists();
    memory_net::SetReceiveChunk(script.chunk);
    for (size_t i = 0; i < script.count; ++i) {
        memory_net::QueueReply(script.replies[i].bytes, script.replies[i].length);
    }
    if (startNetworking) {
        Require(StartNetworking(), "networking starts");
    }
    // Armed last, so that neither filling the lists nor starting the network can run into the
    // planned failure.
    fake_platform::FailAllocation(script.failAllocation);
}

void QueueAgain(const Script &script, size_t index) {
    memory_net::QueueReply(script.replies[index].bytes, script.replies[index].length);
}

void CheckOutcome(int32_t result, bool isFetch) {
    Require(gState.ReplyFrame == nullptr && gState.ReplyLength == 0, "reply released");
    Require(memory_net::OpenStreams() == 0, "every stream closed");
    // A call may fail before it sends anything, and then there is no request to inspect.
    if (memory_net::RequestsSent() > 0) {
        const uint8_t *request = memory_net::LastRequest();
        Require(memory_net::LastRequestLength() >= FRAME_HEADER_SIZE &&
                    FrameTotalLength(request) == memory_net::LastRequestLength(),
                "request length field agrees with the bytes sent");
    }
    const int32_t error = MatrixGetLastError();
    if (isFetch) {
        // For a fetch, 0 is a success with an empty list; only -1 stands for failure.
        Require(result >= -1, "a fetch returns a count or -1");
        Require((result >= 0) == (error == ERR_SUCCESS), "a count goes with ERR_SUCCESS");
    } else {
        Require(result == 0 || result == 1, "result is 0 or 1");
        Require((result == 1) == (error == ERR_SUCCESS), "success goes with ERR_SUCCESS");
    }
}

void CheckAcknowledged(const Script &script, size_t index, int32_t result, uint8_t command, uint8_t operation) {
    Reply reply{};
    // Delivered comes first because reply is filled in only when it returns true; the length test
    // then covers the field reads after it.
    const bool read = Delivered(script, index, &reply) && reply.length >= ACK_MIN_SIZE &&
                      reply.bytes[FRAME_COMMAND] == command && reply.bytes[ACK_OPERATION] == operation;
    // A matching acknowledgement with status 3 must leave 3 as the last error and a result of 0. A
    // reply that is lost, short or of another kind must give ERR_NO_REPLY.
    Require(MatrixGetLastError() == (read ? reply.bytes[ACK_STATUS] : ERR_NO_REPLY),
            "the acknowledgement's status, or ERR_NO_REPLY, is recorded");
    Require(result == (read && reply.bytes[ACK_STATUS] == 1 ? 1 : 0), "the operation succeeds exactly on status 1");
}

size_t CountNodes(int32_t kind) {
    void *cursor = GetMatrixListHead(kind);
    size_t count = 0;
    // A list never holds more than 1024 nodes; a longer walk is a loop.
    while (GetMatrixListNext(kind, &cursor) != nullptr) {
        ++count;
        Require(count <= 1024, "list ends within 1024 nodes");
    }
    return count;
}

void FillLists() {
    for (int i = 0; i < 3; ++i) {
        AppendUserNode(USER_ENTRY);
        AppendServerNode(SERVER_ENTRY);
        AppendRightsNode(RIGHTS_ENTRY);
    }
}

void EndRun() {
    // Disarmed first, so that the logout below cannot fail for want of memory.
    fake_platform::FailAllocation(0);
    Require(memory_net::Reset() == 0, "every stream closed before logout");
    // Without a session there is nothing to log out of, so the nodes from FillLists must already
    // be gone, along with any reply buffers.
    if (gState.SessionActive == 0) {
        Require(gState.UserListHead == nullptr && gState.ServerListHead == nullptr && gState.RightsListHead == nullptr,
                "no lists without a session");
        Require(fake_platform::LiveAllocations() == 0, "no block is left without a session");
        return;
    }
    memory_net::QueueReply(LogoutAccepted().data(), LogoutAccepted().size());
    Require(LogoutAdministrator() == 1, "an accepted logout succeeds");
    Require(MatrixGetLastError() == ERR_SUCCESS, "logout records ERR_SUCCESS");
    Require(gState.SessionActive == 0, "logout ends the session");
    Require(std::memcmp(gState.ManagerAddress, DEFAULT_MANAGER_ADDRESS, ADDRESS_SIZE) == 0,
            "logout restores the default manager address");
    Require(gState.UserListHead == nullptr && gState.ServerListHead == nullptr && gState.RightsListHead == nullptr,
            "logout frees the three lists");
    Require(memory_net::Reset() == 0, "logout closed its stream");
    Require(fake_platform::LiveAllocations() == 0, "every block the library allocated is released");
}

}  // namespace fuzz

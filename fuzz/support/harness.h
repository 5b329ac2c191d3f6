// What every reply target shares: the input split into the replies of an
// operation's exchanges, a fresh library with networking started, the checks
// that hold after any operation whatever the manager answered, and a clean
// logout at the end that frees the lists.
//
// Input layout: byte 0 caps each receive at that many bytes (0: no cap), so
// that replies also arrive in pieces. Byte 1 makes the heap refuse the k-th
// allocation of the operation (0: none): each exchange whose header arrives
// asks for one reply buffer, and a list fetch then one node per entry. Then one reply per exchange: every reply
// but the last is preceded by its length, 16 bits, high byte first; the last
// takes the rest of the input. Replies that the input lacks are empty, which
// the exchange sees as a manager that closed without answering.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvane/korvane.h"
#include "wire/frame.h"

namespace fuzz {

inline constexpr size_t MAX_EXCHANGES = 4;

struct Reply {
    const uint8_t *bytes;
    size_t length;
};

struct Script {
    size_t chunk;
    size_t failAllocation;
    size_t count;
    Reply replies[MAX_EXCHANGES];
};

Script SplitInput(const uint8_t *data, size_t size, size_t exchanges);

// What the library must have received for exchange index of the script, by
// the exchange's own rules: a header that arrives whole in the first receive,
// a declared total of at least 20 bytes, a reply buffer that the heap grants,
// and all of it before the manager closes. Exchanges before index count as
// having run. Gives the frame as the library holds it (its declared total).
bool Delivered(const Script &script, size_t index, Reply *frame);

// Aborts with a message when condition is false: libFuzzer records the input.
void Require(bool condition, const char *what);

// Sets the password key setting once per process.
void SetPasswordKey();

// A fresh library state with three nodes in each list (FillLists), the
// socket interface started as a login would, the script's replies queued for
// the next exchanges, and the heap armed to refuse the script's allocation.
// With startNetworking false the session stays idle (for the login target).
void BeginRun(const Script &script, bool startNetworking = true);

// Queues the script's reply number index again (for a second call).
void QueueAgain(const Script &script, size_t index);

// After one operation: the reply is released, no stream is left open, and the
// result agrees with the last error. isFetch: the result is a count or -1.
void CheckOutcome(int32_t result, bool isFetch);

// For an operation answered by an acknowledgement (command MSG_ACK or
// MSG_ADMIN_ACK) naming operation: the result and the last error that reply
// number index of the script calls for.
void CheckAcknowledged(const Script &script, size_t index, int32_t result, uint8_t command, uint8_t operation);

// Disarms the heap, logs out with an accepted reply (when the session is
// active) and checks that the session is over, the three lists are empty and
// every block that the library allocated has been released.
void EndRun();

// Fills each list with three nodes made from fixed entries, so that an
// operation's effect on lists that it must not touch can be seen.
void FillLists();
size_t CountNodes(int32_t kind);

// The fixed user of the account and rights targets, and its name field.
extern const char16_t USER_NAME[];
extern const uint8_t USER_NAME_FIELD[30];

}  // namespace fuzz

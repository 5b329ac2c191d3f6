// One request, one reply: a fresh TCP connection to the manager per call.
#pragma once

#include <cstddef>
#include <cstdint>

// Sends length bytes of frame to ManagerEndpoint and reads one whole reply
// into a heap buffer at gState.ReplyFrame (exactly its declared length, held
// in gState.ReplyLength). Returns false with ReplyFrame null on any failure.
// The socket is closed on every path. With gState.ExchangeTimeoutMs set, the
// whole exchange (connect, send, receive) ends within that many milliseconds
// of its start. A failure is recorded where it is known: ERR_TIMED_OUT when
// the deadline passed, ERR_NO_REPLY for any other failure. A success records
// nothing: the operation records what the reply says.
bool ExchangeFrame(const uint8_t *frame, size_t length);

// The reply that an exchange brought is not the one the operation expects:
// records ERR_NO_REPLY and releases it.
void RefuseReply();

// Reads the time-out setting (KORVANE_TIMEOUT_SETTING) into
// gState.ExchangeTimeoutMs for the exchanges of the operation that calls it,
// by the rule of korvane.h. A malformed one records ERR_BAD_TIMEOUT_SETTING
// and returns false. Every operation that
// talks to the manager calls it once, after its argument, session and key
// checks and before anything is started or sent.
bool LoadExchangeTimeout();
// The same rule on a text of length bytes; false when it is malformed.
bool ParseTimeoutSetting(const char *text, size_t length, uint32_t *milliseconds);

// Releases the reply of the last exchange and clears ReplyFrame.
void ReleaseReply();

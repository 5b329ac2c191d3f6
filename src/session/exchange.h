// One request, one reply: a fresh TCP connection to the manager per call.
#pragma once

#include <cstddef>
#include <cstdint>

// Sends length bytes of frame to ManagerEndpoint and reads one whole reply
// into a heap buffer at gState.ReplyFrame (exactly its declared length, held
// in gState.ReplyLength). Returns false with ReplyFrame null on any failure.
// The socket is closed on every path. Does not record an error.
bool ExchangeFrame(const uint8_t *frame, size_t length);

// Releases the reply of the last exchange and clears ReplyFrame.
void ReleaseReply();

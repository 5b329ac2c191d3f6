// An in-process stand-in for the platform's socket group: every stream that
// the library opens is served from a script of reply bytes held in memory, so
// that an operation's whole path (request, exchange, reply checks, list nodes)
// runs without the kernel. Benchmarks count the library's own instructions
// with it; fuzz targets feed it hostile replies.
//
// Link memory_net.cpp in place of the real socket group (it brings the real
// settings and guarded-write calls of that group along in its build target).
#pragma once

#include <cstddef>
#include <cstdint>

namespace memory_net {

// Forgets the script and the counters. Streams still open count as a leak:
// Reset returns the number that were open.
size_t Reset();

// Queues the reply served on the next connection that has none yet. The
// bytes are referenced, not copied: they must outlive the connection.
void QueueReply(const uint8_t *bytes, size_t length);

// Serves the same reply on every connection from now on, until Reset.
void RepeatReply(const uint8_t *bytes, size_t length);

// Caps every receive at chunk bytes (0: as many as asked and held).
void SetReceiveChunk(size_t chunk);

// Makes the next connect fail (a refused connection), once.
void RefuseNextConnect();

// What the library did.
size_t OpenStreams();      // streams opened and not yet closed
size_t Connections();      // connects attempted since Reset
size_t RequestsSent();     // sends since Reset
// The bytes of the last send; valid until the library builds its next request.
const uint8_t *LastRequest();
size_t LastRequestLength();
// The port and address of the last connect, as the endpoint holds them.
uint16_t LastPortNetworkOrder();
const uint8_t *LastAddress();

}  // namespace memory_net

// The socket group of the platform layer, served from memory. A stream is a
// slot of a small table; its reply is the next queued script entry, handed
// out by receive calls exactly as a peer that sent it whole and then closed.
// Any use of a stream that is not open (a send after close, a second close)
// aborts the process, so that a fuzzer or a benchmark notices it at once.
#include "memory_net.h"

#include <arpa/inet.h>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace {

// Serves each stream one reply, fixed when it connects: receives hand it out in pieces, and the 0
// that follows the last byte reads as the peer's close. All state sits in the one object net,
// which has no lock, so calls must not overlap between threads. A test sets up the script through
// memory_net before the library connects, and reads the counters and the last request afterwards.
// The platform calls find their stream through OpenStream, and sending or receiving needs a
// connect that succeeded.
struct Reply {
    const uint8_t *bytes = nullptr;
    size_t length = 0;
};

struct Stream {
    bool open = false;
    bool connected = false;
    Reply reply;
    // Never above reply.length, so the subtraction in PlatformReceive cannot wrap.
    size_t served = 0;
};

constexpr size_t STREAM_SLOTS = 8;
// Handles run from 1000 to 1007, so a stray small number such as 0 or 3 is caught as misuse.
constexpr PlatformSocket FIRST_HANDLE = 1000;
constexpr size_t QUEUE_SIZE = 16;

struct Net {
    std::array<Stream, STREAM_SLOTS> streams;
    std::array<Reply, QUEUE_SIZE> queue;
    size_t queueHead = 0;
    size_t queueCount = 0;
    Reply repeat;
    bool repeating = false;
    size_t chunk = 0;
    bool refuseNext = false;
    size_t open = 0;
    size_t connections = 0;
    size_t sends = 0;
    const uint8_t *lastRequest = nullptr;
    size_t lastRequestLength = 0;
    uint16_t lastPort = 0;
    uint8_t lastAddress[4] = {};
};

Net net;

[[noreturn]] void Misuse(const char *what, PlatformSocket socket) {
    std::fprintf(stderr, "memory_net: %s on stream %d\n", what, socket);
    std::abort();
}

Stream &OpenStream(PlatformSocket socket, const char *what) {
    // Signed, so that a handle below the range gives a negative index: 1003 gives 3, 5 gives -995.
    const long index = static_cast<long>(socket) - FIRST_HANDLE;
    if (index < 0 || index >= static_cast<long>(STREAM_SLOTS) ||
        !net.streams[static_cast<size_t>(index)].open) {
        Misuse(what, socket);
    }
    return net.streams[static_cast<size_t>(index)];
}

// Queued replies go first, and the repeated one serves only while the queue is empty. With
// neither, the reply is empty and the first receive returns 0.
Reply NextReply() {
    if (net.queueCount > 0) {
        Reply reply = net.queue[net.queueHead];
        net.queueHead = (net.queueHead + 1) % QUEUE_SIZE;
        --net.queueCount;
        return reply;
    }
    return net.repeating ? net.repeat : Reply{};
}

}  // namespace

namespace memory_net {

size_t Reset() {
    // Read before net is replaced. The replacement also frees the slots, so a later close of a
    // leaked handle aborts unless its slot has been opened again.
    const size_t leaked = net.open;
    net = Net{};
    return leaked;
}

void QueueReply(const uint8_t *bytes, size_t length) {
    if (net.queueCount == QUEUE_SIZE) {
        std::fprintf(stderr, "memory_net: reply queue full\n");
        std::abort();
    }
    // The queue is a ring: with the head at 14 and 3 entries held, the next goes to 17 % 16 = 1.
    net.queue[(net.queueHead + net.queueCount) % QUEUE_SIZE] = Reply{bytes, length};
    ++net.queueCount;
}

void RepeatReply(const uint8_t *bytes, size_t length) {
    net.repeat = Reply{bytes, length};
    net.repeating = true;
}

void SetReceiveChunk(size_t chunk) { net.chunk = chunk; }
void RefuseNextConnect() { net.refuseNext = true; }
size_t OpenStreams() { return net.open; }
size_t Connections() { return net.connections; }
size_t RequestsSent() { return net.sends; }
const uint8_t *LastRequest() { return net.lastRequest; }
size_t LastRequestLength() { return net.lastRequestLength; }
uint16_t LastPortNetworkOrder() { return net.lastPort; }
const uint8_t *LastAddress() { return net.lastAddress; }

}  // namespace memory_net

PlatformSocket PlatformOpenStream() {
    for (size_t i = 0; i < STREAM_SLOTS; ++i) {
        if (!net.streams[i].open) {
            net.streams[i] = Stream{};
            net.streams[i].open = true;
            ++net.open;
            return FIRST_HANDLE + static_cast<PlatformSocket>(i);
        }
    }
    return PLATFORM_INVALID_SOCKET;
}

void PlatformSetBlocking(PlatformSocket socket, bool) { (void)OpenStream(socket, "set blocking"); }

// Memory never makes a call wait, so a deadline never passes here.
PlatformDeadline PlatformDeadlineAfter(uint32_t milliseconds) {
    // Widened before the multiplication: 5,000,000 ms is 5,000,000,000 us, more than 32 bits hold.
    return PlatformDeadline{static_cast<uint64_t>(milliseconds) * 1000u};
}

long PlatformConnect(PlatformSocket socket, const PlatformEndpoint &endpoint, const PlatformDeadline *) {
    Stream &stream = OpenStream(socket, "connect");
    if (stream.connected) {
        Misuse("second connect", socket);
    }
    ++net.connections;
    net.lastPort = endpoint.portNetworkOrder;
    std::memcpy(net.lastAddress, endpoint.address, sizeof net.lastAddress);
    // A refused attempt is already counted and its endpoint recorded, but it takes no reply: the
    // queue stays as it was for the next connect.
    if (net.refuseNext) {
        net.refuseNext = false;
        return -1;
    }
    stream.connected = true;
    stream.reply = NextReply();
    return 0;
}

long PlatformSend(PlatformSocket socket, const void *bytes, size_t length, const PlatformDeadline *) {
    Stream &stream = OpenStream(socket, "send");
    if (!stream.connected) {
        Misuse("send before connect", socket);
    }
    ++net.sends;
    // Only the pointer is kept, so LastRequest shows whatever the sender's buffer holds when it is
    // read.
    net.lastRequest = static_cast<const uint8_t *>(bytes);
    net.lastRequestLength = length;
    return static_cast<long>(length);
}

long PlatformReceive(PlatformSocket socket, void *bytes, size_t length, const PlatformDeadline *) {
    Stream &stream = OpenStream(socket, "receive");
    if (!stream.connected) {
        Misuse("receive before connect", socket);
    }
    // With a chunk of 20, a 66-byte reply read by calls for 50 bytes arrives as 20, 20, 20, 6 and
    // then 0.
    size_t count = stream.reply.length - stream.served;
    if (count > length) {
        count = length;
    }
    if (net.chunk != 0 && count > net.chunk) {
        count = net.chunk;
    }
    if (count > 0) {
        std::memcpy(bytes, stream.reply.bytes + stream.served, count);
        stream.served += count;
    }
    return static_cast<long>(count);
}

void PlatformClose(PlatformSocket socket) {
    Stream &stream = OpenStream(socket, "close");
    // Clearing the slot makes a second close abort in OpenStream, so the count of open streams
    // cannot drop below zero.
    stream = Stream{};
    --net.open;
}

uint16_t PlatformHostToNetwork16(uint16_t value) { return htons(value); }

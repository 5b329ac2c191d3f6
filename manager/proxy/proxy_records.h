// The decoding proxy's records, written off the forwarding path: the loop
// queues a copy of each frame (or an event) with its time and place, and one
// writer thread decodes it in full, formats its JSON Lines record and writes
// it. The queue holds a bounded number of frame bytes; a record that finds
// it full is dropped and counted, so a records file or pipe that cannot keep
// up slows no traffic. The writer writes straight to the descriptor, in
// pieces a pipe takes whole, and waits for it at most until the stop's wait
// has run out, so a reader that never reads holds no stop back.
#pragma once

#include <ctime>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "proxy/proxy_decode.h"

// One record to write: a frame (bytes non-empty or a frame of no bytes),
// an event, or the records file to be opened again at its path.
struct QueuedRecord {
    enum class Kind { Frame, Event, Reopen };
    Kind kind = Kind::Frame;
    timespec at{};            // CLOCK_REALTIME when the frame or event was seen
    uint64_t connection = 0;  // the proxy's number of the client's connection
    std::string peer;         // the client's address and port
    FrameDirection direction = FrameDirection::Request;
    size_t index = 0;            // the frame's place in its direction, from 0
    double upstreamMs = -1;      // a reply's time at the upstream; below 0: none
    std::vector<uint8_t> bytes;  // the frame as read
    std::string event;           // an event's text; for Reopen the path
    std::string detail;          // an event's detail
    bool hasDetail = false;
};

// UTC text of a time, "2026-12-22T17:07:24.704Z".
std::string UtcText(const timespec &at);
// The JSON Lines record (no line end) of a queued frame or event.
std::string FormatRecord(const QueuedRecord &record);

class RecordQueue {
public:
    RecordQueue() = default;
    ~RecordQueue() { Finish(std::chrono::milliseconds(0)); }
    RecordQueue(const RecordQueue &) = delete;
    RecordQueue &operator=(const RecordQueue &) = delete;

    // Starts the writer on fd (the caller keeps it open until Finish), with
    // at most maxBytes of records queued.
    void Start(int fd, size_t maxBytes);
    // Queues a record; false when the queue is full and it was dropped.
    // Reopen requests are never dropped: they keep their place among the
    // records, so those before them go to the file opened before.
    bool Push(QueuedRecord record);
    // Queues each of records as Push does, under one lock and with one
    // wake-up of the writer, and empties records.
    void PushAll(std::vector<QueuedRecord> &records);
    // Writes what is queued for up to wait, drops what is left, and stops
    // the writer.
    void Finish(std::chrono::milliseconds wait);
    // Waits up to wait until every record queued so far is written; false
    // when the wait ran out first.
    bool WaitWritten(std::chrono::milliseconds wait) const;
    // Records dropped so far: queued into a full queue, or left unwritten
    // when Finish's wait ran out.
    uint64_t dropped() const;

private:
    using Clock = std::chrono::steady_clock;
    void Write();
    void WriteOut(const std::string &text);
    bool GivenUp();
    void Reopen(const std::string &path);
    bool QueueLocked(QueuedRecord &record);

    size_t maxBytes_ = 0;
    int fd_ = -1;
    bool pipeLike_ = false;  // not a regular file: written in pieces of PIPE_BUF
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    mutable std::condition_variable written_;
    std::deque<QueuedRecord> queue_;
    size_t queuedBytes_ = 0;
    bool writing_ = false;
    bool finishing_ = false;
    Clock::time_point giveUpAt_ = Clock::time_point::max();
    uint64_t dropped_ = 0;
    std::thread writer_;
};

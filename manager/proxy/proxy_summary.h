// The decoding proxy's summary: per operation (the library's function that
// sent the request) the exchanges seen, those that failed (a refusal, or
// no whole reply), the 50th and 99th percentiles of their time at the
// upstream, and the records dropped. Times go into a histogram of fixed
// size, so a long run holds no more memory than a short one. Pure: no
// sockets, no clock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class ProxySummary {
public:
    // One exchange of operation; ms below 0: no reply came, so no time.
    void Add(const std::string &operation, bool failed, double ms);
    // The percentile (0 to 100) of the times of operation, in ms, within
    // 1 % of the true value; -1 when it has none.
    double Percentile(const std::string &operation, double percent) const;
    // Adds other's exchanges to this summary's.
    void Merge(const ProxySummary &other);
    // Records the proxy dropped because its records' writer could not keep
    // up (the traffic itself is never dropped).
    void SetDroppedRecords(uint64_t dropped) { droppedRecords_ = dropped; }
    uint64_t droppedRecords() const { return droppedRecords_; }
    // The table, one line per operation in name order under a heading, and
    // below it, when records were dropped, a line that says how many.
    std::string Table() const;

    // Bins of the histogram: logarithmic from 1 microsecond to 1000 s.
    static constexpr size_t BINS = 2400;

private:
    struct Row {
        uint64_t count = 0;
        uint64_t failed = 0;
        uint64_t timed = 0;
        std::array<uint32_t, BINS> bins{};
    };
    static double Percentile(const Row &row, double percent);
    std::map<std::string, Row> rows_;
    uint64_t droppedRecords_ = 0;
};

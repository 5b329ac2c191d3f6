// The decoding proxy's table of operations.
#include "proxy/proxy_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr double LOWEST_MS = 0.001;
// 2400 bins over nine decades: each bin is about 0.87 % wider than the last.
constexpr double BINS_PER_DECADE = static_cast<double>(ProxySummary::BINS) / 9.0;

size_t BinOf(double ms) {
    if (ms <= LOWEST_MS) {
        return 0;
    }
    const double bin = std::log10(ms / LOWEST_MS) * BINS_PER_DECADE;
    return std::min(static_cast<size_t>(bin), ProxySummary::BINS - 1);
}

// The middle of a bin, on the logarithmic scale.
double MsOf(size_t bin) {
    return LOWEST_MS * std::pow(10.0, (static_cast<double>(bin) + 0.5) / BINS_PER_DECADE);
}

}  // namespace

void ProxySummary::Add(const std::string &operation, bool failed, double ms) {
    Row &row = rows_[operation];
    ++row.count;
    row.failed += failed ? 1 : 0;
    if (ms >= 0) {
        ++row.timed;
        ++row.bins[BinOf(ms)];
    }
}

double ProxySummary::Percentile(const Row &row, double percent) {
    if (row.timed == 0) {
        return -1;
    }
    // The smallest time that at least percent of the times do not exceed.
    const auto rank = static_cast<uint64_t>(std::ceil(percent / 100.0 * static_cast<double>(row.timed)));
    uint64_t seen = 0;
    for (size_t bin = 0; bin < BINS; ++bin) {
        seen += row.bins[bin];
        if (seen >= std::max<uint64_t>(rank, 1)) {
            return MsOf(bin);
        }
    }
    return MsOf(BINS - 1);
}

double ProxySummary::Percentile(const std::string &operation, double percent) const {
    const auto found = rows_.find(operation);
    return found == rows_.end() ? -1 : Percentile(found->second, percent);
}

void ProxySummary::Merge(const ProxySummary &other) {
    for (const auto &[operation, theirs] : other.rows_) {
        Row &row = rows_[operation];
        row.count += theirs.count;
        row.failed += theirs.failed;
        row.timed += theirs.timed;
        for (size_t bin = 0; bin < BINS; ++bin) {
            row.bins[bin] += theirs.bins[bin];
        }
    }
    droppedRecords_ += other.droppedRecords_;
}

std::string ProxySummary::Table() const {
    std::string table;
    char line[160];
    std::snprintf(line, sizeof line, "%-28s %8s %8s %10s %10s\n", "operation", "count", "failed", "p50 ms", "p99 ms");
    table += line;
    for (const auto &[operation, row] : rows_) {
        const double p50 = Percentile(row, 50);
        const double p99 = Percentile(row, 99);
        char p50Text[32] = "-";
        char p99Text[32] = "-";
        if (p50 >= 0) {
            std::snprintf(p50Text, sizeof p50Text, "%.3f", p50);
            std::snprintf(p99Text, sizeof p99Text, "%.3f", p99);
        }
        std::snprintf(line, sizeof line, "%-28s %8llu %8llu %10s %10s\n", operation.c_str(),
                      static_cast<unsigned long long>(row.count), static_cast<unsigned long long>(row.failed), p50Text,
                      p99Text);
        table += line;
    }
    if (droppedRecords_ > 0) {
        std::snprintf(line, sizeof line, "%llu records dropped: the records file did not take them in time\n",
                      static_cast<unsigned long long>(droppedRecords_));
        table += line;
    }
    return table;
}

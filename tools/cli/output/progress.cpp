// The status line: a carriage return, the text, and spaces over what a
// longer line before it left, so that it needs no terminal escapes.
#include "output/progress.h"
#include "system/system.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace cli {

namespace {

constexpr int STDERR_FD = 2;

// "about 9 s left", "about 3 min left"; "" before the first step gives a pace.
std::string time_left(std::chrono::steady_clock::duration spent, std::size_t done, std::size_t total) {
    if (done == 0) return {};
    const double seconds = std::chrono::duration<double>(spent).count() / static_cast<double>(done) *
                           static_cast<double>(total - done);
    if (seconds < 90) return ", about " + std::to_string(std::llround(std::ceil(seconds))) + " s left";
    return ", about " + std::to_string(std::llround(std::ceil(seconds / 60))) + " min left";
}

} // namespace

Progress::Progress(const Globals &globals, std::size_t total)
    : on_(total > 1 && !globals.quiet && sys::is_terminal(STDERR_FD)), total_(total),
      start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() { clear(); }

void Progress::show(std::size_t done) {
    if (!on_) return;
    const std::string text = "korvane: " + std::to_string(done) + "/" + std::to_string(total_) +
                             time_left(std::chrono::steady_clock::now() - start_, done, total_);
    const std::string padding(width_ > text.size() ? width_ - text.size() : 0, ' ');
    std::fprintf(stderr, "\r%s%s", text.c_str(), padding.c_str());
    std::fflush(stderr);
    width_ = text.size();
}

void Progress::clear() {
    if (!on_ || width_ == 0) return;
    std::fprintf(stderr, "\r%s\r", std::string(width_, ' ').c_str());
    std::fflush(stderr);
    width_ = 0;
}

} // namespace cli

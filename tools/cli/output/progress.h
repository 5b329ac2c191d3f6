// The status line of long work (a batch, a bulk form, an apply, the sites of
// --managers) on a terminal: "korvane: 12/80, about 9 s left", written in
// place on standard error. Nothing in pipes or files, nor with --quiet.
#pragma once

#include "settings/settings.h"

#include <chrono>
#include <cstddef>

namespace cli {

class Progress {
public:
    // `total` steps; a run of one step shows nothing.
    Progress(const Globals &globals, std::size_t total);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // Shows that `done` of the steps are done, as the next one starts.
    void show(std::size_t done);
    // Erases the line, so that other output starts on a clean one.
    void clear();

private:
    bool on_ = false;
    std::size_t total_ = 0;
    std::size_t width_ = 0; // of the line shown, 0 when none is
    std::chrono::steady_clock::time_point start_;
};

} // namespace cli

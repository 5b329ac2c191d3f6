// The manager's log: one line per event on stderr, each prefixed with the UTC
// time. While a server runs, lines are queued in memory and written by one
// thread, so that a slow or stuck reader of stderr never holds a request
// back: the queue holds a bounded number of lines, and lines that find it
// full are dropped and counted ("dropped N lines"). Outside a server, lines
// are written at once.
#pragma once

#include <chrono>
#include <cstddef>

// Writes one line; lines of several threads never mix.
void LogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

// A server calls LogBegin when it starts, with the most lines the queue
// holds, and LogEnd when it stops. LogEnd waits up to wait for the queue to
// be written; a writer that cannot write (stderr a pipe nobody reads) is
// left behind rather than waited for.
void LogBegin(size_t queueLines);
void LogEnd(std::chrono::milliseconds wait);
// Lines dropped since the process started because the queue was full or
// stderr could not take them.
size_t LogDroppedLines();

// The manager's log: one line per event on stderr, or in a log file, each
// prefixed with the UTC time. While a server runs, lines are queued in memory and written by one
// thread, so that a slow or stuck reader of stderr never holds a request
// back: the queue holds a bounded number of lines, and lines that find it
// full are dropped and counted ("dropped N lines"). Outside a server, lines
// are written at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

// A log file is made readable by its owner's group (the operators'), never
// by others: the log names peers and users.
constexpr mode_t LOG_FILE_MODE = 0640;

// Writes one line; lines of several threads never mix.
void LogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Writes the line of one request: as LogLine, but stopped at the log file's
// limits (LogLimitFile).
void LogRequestLine(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Limits of a log file on request lines: once maxBytes have been written
// into the file since it was opened, or less than minFreeBytes are free on
// its filesystem, request lines stop, with one line saying so, until the file
// is opened again (SIGHUP). Other lines go on. 0: no limit. No limit holds on
// standard error.
void LogLimitFile(uint64_t maxBytes, uint64_t minFreeBytes);

// A server calls LogBegin when it starts, with the most lines the queue
// holds, and LogEnd when it stops. LogEnd waits up to wait for the queue to
// be written; a writer that cannot write (stderr a pipe nobody reads) is
// left behind rather than waited for.
void LogBegin(size_t queueLines);
void LogEnd(std::chrono::milliseconds wait);
// Lines dropped since the process started because the queue was full or
// stderr could not take them.
size_t LogDroppedLines();

// The log goes to the file at path from now on (appended; made with
// LOG_FILE_MODE). Called once, before any server runs. False, with the
// reason and what to do, when the file cannot be opened.
bool LogToFile(const std::string &path, std::string *error);
// What SIGHUP does: the log file is opened again by its path (so that a file
// renamed away is left behind and the next line goes to a new file), and a
// line says so. The swap takes place between two writes, so no line is lost
// or split. A file that cannot be opened keeps the log in the file opened
// before, and a line says why. Without a log file, a line says there is
// nothing to reopen.
void LogHangUp();

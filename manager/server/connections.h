// The reading loop: one thread that waits, on epoll, for the requests of the
// connections that the accepting workers handed on because their request was
// not whole yet, and hands each whole request to the late workers. It owns
// the limits on connections still short of their request, and sums those
// that never send one into one log line per peer address.
#pragma once

#include "server/workers.h"

// Runs until a stop is asked for on stop (an eventfd) or signals (a
// signalfd, or -1), the accepting workers have ended, and every connection
// still reading has ended. At the stop the listener is shut down.
void RunReadingLoop(RunningServer &server, int stop, int signals);

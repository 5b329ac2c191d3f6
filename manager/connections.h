// The reading loop: one thread that accepts every connection and waits, on
// epoll, until its request is whole, then hands the request to the workers.
// It also owns the limits on connections still short of their request, and
// sums those that never send one into one log line per peer address.
#pragma once

#include "workers.h"

// Runs until a stop is asked for on stop (an eventfd) or signals (a
// signalfd, or -1) and every connection still reading has ended. The
// listener is closed when the stop comes.
void RunReadingLoop(Serving &serving, Descriptor listener, int stop, int signals);

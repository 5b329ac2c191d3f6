// The listening socket on port 9734 of options.listen, and the descriptor of
// the service's signals: what serve and proxy wait on.
#pragma once

#include "common/descriptor.h"
#include "common/options.h"

// Invalid, with errno set, when the socket cannot be made, bound or listen.
Descriptor OpenListener(const ServerOptions &options);

// The service's signals: SIGINT and SIGTERM, which stop serve and proxy, and
// SIGHUP, which reopens their log files. They are blocked in the calling
// thread, and so in the threads it makes afterwards, which inherit the mask.
void BlockServiceSignals();

// BlockServiceSignals, and the signals delivered through the descriptor
// returned (non-blocking), which the reading loop watches. Invalid, with
// errno set, when signalfd fails.
Descriptor OpenServiceSignals();

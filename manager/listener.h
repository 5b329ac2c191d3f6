// The listening socket on port 9734 of options.listen.
#pragma once

#include "descriptor.h"
#include "options.h"

// Invalid, with errno set, when the socket cannot be made, bound or listen.
Descriptor OpenListener(const ServerOptions &options);

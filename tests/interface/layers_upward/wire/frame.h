// A wire header that reaches up into the core.
#pragma once

#include "core/state.h"

// On POSIX systems: the loader's unload notification: a module destructor runs the library's
// process-detach step when the library is unloaded or the process exits.
#include "session/session.h"

namespace {
__attribute__((destructor)) void ModuleUnload() { (void)ModuleEntry(MODULE_PROCESS_DETACH); }
}  // namespace

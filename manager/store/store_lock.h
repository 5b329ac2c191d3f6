// The store is the manager's alone: `serve` holds an exclusive fcntl lock on
// a lock file beside the store (PATH.lock) for as long as it runs, and writes
// its process id into it, so that a second `serve` on the same store refuses
// to start and names the first. The kernel lets the lock go when the process
// ends, however it ends; the file stays.
#pragma once

#include <string>

#include "common/descriptor.h"

// The lock file of the store at db, locked; an invalid descriptor, with the
// reason, when another process holds it or it cannot be made.
Descriptor LockStore(const std::string &db, std::string *error);

// The store is the manager's alone: `serve` (and every command that must run
// without one) holds an exclusive flock on the store file itself for as long
// as it runs. The lock belongs to the file, not to a name of it, so a hard
// link or a bind mount of the store finds it too; it is not one of SQLite's
// POSIX locks, so SQLite closing a descriptor of the file does not drop it.
// The kernel lets the lock go when the process ends, however it ends, and no
// file is left beside the store.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/descriptor.h"

// The store file at db, opened and locked; an invalid descriptor, with the
// reason, when another process holds it or it cannot be opened.
Descriptor LockStore(const std::string &db, std::string *error);

// The process that holds a flock write lock on the file of device and
// inode, as the kernel lists it in locks (the text of /proc/locks); 0 when
// none is listed.
pid_t FlockHolder(const std::string &locks, dev_t device, ino_t inode);

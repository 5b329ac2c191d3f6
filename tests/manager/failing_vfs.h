// An SQLite VFS over the default one whose writes fail with SQLITE_FULL, or
// whose syncs fail with SQLITE_IOERR_FSYNC, while the test says so: a disk
// that fills up or loses a sync on demand, for the store's durability tests.
#pragma once

namespace failing_vfs {

// What fails now; asked at every write and every sync.
struct Faults {
    bool (*writesFail)() = nullptr;
    bool (*syncsFail)() = nullptr;
};

// Registers the VFS ("failing") with these faults; with makeDefault, the
// connections opened from now on use it. Once per process.
void Install(Faults faults, bool makeDefault);
// Makes the VFS that was the default before Install the default again (the
// connections opened meanwhile keep the failing one).
void RestoreDefault();
// Makes the failing VFS the default.
void MakeDefault();

}  // namespace failing_vfs

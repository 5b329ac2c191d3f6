// The failing VFS: each file of it is its own header, then the base VFS's
// file; every method goes to the base file, but writes and syncs fail while
// the faults say so.
#include "failing_vfs.h"

#include <sqlite3.h>

namespace failing_vfs {

namespace {

// One set of state for the whole process: Install fills gFaults, gBase and gVfs, and the first
// file opened fills gMethods.
Faults gFaults;
sqlite3_vfs *gBase = nullptr;
sqlite3_vfs gVfs;
sqlite3_io_methods gMethods;

// A file of the VFS: its own header, then the base VFS's file.
struct FailingFile {
    // Must stay first: SQLite passes a pointer to this header, and Base casts it back to
    // FailingFile.
    sqlite3_file header;
    // Points into the same buffer, just past this struct, so it is not freed on its own.
    sqlite3_file *base;
};

sqlite3_file *Base(sqlite3_file *file) {
    return reinterpret_cast<FailingFile *>(file)->base;
}

int Write(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset) {
    // Asked before the base file is touched, so a failed write changes nothing in it; a null
    // callback means writes do not fail.
    if (gFaults.writesFail != nullptr && gFaults.writesFail()) {
        return SQLITE_FULL;
    }
    return Base(file)->pMethods->xWrite(Base(file), data, amount, offset);
}

int Close(sqlite3_file *file) {
    return Base(file)->pMethods->xClose(Base(file));
}

// Every other method goes to the base file as it is.
void DelegateMethods(const sqlite3_io_methods &base) {
    // The copied methods expect the base VFS's own file, not a FailingFile, so those SQLite may
    // call are replaced below.
    gMethods = base;
    gMethods.xClose = Close;
    gMethods.xWrite = Write;
    gMethods.xRead = [](sqlite3_file *f, void *d, int n, sqlite3_int64 o) {
        return Base(f)->pMethods->xRead(Base(f), d, n, o);
    };
    gMethods.xTruncate = [](sqlite3_file *f, sqlite3_int64 size) {
        return Base(f)->pMethods->xTruncate(Base(f), size);
    };
    gMethods.xSync = [](sqlite3_file *f, int flags) {
        // What was written earlier is already in the base file; only the base's sync is skipped.
        if (gFaults.syncsFail != nullptr && gFaults.syncsFail()) {
            return SQLITE_IOERR_FSYNC;
        }
        return Base(f)->pMethods->xSync(Base(f), flags);
    };
    gMethods.xFileSize = [](sqlite3_file *f, sqlite3_int64 *size) {
        return Base(f)->pMethods->xFileSize(Base(f), size);
    };
    gMethods.xLock = [](sqlite3_file *f, int level) { return Base(f)->pMethods->xLock(Base(f), level); };
    gMethods.xUnlock = [](sqlite3_file *f, int level) { return Base(f)->pMethods->xUnlock(Base(f), level); };
    gMethods.xCheckReservedLock = [](sqlite3_file *f, int *out) {
        return Base(f)->pMethods->xCheckReservedLock(Base(f), out);
    };
    gMethods.xFileControl = [](sqlite3_file *f, int op, void *arg) {
        return Base(f)->pMethods->xFileControl(Base(f), op, arg);
    };
    gMethods.xSectorSize = [](sqlite3_file *f) { return Base(f)->pMethods->xSectorSize(Base(f)); };
    gMethods.xDeviceCharacteristics = [](sqlite3_file *f) {
        return Base(f)->pMethods->xDeviceCharacteristics(Base(f));
    };
    gMethods.xShmMap = [](sqlite3_file *f, int region, int size, int extend, void volatile **out) {
        return Base(f)->pMethods->xShmMap(Base(f), region, size, extend, out);
    };
    gMethods.xShmLock = [](sqlite3_file *f, int offset, int n, int flags) {
        return Base(f)->pMethods->xShmLock(Base(f), offset, n, flags);
    };
    gMethods.xShmBarrier = [](sqlite3_file *f) { Base(f)->pMethods->xShmBarrier(Base(f)); };
    gMethods.xShmUnmap = [](sqlite3_file *f, int remove) { return Base(f)->pMethods->xShmUnmap(Base(f), remove); };
    // No memory-mapped pages: every read goes through xRead.
    gMethods.iVersion = 2;
    // Version 2 ends at the xShm methods, so SQLite does not look for these two.
    gMethods.xFetch = nullptr;
    gMethods.xUnfetch = nullptr;
}

int Open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
    auto *failing = reinterpret_cast<FailingFile *>(file);
    // With 8-byte pointers the struct takes 16 bytes, so the base file starts at byte 16.
    failing->base = reinterpret_cast<sqlite3_file *>(failing + 1);
    // The base VFS is passed itself, since gVfs has its pAppData cleared.
    const int rc = gBase->xOpen(gBase, name, failing->base, flags, outFlags);
    if (rc != SQLITE_OK || failing->base->pMethods == nullptr) {
        // Null tells SQLite there is no file to close.
        failing->header.pMethods = nullptr;
        return rc;
    }
    // Globals start zeroed, so a null xWrite means the table is not filled yet. One table serves
    // later files too, as each method looks up its own base file's methods.
    if (gMethods.xWrite == nullptr) {
        DelegateMethods(*failing->base->pMethods);
    }
    failing->header.pMethods = &gMethods;
    return SQLITE_OK;
}

}  // namespace

void Install(Faults faults, bool makeDefault) {
    gFaults = faults;
    // Looked up before registering: once gVfs is the default, this would return gVfs, and Open
    // would call itself.
    gBase = sqlite3_vfs_find(nullptr);
    gVfs = *gBase;
    gVfs.zName = "failing";
    // SQLite allocates this many bytes per file, so both parts must be counted.
    gVfs.szOsFile = static_cast<int>(sizeof(FailingFile)) + gBase->szOsFile;
    gVfs.xOpen = Open;
    gVfs.pAppData = nullptr;
    sqlite3_vfs_register(&gVfs, makeDefault ? 1 : 0);
}

void RestoreDefault() {
    // Registering a VFS again only changes which is the default. Needs Install first, which sets
    // gBase.
    sqlite3_vfs_register(gBase, 1);
}

void MakeDefault() {
    sqlite3_vfs_register(&gVfs, 1);
}

}  // namespace failing_vfs

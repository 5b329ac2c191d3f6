// The manager's server over a disk that fills up on demand: an SQLite VFS
// over the default one whose writes fail with SQLITE_FULL while a trigger
// file exists. The durability tests run it as a process of its own, so that
// they can kill it with SIGKILL and open its store afterwards.
//
//   manager_full_disk_server DB IPV4 TRIGGER
//
// The password key comes from KORVANE_PASSWORD_KEY, as for serve; SIGTERM
// or SIGINT stops it.
#include <arpa/inet.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/password_key.h"
#include "common/listener.h"
#include "server/server.h"
#include "store/store.h"

namespace {

std::string gTrigger;
sqlite3_vfs *gBase = nullptr;
sqlite3_vfs gFullVfs;
sqlite3_io_methods gMethods;

// A file of the VFS: its own header, then the base VFS's file.
struct FullFile {
    sqlite3_file header;
    sqlite3_file *base;
};

sqlite3_file *Base(sqlite3_file *file) {
    return reinterpret_cast<FullFile *>(file)->base;
}

int Write(sqlite3_file *file, const void *data, int amount, sqlite3_int64 offset) {
    if (::access(gTrigger.c_str(), F_OK) == 0) {
        return SQLITE_FULL;
    }
    return Base(file)->pMethods->xWrite(Base(file), data, amount, offset);
}

int Close(sqlite3_file *file) {
    return Base(file)->pMethods->xClose(Base(file));
}

// Every other method goes to the base file as it is.
void DelegateMethods(const sqlite3_io_methods &base) {
    gMethods = base;
    gMethods.xClose = Close;
    gMethods.xWrite = Write;
    gMethods.xRead = [](sqlite3_file *f, void *d, int n, sqlite3_int64 o) {
        return Base(f)->pMethods->xRead(Base(f), d, n, o);
    };
    gMethods.xTruncate = [](sqlite3_file *f, sqlite3_int64 size) { return Base(f)->pMethods->xTruncate(Base(f), size); };
    gMethods.xSync = [](sqlite3_file *f, int flags) { return Base(f)->pMethods->xSync(Base(f), flags); };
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
    gMethods.xFetch = nullptr;
    gMethods.xUnfetch = nullptr;
}

int Open(sqlite3_vfs *, sqlite3_filename name, sqlite3_file *file, int flags, int *outFlags) {
    auto *full = reinterpret_cast<FullFile *>(file);
    full->base = reinterpret_cast<sqlite3_file *>(full + 1);
    const int rc = gBase->xOpen(gBase, name, full->base, flags, outFlags);
    if (rc != SQLITE_OK || full->base->pMethods == nullptr) {
        full->header.pMethods = nullptr;
        return rc;
    }
    if (gMethods.xWrite == nullptr) {
        DelegateMethods(*full->base->pMethods);
    }
    full->header.pMethods = &gMethods;
    return SQLITE_OK;
}

// The VFS made the default, so that the store's connections use it.
void InstallFullDisk() {
    gBase = sqlite3_vfs_find(nullptr);
    gFullVfs = *gBase;
    gFullVfs.zName = "full-disk";
    gFullVfs.szOsFile = static_cast<int>(sizeof(FullFile)) + gBase->szOsFile;
    gFullVfs.xOpen = Open;
    gFullVfs.pAppData = nullptr;
    sqlite3_vfs_register(&gFullVfs, 1);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s DB IPV4 TRIGGER\n", argv[0]);
        return 2;
    }
    gTrigger = argv[3];
    InstallFullDisk();
    ServerOptions options;
    ManagerConfig config;
    if (::inet_pton(AF_INET, argv[2], options.listen) != 1 || !LoadPasswordKey(&config.key)) {
        std::fprintf(stderr, "%s: an IPv4 address and KORVANE_PASSWORD_KEY are needed\n", argv[0]);
        return 2;
    }
    config.hashIterations = 1000;
    config.loginFailures = 0;
    options.stopOnSignals = true;
    BlockServiceSignals();
    ::signal(SIGPIPE, SIG_IGN);
    std::string error;
    auto store = Store::Open(argv[1], &error);
    if (store == nullptr) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
        return 1;
    }
    Server server;
    if (server.Listen(options) != 0) {
        std::perror("listen");
        return 1;
    }
    return server.Run(*store, config);
}

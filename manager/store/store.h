// The manager's store: one SQLite file holding the administrator's password
// hash, the users with their password hashes and rights tables, and the
// servers. Every change is one transaction, committed before the call returns.
// The store is safe to use from several threads at once. A store file is held
// by one Store alone: from its opening to its end no other connection, of
// this process or another, can read or write the file (SQLite's exclusive
// locking mode); one that tries is answered "database is locked".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/descriptor.h"

struct sqlite3;

// A name as the store keys it: its UTF-16 units, big-endian, without the zero
// units that pad a name field (2 to 30 bytes). Names compare byte for byte.
using NameKey = std::vector<uint8_t>;

struct RightsRow {
    std::array<uint8_t, 8> target;
    uint8_t level;
};

struct ServerRow {
    NameKey name;
    std::array<uint8_t, 4> value1;  // carried byte for byte
    std::array<uint8_t, 4> value2;
};

enum class StoreResult {
    Ok,
    NoSuchEntry,  // the named user (or server) does not exist
    Exists,       // the name is taken
    Full,         // the limit given to the call is reached
    Failure,      // SQLite failed; nothing was changed
};

inline constexpr int STORE_SCHEMA_VERSION = 2;

class Store {
public:
    // Creates a new store file holding the administrator's password hash.
    // Fails when the file exists already.
    static std::unique_ptr<Store> Create(const std::string &path, const std::string &adminHash,
                                         std::string *error);
    // Opens an existing store of this schema version.
    static std::unique_ptr<Store> Open(const std::string &path, std::string *error);
    // False, with the reason, when changes to an opened store cannot be
    // written (the file or its folder is read-only to this process).
    bool CheckWritable(std::string *error);
    // PRAGMA integrity_check: true when SQLite finds the file sound, else
    // false with SQLite's own report (its first lines) in *report.
    bool CheckIntegrity(std::string *report);
    // The whole store file as of one moment, every committed change in it
    // (sqlite3_serialize): what a copy of the store holds. False with the
    // reason when it cannot be read.
    bool Image(std::string *bytes, std::string *error);
    // A store that lives in memory only (tests, fuzzing).
    static std::unique_ptr<Store> CreateInMemory(const std::string &adminHash, std::string *error);

    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    StoreResult AdminPasswordHash(std::string *hash);
    StoreResult SetAdminPasswordHash(const std::string &hash);

    StoreResult AddUser(const NameKey &name, const std::string &passwordHash, size_t maxUsers);
    StoreResult RenameUser(const NameKey &name, const NameKey &newName);
    StoreResult SetUserPassword(const NameKey &name, const std::string &passwordHash);
    StoreResult DeleteUser(const NameKey &name);
    StoreResult ListUsers(std::vector<NameKey> *names);
    // Test support: the stored hash of a user.
    StoreResult UserPasswordHash(const NameKey &name, std::string *hash);

    StoreResult ReplaceRights(const NameKey &name, const std::vector<RightsRow> &rows);
    StoreResult GetRights(const NameKey &name, std::vector<RightsRow> *rows);
    StoreResult ClearRights(const NameKey &name);

    StoreResult AddServer(const ServerRow &server, size_t maxServers);
    StoreResult RemoveServer(const NameKey &name);
    StoreResult ListServers(std::vector<ServerRow> *servers);

    // The addresses that logged in (as in sin_addr.s_addr), each with the
    // time of its last successful login in seconds since the epoch.
    StoreResult RecordTrustedPeer(uint32_t address, int64_t seconds);
    // Deletes the records of logins before since, and all but the newest
    // limit of the rest.
    StoreResult PruneTrustedPeers(int64_t since, size_t limit);
    // The records of logins at or after since, newest first, at most limit.
    StoreResult TrustedPeers(int64_t since, size_t limit, std::vector<std::pair<uint32_t, int64_t>> *peers);

private:
    explicit Store(sqlite3 *db);
    static sqlite3 *OpenDatabase(const std::string &path, int flags, std::string *error);
    static std::unique_ptr<Store> OpenConnection(const std::string &path, int flags, std::string *error);
    // Holds the store's files, to see later whether one was removed.
    bool HoldFiles(const std::string &path, std::string *error);
    // True while every file of the store (the main file and its write-ahead
    // log) is still the one opened: not
    // unlinked, and its path names the same device and inode. Else false,
    // with the file and the reason in *problem.
    bool StillTheOpenedFiles(std::string *problem);
    // Logs why an operation answers a store failure, in SQLite's own words.
    void LogFailure(const char *operation, sqlite3 *db);
    bool CreateSchema(const std::string &adminHash, std::string *error);
    bool CheckSchema(std::string *error);
    // Runs body inside BEGIN IMMEDIATE ... COMMIT; rolls back unless body
    // returns Ok, and unless the path still names the opened file.
    template <typename Body>
    StoreResult InTransaction(const char *operation, Body body);
    template <typename Body>
    StoreResult ForUser(const char *operation, const NameKey &name, Body body);
    // Runs body(db_) under mutex_.
    template <typename Body>
    StoreResult Reading(const char *operation, Body body);
    bool FindUser(sqlite3 *db, const NameKey &name, int64_t *id);

    // The one connection, for reads and changes: the exclusive lock on the
    // file is held by a connection, so a second one of this Store would be
    // locked out as any other.
    sqlite3 *db_;
    std::mutex mutex_;  // of db_
    std::string path_;  // empty: in memory
    // The store's files, opened and held to see whether one was removed or
    // replaced: SQLite keeps writing to a removed log, and a change
    // committed there would be lost at the next start.
    struct HeldFile {
        const char *suffix;  // "", "-wal"
        const char *what;    // for the log
        Descriptor file;
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    std::array<HeldFile, 2> held_{{{"", "store", {}}, {"-wal", "store's write-ahead log", {}}}};
};

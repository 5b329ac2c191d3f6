// The manager's store: one SQLite file holding the administrator's password
// hash, the users with their password hashes and rights tables, and the
// servers. Every change is committed, and in the main file on disk, before
// its call returns: one writer thread commits the changes that wait for it
// together, in one transaction, one sync of the write-ahead log and one
// checkpoint, each change in a savepoint of its own so that one refused or
// failed change leaves the others as they are. Reads never wait for that writer: they are answered
// from the store's committed contents, kept in memory beside the file and
// brought up to date after each commit, before its changes are answered.
// The store is safe to use from several threads at once. A store file is held
// by one Store alone: from its opening to its end no other connection, of
// this process or another, can read or write the file (SQLite's exclusive
// locking mode); one that tries is answered "database is locked".
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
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
    static std::unique_ptr<Store> Create(const std::string &path, const std::string &adminHash, std::string *error);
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

    // Test support: beforeCommit runs on the writer with the number of
    // changes of a group, once they are made and before their commit;
    // afterCommit once that commit is on disk, before any of its changes is
    // answered. Set before the first change.
    struct CommitHooks {
        std::function<void(size_t)> beforeCommit;
        std::function<void()> afterCommit;
    };
    void SetCommitHooks(CommitHooks hooks);
    // Test support: the changes handed to the writer and not yet taken by it.
    size_t ChangesWaiting();

private:
    // The store's committed contents, for the reads.
    struct View {
        struct User {
            NameKey name;
            std::string passwordHash;
            std::vector<RightsRow> rights;
        };
        std::string adminHash;
        std::vector<User> users;  // in the order they were added (the table's ids)
        std::vector<ServerRow> servers;
        std::vector<std::pair<uint32_t, int64_t>> trustedPeers;
        User *FindUser(const NameKey &name);
    };
    // A change waiting for the writer: body makes it on the writer's
    // connection inside the group's transaction; apply brings the view up
    // to date once the commit is on disk, when body answered Ok.
    struct Change {
        const char *operation;
        std::function<StoreResult()> body;
        std::function<void(View &)> apply;
        StoreResult result = StoreResult::Failure;
        bool answered = false;  // under queueMutex_
    };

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
    // Loads the view, empties the write-ahead log into the main file and
    // starts the writer: the last step of opening a store.
    bool Start(std::string *error);
    bool LoadView(std::string *error);
    // Hands a change to the writer and waits until it is answered: Ok once
    // its commit is on disk (and the view shows it), else what body
    // answered, or Failure when the commit failed.
    StoreResult Commit(const char *operation, std::function<StoreResult()> body, std::function<void(View &)> apply);
    // The writer thread: takes every change waiting, commits them
    // together, copies the commit into the main file, answers them.
    void WriteChanges();
    void CommitGroup(const std::vector<std::shared_ptr<Change>> &group);
    // Runs each change of the group in its savepoint; the number that
    // answered Ok, or false when SQLite gave up the whole transaction.
    bool MakeChanges(const std::vector<std::shared_ptr<Change>> &group, size_t *made);
    void FailMade(const std::vector<std::shared_ptr<Change>> &group, const char *why);
    // After a failed commit: the log cut back to the frames committed, so
    // that frames written by the failed commit cannot be taken for a
    // commit when the store is opened again.
    void DropUncommittedLog();
    // Copies the log into the main file and empties it; with mutex_ held.
    void Checkpoint();
    static int CountFrames(void *store, sqlite3 *db, const char *name, int frames);
    template <typename Body>
    StoreResult ForUser(const char *operation, const NameKey &name, Body body, std::function<void(View::User &)> apply);
    // Runs body(view) with the view held for reading.
    template <typename Body>
    StoreResult Reading(Body body);
    bool FindUser(sqlite3 *db, const NameKey &name, int64_t *id);

    // The one connection, for changes and whole-file reads (check, backup):
    // the exclusive lock on the file is held by a connection, so a second
    // one of this Store would be locked out as any other. That is why
    // reads are answered from the view rather than from a reader's own
    // connection (a shared cache would lock the tables being written).
    sqlite3 *db_;
    std::mutex mutex_;  // of db_

    std::shared_mutex viewMutex_;
    View view_;

    std::mutex queueMutex_;
    std::condition_variable changesWaiting_;
    std::condition_variable changesAnswered_;
    std::vector<std::shared_ptr<Change>> queue_;
    bool closing_ = false;
    std::thread writer_;
    CommitHooks hooks_;
    // Frames of the write-ahead log that hold commits (written by the
    // writer only); -1 while unknown, when the log is never cut back.
    int64_t committedFrames_ = -1;
    int64_t pageSize_ = 0;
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

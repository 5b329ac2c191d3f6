// The manager's store: one SQLite file holding the administrator's password
// hash, the users with their password hashes and rights tables, and the
// servers. Every change is one transaction, committed before the call returns.
// The store is safe to use from several threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

inline constexpr int STORE_SCHEMA_VERSION = 1;

class Store {
public:
    // Creates a new store file holding the administrator's password hash.
    // Fails when the file exists already.
    static std::unique_ptr<Store> Create(const std::string &path, const std::string &adminHash,
                                         std::string *error);
    // Opens an existing store of this schema version.
    static std::unique_ptr<Store> Open(const std::string &path, std::string *error);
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

private:
    explicit Store(sqlite3 *db);
    static std::unique_ptr<Store> OpenConnection(const std::string &path, int flags, std::string *error);
    bool CreateSchema(const std::string &adminHash, std::string *error);
    bool CheckSchema(std::string *error);
    // Runs body inside BEGIN IMMEDIATE ... COMMIT; rolls back unless body
    // returns Ok.
    template <typename Body>
    StoreResult InTransaction(Body body);
    template <typename Body>
    StoreResult ForUser(const NameKey &name, Body body);
    bool FindUser(const NameKey &name, int64_t *id);

    sqlite3 *db_;
    std::mutex mutex_;
};

// SQLite storage of the manager. Every statement is prepared with bound
// parameters; no value is ever spliced into SQL text.
#include "store/store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "support/hidden.h"

namespace {

// The time a statement waits for a lock that another connection holds before SQLite answers busy,
// 10 seconds. Opening a store that another process has open can take that long to fail.
constexpr int BUSY_TIMEOUT_MS = 10000;

// The write-ahead log's layout: a header, then each frame, a frame header
// and one page.
constexpr int64_t LOG_HEADER_SIZE = 32;
constexpr int64_t LOG_FRAME_HEADER_SIZE = 24;

// Version 2: the addresses that logged in, with the time of their last
// successful login (seconds since the epoch).
constexpr char TRUSTED_PEERS_TABLE[] =
    "CREATE TABLE trusted_peers (address INTEGER PRIMARY KEY, last_login INTEGER NOT NULL)";

// CreateSchema runs these in order inside one transaction. The CHECK keeps the administrator to a
// single row, and position keeps the order in which a user's rights were given. The cascade works
// only because OpenConnection turns foreign_keys on. A table added here does not reach a store
// that exists already: that takes a step in CheckSchema, as for the trusted addresses, whose
// statement both places share.
const char *const SCHEMA[] = {
    "CREATE TABLE admin (id INTEGER PRIMARY KEY CHECK (id = 1), password_hash TEXT NOT NULL)",
    "CREATE TABLE users (id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, "
    "password_hash TEXT NOT NULL)",
    "CREATE TABLE rights (user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE, "
    "position INTEGER NOT NULL, target BLOB NOT NULL, level INTEGER NOT NULL, "
    "PRIMARY KEY (user_id, position))",
    "CREATE TABLE servers (id INTEGER PRIMARY KEY, name BLOB NOT NULL UNIQUE, "
    "value1 BLOB NOT NULL, value2 BLOB NOT NULL)",
    TRUSTED_PEERS_TABLE,
};

// One prepared statement, finalized when it goes out of scope.
class Statement {
public:
    // A failed prepare leaves the statement null, and every Bind and Step then reports failure, so
    // a caller may chain the calls and test the results once at the end.
    Statement(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
            statement_ = nullptr;
        }
    }
    // Finalizing a null statement does nothing, so a failed prepare needs no case of its own.
    ~Statement() { sqlite3_finalize(statement_); }
    // A copy would finalize the same statement a second time.
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool ok() const { return statement_ != nullptr; }
    // Parameters count from 1. SQLITE_TRANSIENT makes SQLite take its own copy at once, so the
    // caller's bytes need not outlive the call.
    bool Bind(int index, const std::vector<uint8_t> &bytes) {
        return ok() && sqlite3_bind_blob(statement_, index, bytes.data(), static_cast<int>(bytes.size()),
                                         SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool Bind(int index, const uint8_t *bytes, size_t length) {
        return ok() &&
               sqlite3_bind_blob(statement_, index, bytes, static_cast<int>(length), SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool Bind(int index, const std::string &text) {
        return ok() && sqlite3_bind_text(statement_, index, text.data(), static_cast<int>(text.size()),
                                         SQLITE_TRANSIENT) == SQLITE_OK;
    }
    bool Bind(int index, int64_t value) { return ok() && sqlite3_bind_int64(statement_, index, value) == SQLITE_OK; }
    // SQLITE_ROW, SQLITE_DONE, or an error code.
    int Step() { return ok() ? sqlite3_step(statement_) : SQLITE_ERROR; }
    // Makes the statement ready for another run. SQLite refuses to bind to a statement that has
    // been stepped and not reset, and clearing the bindings keeps one row's values from reaching
    // the next.
    void Reset() {
        sqlite3_reset(statement_);
        sqlite3_clear_bindings(statement_);
    }
    // Columns count from 0, unlike the parameters of Bind, and hold a value only after a Step that
    // gave SQLITE_ROW.
    int64_t Integer(int column) { return sqlite3_column_int64(statement_, column); }
    // Returns a copy, because SQLite's pointer dies with the next step, reset or finalize. A NULL
    // column and a blob of length zero both give an empty vector.
    std::vector<uint8_t> Blob(int column) {
        const auto *bytes = static_cast<const uint8_t *>(sqlite3_column_blob(statement_, column));
        const int length = sqlite3_column_bytes(statement_, column);
        if (bytes == nullptr || length <= 0) return {};
        return std::vector<uint8_t>(bytes, bytes + length);
    }
    // The length is asked for after the text, since fetching the text may convert the value and
    // change its size. Taking the length from SQLite keeps zero bytes inside the text.
    std::string Text(int column) {
        const auto *text = sqlite3_column_text(statement_, column);
        const int length = sqlite3_column_bytes(statement_, column);
        if (text == nullptr || length <= 0) return {};
        return std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(length));
    }

private:
    sqlite3_stmt *statement_ = nullptr;
};

// The reason of a failure stays in the connection only until the next call on it, so callers fetch
// sqlite3_errmsg before they do anything else there.
bool Execute(sqlite3 *db, const char *sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// Write-ahead logging: a commit is one append to the log, synced, before
// the checkpoint copies it into the main file. The mode is persistent in
// the file; an in-memory store answers "memory" and stays so.
bool EnableWal(sqlite3 *db) {
    Statement mode(db, "PRAGMA journal_mode = WAL");
    return mode.Step() == SQLITE_ROW;
}

template <size_t N>
void CopyBlob(const std::vector<uint8_t> &blob, std::array<uint8_t, N> *out) {
    // A blob shorter than N is padded with zero bytes and a longer one is cut: 3 bytes read into
    // an array of 4 leave the last byte 0.
    out->fill(0);
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!blob.empty()) {
        std::memcpy(out->data(), blob.data(), blob.size() < N ? blob.size() : N);
    }
}

}  // namespace

// The store owns the connection from here on and closes it in its destructor.
Store::Store(sqlite3 *db) : db_(db) {}

Store::~Store() {
    // The thread exists only when Start ran to its end. A store given up before that has nothing
    // to join.
    if (writer_.joinable()) {
        {
            // The flag is set under the queue's lock: otherwise the writer could find it unset,
            // miss the notice and then sleep for good, and the join below would never return.
            std::lock_guard lock(queueMutex_);
            closing_ = true;
        }
        changesWaiting_.notify_one();
        writer_.join();  // after the changes still waiting
    }
    // Comes after the join, because the writer uses the connection until its last group is done.
    sqlite3_close_v2(db_);
}

sqlite3 *Store::OpenDatabase(const std::string &path, int flags, std::string *error) {
    sqlite3 *db = nullptr;
    // FULLMUTEX has SQLite lock the connection around each call, since the opening thread, the
    // writer and the threads that check or copy the store all use it. Transactions still need
    // mutex_, which keeps one thread's statements out of another's.
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // A failed open usually still yields a handle, which carries the message and has to be
        // closed. It is null only when there was no memory for it, and closing null does nothing.
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    // Extended codes say more in the log, but they no longer equal the plain constants: a
    // comparison has to mask the low byte first, as Open does.
    sqlite3_extended_result_codes(db, 1);
    return db;
}

std::unique_ptr<Store> Store::OpenConnection(const std::string &path, int flags, std::string *error) {
    sqlite3 *db = OpenDatabase(path, flags, error);
    if (db == nullptr) {
        return nullptr;
    }
    // From here on every return closes the connection through the store's destructor. The
    // constructor is private, so make_unique cannot be used.
    std::unique_ptr<Store> store(new Store(db));
    // locking_mode=EXCLUSIVE, first, before anything reads the file (as
    // synchronous does, for the schema): the first read takes a lock on the
    // file that this connection keeps until it closes, and no other
    // connection, of this process or another, reads or writes the store
    // meanwhile. So no reader elsewhere can hold a snapshot that keeps a
    // checkpoint from copying a commit into the main file, and the
    // write-ahead log's index lives in this process's memory (no -shm file).
    // synchronous=FULL: a committed change is on disk before the reply goes
    // out.
    if (!Execute(db, "PRAGMA locking_mode = EXCLUSIVE") || !Execute(db, "PRAGMA foreign_keys = ON") ||
        !Execute(db, "PRAGMA synchronous = FULL")) {
        *error = sqlite3_errmsg(db);
        // The message has been copied into *error by now. Returning destroys the store and the
        // connection that held the text.
        return nullptr;
    }
    return store;
}

// Opens the main file and its log once more and notes which files they are, for
// StillTheOpenedFiles to compare before each commit. It is also what sets path_: a store in memory
// never comes here, and the other methods take its empty path to mean that there are no files to
// look after.
bool Store::HoldFiles(const std::string &path, std::string *error) {
    path_ = path;
    // The connection has read the file in WAL mode: its log exists beside
    // it now.
    for (HeldFile &held : held_) {
        const std::string name = path + held.suffix;
        // The log is held writable, to cut it back after a failed commit.
        const int mode = std::strcmp(held.suffix, "-wal") == 0 ? O_RDWR : O_RDONLY;
        // The descriptors stay open in held_ on purpose. Closing any descriptor of a file drops
        // the POSIX locks that the whole process has on it, and with them those SQLite relies on.
        // O_NOFOLLOW refuses a path whose last part is a symbolic link.
        held.file.Reset(::open(name.c_str(), mode | O_CLOEXEC | O_NOFOLLOW));
        struct stat info {};
        if (!held.file.valid() || ::fstat(held.file.get(), &info) != 0) {
            *error = "cannot open " + name + ": " + std::strerror(errno);
            return false;
        }
        // Device and inode together identify a file, whatever its name becomes.
        held.device = static_cast<uint64_t>(info.st_dev);
        held.inode = static_cast<uint64_t>(info.st_ino);
    }
    return true;
}

std::unique_ptr<Store> Store::Create(const std::string &path, const std::string &adminHash, std::string *error) {
    if (::access(path.c_str(), F_OK) == 0) {
        *error = "the file exists already: " + path;
        return nullptr;
    }
    // The store holds password hashes: only its owner may read it.
    const mode_t previous = ::umask(077);
    // The umask belongs to the whole process: until it is put back below, files made by other
    // threads are limited to their owner too.
    auto store = OpenConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
    // The order matters. CreateSchema switches to WAL and writes, so that the log exists for
    // HoldFiles to open, and Start needs path_ to know that there is a file to checkpoint. The
    // first step that fails ends the chain and leaves its message in *error.
    bool created = store != nullptr && store->CreateSchema(adminHash, error) && store->HoldFiles(path, error) &&
                   store->Start(error);
    ::umask(previous);
    if (!created) {
        // Leave no half-made store behind.
        store.reset();
        // The reset above has closed the connection, so SQLite cannot bring any of these back. The
        // names cover both kinds of journal, and one that does not exist is simply passed over.
        for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
            ::unlink((path + suffix).c_str());
        }
        return nullptr;
    }
    return store;
}

std::unique_ptr<Store> Store::Open(const std::string &path, std::string *error) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, not a new empty store.
    auto store = OpenConnection(path, SQLITE_OPEN_READWRITE, error);
    if (store != nullptr && !store->CheckSchema(error)) {
        // The mask turns an extended code into its plain one: SQLITE_BUSY_RECOVERY is 261, and 261
        // & 0xFF is 5, SQLITE_BUSY. CheckSchema makes the first read of the file, so this is where
        // another process's lock shows.
        if ((sqlite3_errcode(store->db_) & 0xFF) == SQLITE_BUSY) {
            *error += " (another process has the store open, and a store is one process's alone)";
        }
        return nullptr;
    }
    // When the connection could not be opened, *error already holds the reason from
    // OpenConnection.
    if (store == nullptr || !store->HoldFiles(path, error) || !store->Start(error)) {
        return nullptr;
    }
    return store;
}

std::unique_ptr<Store> Store::CreateInMemory(const std::string &adminHash, std::string *error) {
    auto store = OpenConnection(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY, error);
    // HoldFiles is left out, so path_ stays empty and the file checks, the checkpoints and the
    // cutting of the log are all skipped.
    if (store == nullptr || !store->CreateSchema(adminHash, error) || !store->Start(error)) {
        return nullptr;
    }
    return store;
}

bool Store::CheckWritable(std::string *error) {
    // SQLite may open a file read-only although read and write were asked for, when the
    // permissions allow no more, so a successful open does not prove that writing works.
    if (sqlite3_db_readonly(db_, "main") == 1) {
        *error = "the store " + path_ + " is read-only to this process";
        return false;
    }
    if (path_.empty()) {
        return true;
    }
    // SQLite writes the log beside the store: the folder must take it.
    const size_t slash = path_.find_last_of('/');
    // The folder part of the path: "store.db" gives ".", "/store.db" gives "/", and
    // "/data/store.db" gives "/data".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    for (const std::string &needed : {path_, folder}) {
        if (::access(needed.c_str(), W_OK) != 0) {
            *error = "cannot write " + needed + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

// Tells whether both paths still lead to the files opened at the start. CommitGroup asks just
// before its COMMIT, because SQLite would go on writing through its open descriptors to files that
// were removed or replaced.
bool Store::StillTheOpenedFiles(std::string *problem) {
    if (path_.empty()) {
        return true;
    }
    for (const HeldFile &held : held_) {
        const std::string name = path_ + held.suffix;
        const std::string opened = name + " no longer names the " + held.what + " opened: ";
        struct stat info {};
        // A removed file lives on for those who have it open, and its link count of 0 is what
        // gives the removal away.
        if (::fstat(held.file.get(), &info) != 0 || info.st_nlink == 0) {
            *problem = opened + "the " + held.what + " file was removed";
            return false;
        }
        // The file still has a name somewhere, but not this one: it or its folder was moved.
        if (::stat(name.c_str(), &info) != 0) {
            *problem = opened + "its path no longer names a file (" + std::strerror(errno) + ")";
            return false;
        }
        // The held descriptor keeps the inode from being given to a new file, so equal numbers do
        // mean the same file.
        if (static_cast<uint64_t>(info.st_dev) != held.device || static_cast<uint64_t>(info.st_ino) != held.inode) {
            *problem = opened + "its path names another file now";
            return false;
        }
    }
    return true;
}

// Collects every finding in *report, parted by "; ", and returns true when there is none. It holds
// mutex_ throughout, so changes wait until the check is over.
bool Store::CheckIntegrity(std::string *report) {
    std::lock_guard lock(mutex_);
    // integrity_check, not quick_check: only the former compares each index
    // with its table, and sees a changed byte in an indexed column.
    Statement check(db_, "PRAGMA integrity_check(20)");
    report->clear();
    int rc;
    // A sound store gives the single row "ok"; otherwise each row is one problem, 20 at most.
    while ((rc = check.Step()) == SQLITE_ROW) {
        const std::string line = check.Text(0);
        if (line != "ok") {
            *report += (report->empty() ? "" : "; ") + line;
        }
    }
    if (rc != SQLITE_DONE) {
        *report += (report->empty() ? "" : "; ") + std::string(sqlite3_errmsg(db_));
    }
    // Rows SQLite finds sound but the manager could not have written: an
    // empty name, a level outside 0 to 2 (the first 20 of each).
    const char *const outOfDomain[] = {
        "SELECT 'user row ' || id || ' has an empty name' FROM users WHERE length(name) = 0 LIMIT 20",
        "SELECT 'server row ' || id || ' has an empty name' FROM servers WHERE length(name) = 0 LIMIT 20",
        "SELECT 'rights row of user row ' || user_id || ' at position ' || position || ' has level ' || "
        "quote(level) || ', outside 0 to 2' FROM rights WHERE typeof(level) <> 'integer' OR level NOT BETWEEN 0 "
        "AND 2 LIMIT 20",
    };
    for (const char *sql : outOfDomain) {
        Statement rows(db_, sql);
        while (rows.Step() == SQLITE_ROW) {
            *report += (report->empty() ? "" : "; ") + rows.Text(0);
        }
    }
    return report->empty();
}

bool Store::Image(std::string *bytes, std::string *error) {
    std::lock_guard lock(mutex_);
    // One read transaction: every page as of one moment, the log's included.
    if (!Execute(db_, "BEGIN")) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_int64 size = 0;
    // SQLite builds the whole database as one block of memory that the caller owns. It must go
    // back through sqlite3_free once it has been copied.
    unsigned char *image = sqlite3_serialize(db_, "main", &size, 0);
    if (image == nullptr) {
        *error = sqlite3_errmsg(db_);
    } else {
        bytes->assign(reinterpret_cast<const char *>(image), static_cast<size_t>(size));
        sqlite3_free(image);
    }
    // Runs after a failure too: a transaction left open here would make the writer's next BEGIN
    // IMMEDIATE fail.
    Execute(db_, "COMMIT");
    return image != nullptr;
}

// To be called straight after the failure, before another statement on the connection replaces the
// message and the code.
void Store::LogFailure(const char *operation, sqlite3 *db) {
    LogLine("store: %s failed: %s (SQLite code %d)", operation, sqlite3_errmsg(db), sqlite3_extended_errcode(db));
}

bool Store::CreateSchema(const std::string &adminHash, std::string *error) {
    std::lock_guard lock(mutex_);
    // Comes before BEGIN because SQLite cannot switch to WAL inside a transaction.
    if (!EnableWal(db_)) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    bool ok = Execute(db_, "BEGIN IMMEDIATE");
    for (const char *sql : SCHEMA) {
        // After the first failure the remaining statements are skipped, so the connection's
        // message is still that of the one that failed.
        ok = ok && Execute(db_, sql);
    }
    if (ok) {
        Statement insert(db_, "INSERT INTO admin (id, password_hash) VALUES (1, ?1)");
        ok = insert.Bind(1, adminHash) && insert.Step() == SQLITE_DONE;
    }
    // PRAGMA takes no bound parameters; the version is a constant of this file.
    static_assert(STORE_SCHEMA_VERSION == 2, "update the user_version statements of this file");
    // The version is set in the same transaction as the tables, so a file whose creation broke off
    // still has version 0, which CheckSchema refuses.
    ok = ok && Execute(db_, "PRAGMA user_version = 2") && Execute(db_, "COMMIT");
    if (!ok) {
        *error = sqlite3_errmsg(db_);
        // The message has been copied first. When BEGIN itself failed, there is nothing to roll
        // back and this has no effect.
        Execute(db_, "ROLLBACK");
    }
    return ok;
}

bool Store::CheckSchema(std::string *error) {
    std::lock_guard lock(mutex_);
    // This is the connection's first read of an existing file, and so the one that takes the
    // exclusive lock. It fails as busy while another process has the store.
    Statement version(db_, "PRAGMA user_version");
    if (version.Step() != SQLITE_ROW) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    const int64_t found = version.Integer(0);
    // Ends the read. A statement still standing on its row keeps a read open, and the journal mode
    // below could not be changed during it.
    version.Reset();
    // 0 is what SQLite reports for any database whose version was never set, an empty file
    // included.
    if (found == 0) {
        *error = "not a korvane-manager store (run korvane-manager init first)";
        return false;
    }
    // Table and version number are committed together, so an upgrade that is cut short leaves a
    // whole version 1 store, and the next Open tries again.
    if (found == 1 && !(Execute(db_, "BEGIN IMMEDIATE") && Execute(db_, TRUSTED_PEERS_TABLE) &&
                        Execute(db_, "PRAGMA user_version = 2") && Execute(db_, "COMMIT"))) {
        // A store of version 1 gains the table of trusted addresses.
        *error = std::string("cannot bring the store to schema version 2: ") + sqlite3_errmsg(db_);
        Execute(db_, "ROLLBACK");
        return false;
    }
    // found is not read again after the upgrade, so 1 has to pass here as well.
    if (found != 1 && found != STORE_SCHEMA_VERSION) {
        *error = "store schema version " + std::to_string(found) + " is not the supported version " +
                 std::to_string(STORE_SCHEMA_VERSION);
        return false;
    }
    // Left to the end because the mode is written into the file: one refused above for its version
    // keeps the mode it had.
    if (!EnableWal(db_)) {
        *error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// The last step of opening, in an order that counts: page size and frame counter first, then the
// view that answers reads, then a checkpoint that empties the log, and only then the thread that
// changes all of these.
bool Store::Start(std::string *error) {
    {
        std::lock_guard lock(mutex_);
        Statement page(db_, "PRAGMA page_size");
        if (page.Step() != SQLITE_ROW) {
            *error = sqlite3_errmsg(db_);
            return false;
        }
        pageSize_ = page.Integer(0);
        // The writer checkpoints after each group itself: no automatic
        // checkpoint inside a commit; and a count of the log's frames, to
        // cut it back to them after a failed commit.
        sqlite3_wal_hook(db_, CountFrames, this);
    }
    // LoadView locks mutex_ itself, and the mutex is not recursive, so the block above has to
    // release it first.
    if (!LoadView(error)) {
        return false;
    }
    if (!path_.empty()) {
        // Whatever an earlier run left in the log goes into the main file:
        // from here on the writer knows which frames of the log hold commits.
        std::lock_guard lock(mutex_);
        Checkpoint();
    }
    // Until this thread runs, a change handed to Commit would wait without an answer.
    writer_ = std::thread(&Store::WriteChanges, this);
    return true;
}

// SQLite calls this after each commit in WAL mode, on the committing thread, with the number of
// frames in the whole log, not just those of that commit. Any result but SQLITE_OK would be
// reported as an error of the statement that committed.
int Store::CountFrames(void *store, sqlite3 *, const char *, int frames) {
    static_cast<Store *>(store)->committedFrames_ = frames;
    return SQLITE_OK;
}

// Reads the whole store into memory within one transaction. From then on reads are answered from
// this copy, and CommitGroup keeps it level with the file by running each change's apply.
bool Store::LoadView(std::string *error) {
    std::lock_guard lock(mutex_);
    View view;
    bool ok = Execute(db_, "BEGIN");
    Statement admin(db_, "SELECT password_hash FROM admin WHERE id = 1");
    ok = ok && admin.Step() == SQLITE_ROW;
    if (ok) {
        view.adminHash = admin.Text(0);
    }
    Statement users(db_, "SELECT id, name, password_hash FROM users ORDER BY id");
    Statement rights(db_, "SELECT target, level FROM rights WHERE user_id = ?1 ORDER BY position");
    // Each loop below ends either at the last row or at an error. The test for SQLITE_DONE after
    // it tells the two apart, so a list cut short by an error is not taken as complete.
    int rc = SQLITE_ROW;
    while (ok && (rc = users.Step()) == SQLITE_ROW) {
        View::User user{users.Blob(1), users.Text(2), {}};
        ok = rights.Bind(1, users.Integer(0));
        int rowsRc = SQLITE_ROW;
        while (ok && (rowsRc = rights.Step()) == SQLITE_ROW) {
            RightsRow row{};
            CopyBlob(rights.Blob(0), &row.target);
            row.level = static_cast<uint8_t>(rights.Integer(1));
            user.rights.push_back(row);
        }
        ok = ok && rowsRc == SQLITE_DONE;
        // Needed before the next user's id can be bound.
        rights.Reset();
        view.users.push_back(std::move(user));
    }
    ok = ok && rc == SQLITE_DONE;
    Statement servers(db_, "SELECT name, value1, value2 FROM servers ORDER BY id");
    while (ok && (rc = servers.Step()) == SQLITE_ROW) {
        ServerRow row{};
        row.name = servers.Blob(0);
        CopyBlob(servers.Blob(1), &row.value1);
        CopyBlob(servers.Blob(2), &row.value2);
        view.servers.push_back(std::move(row));
    }
    ok = ok && rc == SQLITE_DONE;
    Statement peers(db_, "SELECT address, last_login FROM trusted_peers");
    while (ok && (rc = peers.Step()) == SQLITE_ROW) {
        view.trustedPeers.emplace_back(static_cast<uint32_t>(peers.Integer(0)), peers.Integer(1));
    }
    ok = ok && rc == SQLITE_DONE;
    if (!ok) {
        *error = std::string("cannot read the store: ") + sqlite3_errmsg(db_);
    }
    Execute(db_, "COMMIT");
    // viewMutex_ is taken while mutex_ is held, the same order as in CommitGroup. Taking them the
    // other way round elsewhere could deadlock.
    std::unique_lock viewLock(viewMutex_);
    view_ = std::move(view);
    return ok;
}

// The pointer goes into the users vector and holds only until a user is added or removed.
Store::View::User *Store::View::FindUser(const NameKey &name) {
    auto found = std::find_if(users.begin(), users.end(), [&](const User &user) { return user.name == name; });
    return found == users.end() ? nullptr : &*found;
}

// The lock makes new hooks take effect between two groups. The writer calls them with mutex_ held,
// so a hook must not call a method that takes mutex_, nor make a change, which would wait for the
// very thread that runs the hook.
void Store::SetCommitHooks(CommitHooks hooks) {
    std::lock_guard lock(mutex_);
    hooks_ = std::move(hooks);
}

// Changes the writer has already taken into a group are not counted, even though their callers
// still wait.
size_t Store::ChangesWaiting() {
    std::lock_guard lock(queueMutex_);
    return queue_.size();
}

// Every change passes through here. The caller queues it and sleeps; the writer runs body inside
// the transaction and, once that is committed, apply on the view. Because the caller does not
// return before both are over, the lambdas may hold references to its arguments. Neither may call
// Commit, since the writer would then wait for itself.
StoreResult Store::Commit(const char *operation, std::function<StoreResult()> body, std::function<void(View &)> apply) {
    auto change = std::make_shared<Change>(Change{operation, std::move(body), std::move(apply)});
    std::unique_lock lock(queueMutex_);
    queue_.push_back(change);
    changesWaiting_.notify_one();
    // One notice wakes the callers of a whole group, and each looks at its own change.
    changesAnswered_.wait(lock, [&] { return change->answered; });
    return change->result;
}

// The only thread that commits changes once the store is started. While it is busy with one group,
// new changes gather in the queue and become the next one: five that arrive during a commit share
// a single sync instead of needing five.
void Store::WriteChanges() {
    std::unique_lock lock(queueMutex_);
    for (;;) {
        if (queue_.empty()) {
            // Checked only when the queue is empty, so changes that wait when the store is closed
            // are still carried out and answered.
            if (closing_) {
                return;
            }
            changesWaiting_.wait(lock, [&] { return closing_ || !queue_.empty(); });
            continue;
        }
        std::vector<std::shared_ptr<Change>> group;
        group.swap(queue_);
        // Released for the length of the commit, so that callers can queue the next group
        // meanwhile.
        lock.unlock();
        CommitGroup(group);
        lock.lock();
        for (const auto &change : group) {
            // Set only after CommitGroup has updated the view as well, so a caller that reads
            // right after its change finds it there.
            change->answered = true;
        }
        changesAnswered_.notify_all();
    }
}

// Runs the changes of a group one after another, each in a savepoint of its own, so that a refused
// one is undone without harm to its neighbours. With the results Ok, Exists, Ok, *made is 2 and
// only the middle one is rolled back. A change sees what those before it in the group did.
bool Store::MakeChanges(const std::vector<std::shared_ptr<Change>> &group, size_t *made) {
    *made = 0;
    for (const auto &change : group) {
        if (!Execute(db_, "SAVEPOINT change")) {
            LogFailure(change->operation, db_);
            change->result = StoreResult::Failure;
        } else {
            change->result = change->body();
            if (change->result == StoreResult::Failure) {
                // Logged before the rollback below, which would replace SQLite's message.
                LogFailure(change->operation, db_);
            }
            if (change->result != StoreResult::Ok) {
                Execute(db_, "ROLLBACK TO change");
            }
            // ROLLBACK TO undoes the work but leaves the savepoint in place. Releasing it takes it
            // away in either case.
            Execute(db_, "RELEASE change");
        }
        // Not 0 means that no transaction is open any more. The changes after this one are then
        // not run: outside the transaction each would commit on its own.
        if (sqlite3_get_autocommit(db_) != 0) {
            // SQLite rolled the whole transaction back (an I/O error, no
            // memory): the changes made before this one are gone too.
            return false;
        }
        *made += change->result == StoreResult::Ok ? 1 : 0;
    }
    return true;
}

void Store::FailMade(const std::vector<std::shared_ptr<Change>> &group, const char *why) {
    for (const auto &change : group) {
        // Only changes that were to be answered Ok are turned into failures. A refusal such as
        // Exists or Full stands, and a Failure has been logged already.
        if (change->result == StoreResult::Ok) {
            LogLine("store: %s failed: %s; the change is not made", change->operation, why);
            change->result = StoreResult::Failure;
        }
    }
}

// Carries one group through a single transaction: make the changes, check the files, commit,
// checkpoint, then update the view. Each way out before the commit succeeds leaves no change of
// the group answered Ok and the view untouched.
void Store::CommitGroup(const std::vector<std::shared_ptr<Change>> &group) {
    std::lock_guard lock(mutex_);
    // IMMEDIATE takes the write lock at once, so a lock that cannot be had fails the group here,
    // before any change has run.
    if (!Execute(db_, "BEGIN IMMEDIATE")) {
        for (const auto &change : group) {
            LogFailure(change->operation, db_);
            change->result = StoreResult::Failure;
        }
        return;
    }
    size_t made = 0;
    if (!MakeChanges(group, &made)) {
        const std::string why = std::string(sqlite3_errmsg(db_)) + ", and the transaction of the changes with it";
        FailMade(group, why.c_str());
        DropUncommittedLog();
        return;
    }
    // Every change was refused, so there is nothing to write and no sync to pay for. The refusals
    // stand as the answers.
    if (made == 0) {
        Execute(db_, "ROLLBACK");
        return;
    }
    if (hooks_.beforeCommit) {
        // Given the size of the whole group, refused changes included.
        hooks_.beforeCommit(group.size());
    }
    std::string problem;
    if (!StillTheOpenedFiles(&problem)) {
        // A commit now would go to a file nobody can open again: refuse it.
        // The problem names the store's path, which the log shows escaped.
        std::string shown;
        AppendEscaped(shown, problem, EscapeForm::Message);
        FailMade(group, shown.c_str());
        Execute(db_, "ROLLBACK");
        // The commits answered before are in the log still: into the main
        // file opened with them, which keeps them wherever it went, and the
        // log emptied, so that no other store takes them from it.
        Checkpoint();
        return;
    }
    if (!Execute(db_, "COMMIT")) {
        // None of the group is answered Ok: the one sync that makes them
        // durable failed, or the log could not be written.
        const std::string why =
            std::string(sqlite3_errmsg(db_)) + " (SQLite code " + std::to_string(sqlite3_extended_errcode(db_)) + ")";
        FailMade(group, why.c_str());
        // A failed COMMIT may leave the transaction open or may have ended it already. 0 means
        // that it is still open.
        if (sqlite3_get_autocommit(db_) == 0) {
            Execute(db_, "ROLLBACK");
        }
        // Comes before the checkpoint: frames that the failed commit left in the log must be gone
        // before anything is copied into the main file, or changes answered as failed could turn
        // up there.
        DropUncommittedLog();
        Checkpoint();
        return;
    }
    if (hooks_.afterCommit) {
        hooks_.afterCommit();
    }
    if (!path_.empty()) {
        // The group is in the log and on disk. Copied into the main file
        // before it is answered, and the log emptied, it stays even when
        // the log is removed later; one checkpoint for the whole group.
        Checkpoint();
    }
    // Readers are shut out only for this short step, not for the disk work above, and they see
    // either none of the group or all of it.
    std::unique_lock viewLock(viewMutex_);
    // In the group's order, as in the transaction: a user added and then renamed within one group
    // has to be in the view before the rename looks for it.
    for (const auto &change : group) {
        if (change->result == StoreResult::Ok && change->apply) {
            change->apply(view_);
        }
    }
}

// Cuts off whatever lies in the log behind the last commit that succeeded. A count of -1 means
// that the end of the commits is not known, and then the log is left alone.
void Store::DropUncommittedLog() {
    if (path_.empty() || committedFrames_ < 0) {
        return;
    }
    // With pages of 4096 bytes and 3 committed frames this is 32 + 3 * (24 + 4096) = 12392 bytes.
    // With no frame the header goes too, and the log becomes empty.
    const int64_t size =
        committedFrames_ == 0 ? 0 : LOG_HEADER_SIZE + committedFrames_ * (LOG_FRAME_HEADER_SIZE + pageSize_);
    // The second entry of held_ has to be the log, the one file that HoldFiles opens for writing.
    const int log = held_[1].file.get();
    struct stat info {};
    // The size is compared first because ftruncate would also lengthen a shorter file, filling it
    // with zeros.
    if (::fstat(log, &info) == 0 && info.st_size > size && ::ftruncate(log, static_cast<off_t>(size)) != 0) {
        LogLine("store: cannot cut the write-ahead log back to its commits: %s", std::strerror(errno));
        // Stops further cuts until a commit or a successful checkpoint gives a count that can be
        // relied on again.
        committedFrames_ = -1;
    }
}

void Store::Checkpoint() {
    // No reader can hold the checkpoint back: the store is this
    // connection's alone (locking_mode=EXCLUSIVE). A checkpoint that fails
    // leaves the log as it was, and the commits in it.
    int frames = -1;
    // TRUNCATE copies all frames into the main file and then cuts the log to nothing, so the count
    // reported on success is 0. After a failure the old count is kept, as it still describes the
    // log. The caller holds mutex_.
    if (sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, &frames, nullptr) == SQLITE_OK) {
        committedFrames_ = frames;
    }
}

// Runs body(id) for the user of that name, and apply on the view's user once
// committed; a name no user has gives NoSuchEntry and changes nothing.
template <typename Body>
StoreResult Store::ForUser(const char *operation, const NameKey &name, Body body,
                           std::function<void(View::User &)> apply) {
    // The user is looked up inside the transaction, by the same thread that then changes it, so no
    // other change can remove or rename it in between. The view is searched by the name the call
    // was given, which is right for a rename too: apply alters the name only after the user was
    // found.
    return Commit(
        operation,
        [this, &name, body] {
            int64_t id = 0;
            if (!FindUser(db_, name, &id)) {
                return StoreResult::NoSuchEntry;
            }
            return body(id);
        },
        [&name, apply = std::move(apply)](View &view) {
            if (View::User *user = view.FindUser(name)) {
                apply(*user);
            }
        });
}

// Any number of readers share the lock, and none of them waits for the disk, only for the moment
// in which a group is put into the view. The body must not make a change: the writer would wait
// for this lock while the reader waits for the writer.
template <typename Body>
StoreResult Store::Reading(Body body) {
    std::shared_lock lock(viewMutex_);
    return body(static_cast<const View &>(view_));
}

// Compares the name byte for byte. The column is UNIQUE, so one row is all there can be, and *id
// is left alone when there is none.
bool Store::FindUser(sqlite3 *db, const NameKey &name, int64_t *id) {
    Statement find(db, "SELECT id FROM users WHERE name = ?1");
    if (!find.Bind(1, name) || find.Step() != SQLITE_ROW) {
        return false;
    }
    *id = find.Integer(0);
    return true;
}

StoreResult Store::AdminPasswordHash(std::string *hash) {
    return Reading([&](const View &view) {
        *hash = view.adminHash;
        return StoreResult::Ok;
    });
}

StoreResult Store::SetAdminPasswordHash(const std::string &hash) {
    return Commit(
        "setting the administrator's password",
        [&] {
            Statement update(db_, "UPDATE admin SET password_hash = ?1 WHERE id = 1");
            // An UPDATE that matches no row also ends with SQLITE_DONE. The count of changed rows
            // is what shows that the administrator's row was there.
            if (!update.Bind(1, hash) || update.Step() != SQLITE_DONE || sqlite3_changes(db_) != 1) {
                return StoreResult::Failure;
            }
            return StoreResult::Ok;
        },
        [&](View &view) { view.adminHash = hash; });
}

StoreResult Store::AddUser(const NameKey &name, const std::string &passwordHash, size_t maxUsers) {
    return Commit(
        "adding a user",
        [&] {
            int64_t id = 0;
            // Asked before the limit, so a name that is taken gives Exists even when the list is
            // full.
            if (FindUser(db_, name, &id)) {
                return StoreResult::Exists;
            }
            Statement count(db_, "SELECT count(*) FROM users");
            if (count.Step() != SQLITE_ROW) {
                return StoreResult::Failure;
            }
            // With a limit of 295, the user added to 294 is taken and the next is refused. Users
            // added earlier in the same group count, as they are in the same transaction.
            if (static_cast<size_t>(count.Integer(0)) >= maxUsers) {
                return StoreResult::Full;
            }
            // The id is left to SQLite, which normally gives one more than the largest. Reading by
            // id thus gives the order of adding, the same that push_back gives in the view.
            Statement insert(db_, "INSERT INTO users (name, password_hash) VALUES (?1, ?2)");
            if (!insert.Bind(1, name) || !insert.Bind(2, passwordHash) || insert.Step() != SQLITE_DONE) {
                return StoreResult::Failure;
            }
            return StoreResult::Ok;
        },
        [&](View &view) {
            view.users.push_back({name, passwordHash, {}});
        });
}

StoreResult Store::RenameUser(const NameKey &name, const NameKey &newName) {
    return ForUser(
        "renaming a user", name,
        [&](int64_t id) {
            // Without this case the search below would find the user itself and answer Exists.
            if (name == newName) {
                return StoreResult::Ok;
            }
            int64_t other = 0;
            if (FindUser(db_, newName, &other)) {
                return StoreResult::Exists;
            }
            // The id stays as it was, so the rights rows, which refer to it, go with the new name.
            Statement update(db_, "UPDATE users SET name = ?1 WHERE id = ?2");
            if (!update.Bind(1, newName) || !update.Bind(2, id) || update.Step() != SQLITE_DONE) {
                return StoreResult::Failure;
            }
            return StoreResult::Ok;
        },
        [&](View::User &user) { user.name = newName; });
}

StoreResult Store::SetUserPassword(const NameKey &name, const std::string &passwordHash) {
    return ForUser(
        "setting a user's password", name,
        [&](int64_t id) {
            Statement update(db_, "UPDATE users SET password_hash = ?1 WHERE id = ?2");
            if (!update.Bind(1, passwordHash) || !update.Bind(2, id) || update.Step() != SQLITE_DONE) {
                return StoreResult::Failure;
            }
            return StoreResult::Ok;
        },
        [&](View::User &user) { user.passwordHash = passwordHash; });
}

StoreResult Store::DeleteUser(const NameKey &name) {
    // Goes to Commit directly, not through ForUser, because the view has to lose the whole entry
    // and ForUser's apply can only alter a user.
    return Commit(
        "deleting a user",
        [&] {
            int64_t id = 0;
            if (!FindUser(db_, name, &id)) {
                return StoreResult::NoSuchEntry;
            }
            // The user's rights rows go with it through ON DELETE CASCADE. In the view they are
            // part of the user and need no step of their own either.
            Statement remove(db_, "DELETE FROM users WHERE id = ?1");
            if (!remove.Bind(1, id) || remove.Step() != SQLITE_DONE) {
                return StoreResult::Failure;
            }
            return StoreResult::Ok;
        },
        [&](View &view) { std::erase_if(view.users, [&](const View::User &user) { return user.name == name; }); });
}

StoreResult Store::ListUsers(std::vector<NameKey> *names) {
    return Reading([&](const View &view) {
        names->clear();
        names->reserve(view.users.size());
        for (const View::User &user : view.users) {
            names->push_back(user.name);
        }
        return StoreResult::Ok;
    });
}

StoreResult Store::UserPasswordHash(const NameKey &name, std::string *hash) {
    return Reading([&](const View &view) {
        for (const View::User &user : view.users) {
            if (user.name == name) {
                *hash = user.passwordHash;
                return StoreResult::Ok;
            }
        }
        return StoreResult::NoSuchEntry;
    });
}

StoreResult Store::ReplaceRights(const NameKey &name, const std::vector<RightsRow> &rows) {
    return ForUser(
        "replacing a user's rights", name,
        [&](int64_t id) {
            // The old table goes first, for the new rows use the same positions from 0 on. A
            // failure halfway rolls back to the savepoint and brings the old rows back. An empty
            // list simply leaves the user without rights.
            Statement clear(db_, "DELETE FROM rights WHERE user_id = ?1");
            if (!clear.Bind(1, id) || clear.Step() != SQLITE_DONE) {
                return StoreResult::Failure;
            }
            Statement insert(db_, "INSERT INTO rights (user_id, position, target, level) VALUES (?1, ?2, ?3, ?4)");
            if (!insert.ok()) {
                return StoreResult::Failure;
            }
            // Counts 0, 1, 2 and so on: it completes the primary key and is what LoadView sorts by
            // to restore the order given.
            int64_t position = 0;
            for (const RightsRow &row : rows) {
                if (!insert.Bind(1, id) || !insert.Bind(2, position) ||
                    !insert.Bind(3, row.target.data(), row.target.size()) || !insert.Bind(4, int64_t{row.level}) ||
                    insert.Step() != SQLITE_DONE) {
                    return StoreResult::Failure;
                }
                ++position;
                insert.Reset();
            }
            return StoreResult::Ok;
        },
        [&](View::User &user) { user.rights = rows; });
}

StoreResult Store::GetRights(const NameKey &name, std::vector<RightsRow> *rows) {
    return Reading([&](const View &view) {
        // Cleared first, so a name that no user has leaves the list empty as well.
        rows->clear();
        for (const View::User &user : view.users) {
            if (user.name == name) {
                *rows = user.rights;
                return StoreResult::Ok;
            }
        }
        return StoreResult::NoSuchEntry;
    });
}

StoreResult Store::ClearRights(const NameKey &name) {
    return ForUser(
        "clearing a user's rights", name,
        [&](int64_t id) {
            Statement clear(db_, "DELETE FROM rights WHERE user_id = ?1");
            // Deleting no rows is a success too, so clearing a user who has no rights gives Ok.
            if (!clear.Bind(1, id) || clear.Step() != SQLITE_DONE) {
                return StoreResult::Failure;
            }
            return StoreResult::Ok;
        },
        [](View::User &user) { user.rights.clear(); });
}

StoreResult Store::AddServer(const ServerRow &server, size_t maxServers) {
    return Commit(
        "adding a server",
        [&] {
            Statement find(db_, "SELECT id FROM servers WHERE name = ?1");
            if (!find.Bind(1, server.name)) {
                return StoreResult::Failure;
            }
            // As with users, a name that is taken is reported before a full list.
            if (find.Step() == SQLITE_ROW) {
                return StoreResult::Exists;
            }
            Statement count(db_, "SELECT count(*) FROM servers");
            if (count.Step() != SQLITE_ROW) {
                return StoreResult::Failure;
            }
            if (static_cast<size_t>(count.Integer(0)) >= maxServers) {
                return StoreResult::Full;
            }
            Statement insert(db_, "INSERT INTO servers (name, value1, value2) VALUES (?1, ?2, ?3)");
            if (!insert.Bind(1, server.name) || !insert.Bind(2, server.value1.data(), server.value1.size()) ||
                !insert.Bind(3, server.value2.data(), server.value2.size()) || insert.Step() != SQLITE_DONE) {
                return StoreResult::Failure;
            }
            return StoreResult::Ok;
        },
        [&](View &view) { view.servers.push_back(server); });
}

StoreResult Store::RemoveServer(const NameKey &name) {
    return Commit(
        "removing a server",
        [&] {
            Statement remove(db_, "DELETE FROM servers WHERE name = ?1");
            if (!remove.Bind(1, name) || remove.Step() != SQLITE_DONE) {
                return StoreResult::Failure;
            }
            // The name is UNIQUE, so the count is 1 or 0. It answers whether the server existed
            // without a search beforehand.
            return sqlite3_changes(db_) == 1 ? StoreResult::Ok : StoreResult::NoSuchEntry;
        },
        [&](View &view) { std::erase_if(view.servers, [&](const ServerRow &row) { return row.name == name; }); });
}

StoreResult Store::ListServers(std::vector<ServerRow> *servers) {
    return Reading([&](const View &view) {
        *servers = view.servers;
        return StoreResult::Ok;
    });
}

namespace {

// The trusted addresses' order: the newest login first, then by address.
bool NewerLogin(const std::pair<uint32_t, int64_t> &a, const std::pair<uint32_t, int64_t> &b) {
    // The logins (5, 100), (3, 100) and (9, 200) come out with address 9 first, then 3, then 5. It
    // has to agree with the ORDER BY in PruneTrustedPeers, or the view and the table would keep
    // different addresses.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
}

// Does to the view what INSERT OR REPLACE does to the table: one entry per address, with the time
// given last, even if it is the earlier one.
void PutTrustedPeer(std::vector<std::pair<uint32_t, int64_t>> *peers, uint32_t address, int64_t seconds) {
    auto found = std::find_if(peers->begin(), peers->end(), [&](const auto &peer) { return peer.first == address; });
    if (found == peers->end()) {
        peers->emplace_back(address, seconds);
    } else {
        found->second = seconds;
    }
}

}  // namespace

StoreResult Store::RecordTrustedPeer(uint32_t address, int64_t seconds) {
    return Commit(
        "recording a trusted address",
        [&] {
            Statement upsert(db_, "INSERT OR REPLACE INTO trusted_peers (address, last_login) VALUES (?1, ?2)");
            // Widened to 64 bits before binding, so addresses of 2^31 and above are stored as
            // positive numbers and come back unchanged through LoadView's cast.
            if (!upsert.Bind(1, int64_t{address}) || !upsert.Bind(2, seconds) || upsert.Step() != SQLITE_DONE) {
                return StoreResult::Failure;
            }
            return StoreResult::Ok;
        },
        [&](View &view) { PutTrustedPeer(&view.trustedPeers, address, seconds); });
}

StoreResult Store::PruneTrustedPeers(int64_t since, size_t limit) {
    return Commit(
        "pruning the trusted addresses",
        [&] {
            // First the old ones go, then whatever exceeds the limit. With since 100, limit 2 and
            // logins at 90, 100, 120 and 130, the first statement removes 90 and the second
            // removes 100. A login exactly at since is not expired.
            Statement expired(db_, "DELETE FROM trusted_peers WHERE last_login < ?1");
            Statement surplus(db_,
                              "DELETE FROM trusted_peers WHERE address NOT IN "
                              "(SELECT address FROM trusted_peers ORDER BY last_login DESC, address LIMIT ?1)");
            if (!expired.Bind(1, since) || expired.Step() != SQLITE_DONE ||
                !surplus.Bind(1, static_cast<int64_t>(limit)) || surplus.Step() != SQLITE_DONE) {
                return StoreResult::Failure;
            }
            return StoreResult::Ok;
        },
        [&](View &view) {
            // Repeats both deletions on the view in the same order, with the address deciding
            // between equal times, so that it ends with the same addresses as the table.
            auto &peers = view.trustedPeers;
            std::erase_if(peers, [&](const auto &peer) { return peer.second < since; });
            std::sort(peers.begin(), peers.end(), NewerLogin);
            if (peers.size() > limit) {
                peers.resize(limit);
            }
        });
}

// Applies the same two limits as PruneTrustedPeers, but only to the copy handed out: addresses
// left out here stay in the store until it is pruned.
StoreResult Store::TrustedPeers(int64_t since, size_t limit, std::vector<std::pair<uint32_t, int64_t>> *peers) {
    return Reading([&](const View &view) {
        peers->clear();
        for (const auto &peer : view.trustedPeers) {
            if (peer.second >= since) {
                peers->push_back(peer);
            }
        }
        // Sorted before the cut, since the view may hold the addresses in the order they were
        // recorded and the newest must be the ones that remain.
        std::sort(peers->begin(), peers->end(), NewerLogin);
        if (peers->size() > limit) {
            peers->resize(limit);
        }
        return StoreResult::Ok;
    });
}

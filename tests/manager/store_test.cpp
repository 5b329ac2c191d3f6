// The store on its own: the file it makes, the schema check on open, and the
// rules it keeps for names, limits and rights.
#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manager_harness.h"

namespace {

using namespace mgr;

// Runs one SQL text on a file of its own connection (test set-up only).
void RunSql(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    // SQLite creates the file if it does not exist, so callers need only pass a fresh path.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

TEST(StoreFile, CreateMakesAPrivateWalFileAndRefusesToOverwrite) {
    TempDir dir;
    const std::string path = dir.File("store.db");
    std::string error;
    // The returned store is a temporary that is destroyed at the end of this statement, so it is
    // already closed when the file is examined.
    ASSERT_NE(Store::Create(path, HashOf(kAdminPassword), &error), nullptr) << error;
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits from the mode, leaving read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    sqlite3 *db = nullptr;
    // WAL mode is recorded in the database file, so a new connection that sets nothing itself
    // still reports it.
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt *mode = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &mode, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)), "wal");
    // The statement must be finalized first, because sqlite3_close refuses to close a connection
    // that still has one.
    sqlite3_finalize(mode);
    sqlite3_close(db);

    EXPECT_EQ(Store::Create(path, HashOf(kAdminPassword), &error), nullptr);
    EXPECT_NE(error.find("exists"), std::string::npos) << error;
    // The refused second Create must have left the first store usable.
    EXPECT_NE(Store::Open(path, &error), nullptr) << error;
}

TEST(StoreFile, OpenRefusesFilesOfAnotherSchema) {
    TempDir dir;
    struct Case {
        const char *what;
        const char *sql;
        const char *message;
    };
    // A database that never set user_version has 0 there and gets the message about init. One set
    // to 3 must be refused with that number in the message.
    const Case cases[] = {
        {"an empty database", "CREATE TABLE other (x)", "init"},
        {"a newer schema", "CREATE TABLE other (x); PRAGMA user_version = 3", "schema version 3"},
    };
    for (const Case &c : cases) {
        // The description doubles as the file name, so descriptions must be unique for each case
        // to start with its own file.
        const std::string path = dir.File(c.what);
        RunSql(path, c.sql);
        std::string error;
        EXPECT_EQ(Store::Open(path, &error), nullptr) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    std::string error;
    // A missing file must be an error, not quietly created as a plain SQLite open would do.
    EXPECT_EQ(Store::Open(dir.File("missing.db"), &error), nullptr);
}

// The store's path is the operator's text: where the log names it, its hidden
// characters show escaped, so that a file name cannot drive the terminal or
// hide what the log says.
TEST(StoreFile, LogShowsTheHiddenCharactersOfItsPathEscaped) {
    TempDir dir;
    const std::string folder = dir.File("st\xE2\x80\xAEore\x1B[2J");
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    std::string error;
    std::unique_ptr<Store> store = Store::Create(folder + "/store.db", HashOf(kAdminPassword), &error);
    ASSERT_NE(store, nullptr) << error;
    std::filesystem::remove_all(folder);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store->AddUser(Key(u"ann"), "h", 10), StoreResult::Failure);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("st\\u202Eore\\u001B[2J/store.db no longer names the store opened"), std::string::npos) << log;
    EXPECT_EQ(log.find("\xE2\x80\xAE"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1B'), std::string::npos) << log;
}

// Each test starts with an empty store in memory. The limits are not part of the store's set-up
// but are passed with every add, so a test can choose small ones.
class StoreRules : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        store = Store::CreateInMemory(HashOf(kAdminPassword), &error);
        ASSERT_NE(store, nullptr) << error;
    }
    std::unique_ptr<Store> store;
};

TEST_F(StoreRules, NamesCompareByteForByte) {
    ASSERT_EQ(store->AddUser(Key(u"Alice"), "h", 10), StoreResult::Ok);
    EXPECT_EQ(store->AddUser(Key(u"alice"), "h", 10), StoreResult::Ok);  // letter case counts
    EXPECT_EQ(store->AddUser(Key(u"Alice"), "h", 10), StoreResult::Exists);
    // The quote and the SQL in this name must be stored as plain text; the later calls and the
    // final list show that the table is still there.
    EXPECT_EQ(store->AddUser(Key(u"x'); DROP TABLE users; --"), "h", 10), StoreResult::Ok);
    EXPECT_EQ(store->RenameUser(Key(u"Alice"), Key(u"alice")), StoreResult::Exists);
    // Renaming a user to its own name succeeds, although that name is taken; the line before shows
    // that another user's name is refused.
    EXPECT_EQ(store->RenameUser(Key(u"Alice"), Key(u"Alice")), StoreResult::Ok);
    // Three users exist by now, so a limit of 3 leaves no room for a fourth.
    EXPECT_EQ(store->AddUser(Key(u"bob"), "h", 3), StoreResult::Full);
    std::vector<NameKey> names;
    ASSERT_EQ(store->ListUsers(&names), StoreResult::Ok);
    EXPECT_EQ(names, (std::vector<NameKey>{Key(u"Alice"), Key(u"alice"), Key(u"x'); DROP TABLE users; --")}));
}

TEST_F(StoreRules, DeletingAUserDropsItsRights) {
    ASSERT_EQ(store->AddUser(Key(u"alice"), "h", 10), StoreResult::Ok);
    ASSERT_EQ(store->ReplaceRights(Key(u"alice"), {RightsRow{{1, 2, 3, 4, 5, 6, 7, 8}, 2}}), StoreResult::Ok);
    ASSERT_EQ(store->DeleteUser(Key(u"alice")), StoreResult::Ok);
    // The name is added again because rights left behind by the delete would reappear under it.
    ASSERT_EQ(store->AddUser(Key(u"alice"), "h", 10), StoreResult::Ok);
    std::vector<RightsRow> rows;
    ASSERT_EQ(store->GetRights(Key(u"alice"), &rows), StoreResult::Ok);
    EXPECT_TRUE(rows.empty());
    // Even an empty replacement needs an existing user; it does not pass as having nothing to do.
    EXPECT_EQ(store->ReplaceRights(Key(u"bob"), {}), StoreResult::NoSuchEntry);
    EXPECT_EQ(store->ClearRights(Key(u"bob")), StoreResult::NoSuchEntry);
}

TEST_F(StoreRules, ServersKeepTheirValuesAndLimit) {
    ASSERT_EQ(store->AddServer({Key(u"a"), {1, 2, 3, 4}, {0xFF, 0, 0, 0x80}}, 2), StoreResult::Ok);
    // One row of two is in use, so the refusal comes from the name and not from the limit. The
    // values read back below are the first ones, not these zeros.
    EXPECT_EQ(store->AddServer({Key(u"a"), {0, 0, 0, 0}, {0, 0, 0, 0}}, 2), StoreResult::Exists);
    ASSERT_EQ(store->AddServer({Key(u"b"), {0, 0, 0, 0}, {0, 0, 0, 0}}, 2), StoreResult::Ok);
    EXPECT_EQ(store->AddServer({Key(u"c"), {0, 0, 0, 0}, {0, 0, 0, 0}}, 2), StoreResult::Full);
    std::vector<ServerRow> rows;
    ASSERT_EQ(store->ListServers(&rows), StoreResult::Ok);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].value1, (std::array<uint8_t, 4>{1, 2, 3, 4}));
    EXPECT_EQ(rows[0].value2, (std::array<uint8_t, 4>{0xFF, 0, 0, 0x80}));
    EXPECT_EQ(store->RemoveServer(Key(u"a")), StoreResult::Ok);
    EXPECT_EQ(store->RemoveServer(Key(u"a")), StoreResult::NoSuchEntry);
}

TEST(PasswordHash, SaltedSlowAndChecked) {
    const std::vector<uint8_t> password = PasswordBytes(u"secret12");
    const std::string first = HashPassword(password.data(), password.size(), kTestIterations);
    const std::string second = HashPassword(password.data(), password.size(), kTestIterations);
    EXPECT_NE(first, second);  // a fresh salt each time
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    // The iteration count is part of the text, which is why VerifyPassword needs no count of its
    // own.
    EXPECT_EQ(first.rfind("pbkdf2-sha256$1000$", 0), 0u) << first;
    EXPECT_TRUE(VerifyPassword(first, password.data(), password.size()));
    const std::vector<uint8_t> other = PasswordBytes(u"secret13");
    EXPECT_FALSE(VerifyPassword(first, other.data(), other.size()));
    // In order: no text, an empty last field, another algorithm's name, and a genuine hash short
    // of its last two characters. The last would pass if only the remaining part were compared.
    const std::string damaged[] = {"", "pbkdf2-sha256$1000$00$", "md5$1000$00$00", first.substr(0, first.size() - 2)};
    for (const std::string &text : damaged) {
        EXPECT_FALSE(VerifyPassword(text, password.data(), password.size())) << text;
    }
}

}  // namespace

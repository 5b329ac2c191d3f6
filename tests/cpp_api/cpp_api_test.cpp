// The C++ API against a real korvane-manager: the session's life, every
// operation, the lists as values, errors with their sources and texts, and
// the conversions that the API makes before anything is sent.
#include <korvane/cpp/resolve.hpp>
#include <korvane/korvane.hpp>

#include "cli/harness.h"
#include "common/status.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <list>
#include <set>
#include <thread>
#include <unordered_set>

namespace {

// The throwing form of users() is used, so a failed fetch leaves as an exception and ends the
// calling test. The result is a snapshot in the order the list came: after a change the caller has
// to fetch again, as the account test does by assigning its list anew.
std::vector<std::string> user_names(korvane::Session &session) {
    std::vector<std::string> names;
    for (const korvane::User &user : session.users()) names.push_back(user.name_utf8);
    return names;
}

// Compares whole strings byte for byte, so "ivo" does not match "Ivo", and a name is found only in
// the same UTF-8 spelling it was added with.
bool has(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs `body`, which must throw a korvane::Error, and returns it.
template <typename Body>
korvane::Error error_of(Body body) {
    try {
        body();
    } catch (const korvane::Error &error) {
        // Returned by value as the base type: an ArgumentError is caught here too, but the copy
        // keeps just its Error part and loses the argument. A test that needs the argument calls
        // argument_of instead. An exception of another type is not caught and fails the test in
        // GoogleTest.
        return error;
    }
    ADD_FAILURE() << "no korvane::Error was thrown";
    return korvane::Error(-1, korvane::ErrorSource::api, "none");
}

// Runs `body`, which must throw a korvane::ArgumentError, and returns the
// argument it names (also checking its code).
template <typename Body>
std::string argument_of(Body body) {
    // A korvane::Error that is not an ArgumentError passes through this handler uncaught and fails
    // the test, so a caller also learns that the failure was of the argument kind. The code check
    // holds for ERR_INVALID_ARGUMENT alone; a refusal with ERR_EMPTY_RIGHTS_TARGET would fail it.
    try {
        body();
    } catch (const korvane::ArgumentError &error) {
        EXPECT_EQ(error.code(), ERR_INVALID_ARGUMENT) << error.what();
        return error.argument();
    }
    ADD_FAILURE() << "no korvane::ArgumentError was thrown";
    return "";
}

// One manager process serves the whole suite, so accounts outlive the test that adds them: each
// test deletes what it added to this manager. A test that starts a manager of its own points
// KORVANE_PASSWORD_KEY_FILE at that manager's key file and has to set it back to this one's, or
// the logins of later tests would use the wrong key.
class CppApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // ServersAndVersions compares these names, their order and their numbers, and other tests
        // expect two servers, so a change here has to be made there as well. The second name has
        // letters outside ASCII to exercise both encodings.
        manager_ = new harness::Manager({{"north", 7, 8}, {"Süd-Ω", 0xA1B2C3D4u, 0}});
        // The library in this process reads the same key setting as the manager.
        ::unsetenv("KORVANE_PASSWORD_KEY");
        ::setenv("KORVANE_PASSWORD_KEY_FILE", manager_->key_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete manager_;
        manager_ = nullptr;
    }
    // The Session is built directly in the caller's variable. A bare `login();` makes a temporary
    // that is destroyed at the end of the statement, so it logs in and out at once; some tests use
    // that to show that a login works again.
    static korvane::Session login() { return korvane::Session(manager_->address(), manager_->admin_password()); }

    // Static because GoogleTest makes a new fixture object for each test, while the manager has to
    // last from SetUpTestSuite to TearDownTestSuite.
    static harness::Manager *manager_;
};

harness::Manager *CppApiTest::manager_ = nullptr;

TEST_F(CppApiTest, AccountsAndRightsRoundTrip) {
    korvane::Session session = login();
    // ASSERT rather than EXPECT: nothing below means anything without a session, so the test stops
    // here.
    ASSERT_TRUE(session.active());

    // UTF-8 names: one outside the BMP (a surrogate pair), one of exactly 15 units.
    const std::string names[] = {"ivy", "J\xC3\xBCrgen", "\xF0\x9F\x98\x80smile", "fifteen-units-x"};
    // The limit of 15 counts UTF-16 units, not bytes: the emoji takes four bytes in UTF-8 but two
    // units, so "\xF0\x9F\x98\x80smile" is 7 units long.
    for (const std::string &name : names) session.add_user(name, "pass-word-1");
    // The UTF-16 overload, with an empty password. Empty means no password and is accepted,
    // although one to five units are refused as too short.
    session.add_user(u"no-password", u"");
    std::vector<std::string> listed = user_names(session);
    for (const std::string &name : names) EXPECT_TRUE(has(listed, name)) << name;
    EXPECT_TRUE(has(listed, "no-password"));
    // Each record carries its name in both encodings, and the two have to say the same for every
    // account listed.
    for (const korvane::User &user : session.users()) EXPECT_EQ(korvane::to_utf8(user.name), user.name_utf8);

    session.rename_user("ivy", "ivo");
    session.rename_user("ivo", "ivo");  // the same name: carried out without a request
    session.set_password("ivo", "ivo-new-pass");
    session.set_password("ivo", "");
    listed = user_names(session);
    EXPECT_TRUE(has(listed, "ivo"));
    EXPECT_FALSE(has(listed, "ivy"));

    // Uses each of the levels 0, 1 and 2, and the entries are deliberately not in the order of
    // operator<: the second target is smaller than the first. Since the vectors are compared
    // element by element, the check below also proves that the manager's table keeps the order
    // given. The second target differs from the refused all-zero one in its last byte alone.
    const std::vector<korvane::Right> table = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 1},
        {{0x00, 0, 0, 0, 0, 0, 0, 0x01}, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2},
    };
    session.set_rights("J\xC3\xBCrgen", table);
    EXPECT_EQ(session.rights("J\xC3\xBCrgen"), table);
    // Entry i has its index in the last two target bytes, high byte first: entry 258 (0x0102) ends
    // in 1, 2 and has level 258 % 3 = 0. The targets are therefore distinct, and a lost, repeated
    // or swapped entry shows in the comparison. The fixed bytes 1 to 6 keep entry 0 from being the
    // all-zero target.
    std::vector<korvane::Right> large(1024);
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i].target = {1, 2, 3, 4, 5, 6, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        large[i].level = static_cast<std::uint8_t>(i % 3);
    }
    session.set_rights("fifteen-units-x", large);
    EXPECT_EQ(session.rights("fifteen-units-x"), large);
    // Emptying a table has its own call because set_rights refuses a table without entries.
    session.clear_rights("J\xC3\xBCrgen");
    EXPECT_TRUE(session.rights("J\xC3\xBCrgen").empty());

    // names[0] is absent because "ivy" was renamed to "ivo"; deleting it would throw. The other
    // accounts go as well, since the manager is shared with the tests that follow.
    for (const std::string &name : {std::string("ivo"), names[1], names[2], names[3], std::string("no-password")})
        session.delete_user(name);
    listed = user_names(session);
    for (const std::string &name : names) EXPECT_FALSE(has(listed, name)) << name;
}

TEST_F(CppApiTest, ServersAndVersions) {
    korvane::Session session = login();
    const std::vector<korvane::Server> servers = session.servers();
    // Stops the test on a wrong count, because the lines below index both elements.
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].name, u"north");
    EXPECT_EQ(servers[0].value1, 7u);
    EXPECT_EQ(servers[0].value2, 8u);
    EXPECT_EQ(servers[1].name_utf8, "Süd-Ω");
    EXPECT_EQ(servers[1].name, u"Süd-Ω");
    EXPECT_EQ(servers[1].value1, 0xA1B2C3D4u);
    // This is the version the manager reports, while api_version is the library's own and needs no
    // session. The manager's can be set when it is started, as
    // TooOldManagerIsRefusedAndTheNextLoginWorks does.
    EXPECT_EQ(session.manager_version(), "6.1.0.0");
    EXPECT_EQ(korvane::api_version(), "1.0.0.5");
}

TEST_F(CppApiTest, OneLiveSessionPerProcess) {
    {
        korvane::Session first = login();
        // The second constructor throws, so `again` never comes to exist and no destructor runs
        // that could log out the session that `first` holds.
        const korvane::Error second = error_of([] { korvane::Session again = login(); });
        EXPECT_EQ(second.code(), korvane::API_ERR_SESSION_IN_USE);
        EXPECT_EQ(second.source(), korvane::ErrorSource::api);
        EXPECT_NE(std::string(second.what()).find("already open"), std::string::npos) << second.what();
        EXPECT_NO_THROW((void)first.users());  // the refusal left the live session alone

        // Moving hands over the live session without a logout. The uses of `first` after the move
        // are intended: a moved-from Session has to say that it is inactive and refuse its calls
        // with ERR_NO_SESSION, found by the C++ layer itself (source api).
        korvane::Session moved = std::move(first);
        EXPECT_FALSE(first.active());
        EXPECT_TRUE(moved.active());
        EXPECT_NO_THROW((void)moved.servers());
        const korvane::Error closed = error_of([&] { (void)first.users(); });
        EXPECT_EQ(closed.code(), ERR_NO_SESSION);
        EXPECT_EQ(closed.source(), korvane::ErrorSource::api);

        moved.logout();
        EXPECT_FALSE(moved.active());
        EXPECT_EQ(error_of([&] { (void)moved.users(); }).code(), ERR_NO_SESSION);
        // After an explicit logout the library has no session either.
        EXPECT_EQ(GetMatrixUserList(), -1);
        // Asks the C ABI directly, beneath the Session objects, so that the check does not rest on
        // what the C++ layer remembers about itself.
        EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    }
    { korvane::Session third = login(); }  // destroyed: logs out
    EXPECT_EQ(GetMatrixServerList(), -1);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    // `third` was closed by its destructor alone, and the refused list fetch above must not stand
    // in the way of a new login either.
    korvane::Session fourth = login();
    EXPECT_NO_THROW((void)fourth.users());
}

// One table of failures, each run three times: through the throwing form,
// which must throw the expected exception with its code, source, name and
// message; through the std::error_code form, which must set the same code in
// the one category of that code and throw nothing; and through the
// ErrorDetail form, which must keep what the exception says as well.
TEST_F(CppApiTest, FailuresCarryCodeSourceNameAndMessageInEveryForm) {
    using korvane::ErrorSource;
    // Says which of the two handlers in the loop below has to catch the case; the checks differ
    // between them.
    enum class Kind { error, argument };
    // The forms a case calls: code(nullptr) is the throwing one.
    struct Body {
        // Two std::function members, because one cannot take both pointer types. The call
        // operators choose between them by the type of the pointer, so a plain nullptr would be
        // ambiguous there; that is why the throwing form is reached as body.code(nullptr).
        std::function<void(std::error_code *ec)> code;
        std::function<void(korvane::ErrorDetail *detail)> detail;
        void operator()(std::error_code *ec) const { code(ec); }
        void operator()(korvane::ErrorDetail *ec) const { detail(ec); }
    };
    struct Case {
        const char *what;
        Body body;
        Kind kind;
        std::int32_t code;
        ErrorSource source;
        const char *name;
        // For an ArgumentError this has to be the whole of what() before the ending; for any other
        // Error it is merely searched for in what().
        std::string message_has;  // the context part of what(), before " (NAME, code N)"
        const char *argument;     // ArgumentError only
    };
    const std::string address = manager_->address();
    const std::string password = manager_->admin_password();
    // An address at which nothing listens, for the case that has to end in ERR_NO_REPLY.
    const std::string nobody = harness::unused_address();
    // Logs in (throwing form), then runs the case's call in the form asked.
    auto in_session = [&](auto call) -> Body {
        // Captures by value, because the lambda is stored in the table and runs long after this
        // call of in_session has returned; a reference to `call` would dangle by then.
        auto run = [address, password, call](auto *ec) {
            // A new Session for each run, closed when the run ends, so the cases do not affect one
            // another and the next one can log in. It is the throwing constructor even in the two
            // reporting forms: if this login failed, EXPECT_NO_THROW in the loop would show it.
            korvane::Session session(address, password);
            call(session, ec);
        };
        // The one generic lambda fills both members and is instantiated once for each pointer
        // type. Passed through `code`, a nullptr still arrives as a std::error_code pointer, so
        // the `ec ?` choices in the cases compile.
        return Body{run, run};
    };
    auto login_to = [](std::string manager, std::string secret) -> Body {
        auto run = [manager, secret](auto *ec) {
            if (ec == nullptr) {
                korvane::Session session(manager, secret);
            } else {
                korvane::Session session(manager, secret, *ec);
                // The constructor that reports always leaves an object behind, so it has to be
                // inactive exactly when a failure was reported.
                EXPECT_EQ(session.active(), !*ec);
            }
        };
        return Body{run, run};
    };
    // A host name resolved first (korvane/cpp/resolve.hpp), then the login.
    auto resolve_and_login = [](std::string host, std::string secret) -> Body {
        auto run = [host, secret](auto *ec) {
            if (ec == nullptr) {
                korvane::Session session(korvane::resolve_ipv4(host), secret);
            } else {
                const std::array<std::uint8_t, 4> found = korvane::resolve_ipv4(host, *ec);
                // Logs in only when the name was resolved: there is no address to use otherwise,
                // and the login would overwrite the resolver's error that the case is about.
                if (!*ec) korvane::Session session(found, secret, *ec);
            }
        };
        return Body{run, run};
    };
    const korvane::Right zero{};
    const korvane::Right level3{{1, 0, 0, 0, 0, 0, 0, 0}, 3};
    // One entry more than allowed, 3996 against 3995. Target and level of each entry are valid, so
    // that the count is the one thing wrong.
    const std::vector<korvane::Right> too_many(korvane::MAX_RIGHTS_ASSIGN + 1, korvane::Right{{1}, 1});
    // A DNS label has at most 63 characters, so 64 make a name that cannot be resolved whatever
    // network the test runs on.
    const std::string long_label(64, 'x');
    // The order matters in one place: the end of this test picks cases[0] as a plain Error and
    // cases[8], the short administrator password, as an ArgumentError. A case inserted before
    // those shifts them, and the indices have to follow.
    const std::vector<Case> cases = {
        {"unknown user",
         in_session([](korvane::Session &s, auto *ec) { ec ? s.delete_user("nobody", *ec) : s.delete_user("nobody"); }),
         Kind::error, MANAGER_STATUS_NO_SUCH_USER, ErrorSource::manager, "MANAGER_STATUS_NO_SUCH_USER",
         "deleting the user 'nobody': no such user", nullptr},
        {"rights of unknown user", in_session([](korvane::Session &s, auto *ec) {
             // Both forms return a table on success; the casts drop it, since the failure is all
             // that counts here.
             ec ? (void)s.rights("nobody", *ec) : (void)s.rights("nobody");
         }),
         Kind::error, MANAGER_STATUS_NO_SUCH_USER, ErrorSource::manager, "MANAGER_STATUS_NO_SUCH_USER",
         "reading the rights of 'nobody': no such user", nullptr},
        {"name in use", in_session([](korvane::Session &s, auto *ec) {
             // Has to succeed on each of the three runs, which it can do only if the run before
             // deleted the account again. That is the task of Cleanup, whose destructor runs while
             // the session is still open, also when the second add_user throws.
             s.add_user("twice", "twice-pw");
             struct Cleanup {
                 korvane::Session &s;
                 ~Cleanup() {
                     // The destructor may run while an exception is on its way out, and a second
                     // exception would end the process, so the deletion uses the form that does
                     // not throw and its result is dropped.
                     std::error_code done;
                     s.delete_user("twice", done);
                 }
             } cleanup{s};
             ec ? s.add_user("twice", "twice-pw", *ec) : s.add_user("twice", "twice-pw");
         }),
         Kind::error, MANAGER_STATUS_USER_EXISTS, ErrorSource::manager, "MANAGER_STATUS_USER_EXISTS",
         "adding the user 'twice': user exists", nullptr},
        {"wrong admin password", login_to(address, "wrong-password"), Kind::error, MANAGER_STATUS_LOGIN_REFUSED,
         ErrorSource::manager, "MANAGER_STATUS_LOGIN_REFUSED", "logging in to " + address + ": login refused", nullptr},
        {"nothing listens", login_to(nobody, "some-password"), Kind::error, ERR_NO_REPLY, ErrorSource::library,
         "ERR_NO_REPLY", "logging in to " + nobody + ": no reply from the manager", nullptr},
        {"a name that does not resolve", resolve_and_login(long_label + ".invalid", "some-password"), Kind::error,
         korvane::API_ERR_ADDRESS_NOT_FOUND, ErrorSource::api, "API_ERR_ADDRESS_NOT_FOUND",
         "could not be resolved to an IPv4 address", nullptr},
        {"a host name given to a Session", login_to("localhost", "some-password"), Kind::argument, ERR_INVALID_ARGUMENT,
         ErrorSource::api, "ERR_INVALID_ARGUMENT",
         "'localhost' is a host name; a Session takes a dotted IPv4 address, or the address that "
         "korvane::resolve_ipv4 (korvane/cpp/resolve.hpp) finds for a name",
         "the manager address"},
        {"bad address", login_to("127.78.0", "some-password"), Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api,
         "ERR_INVALID_ARGUMENT", "'127.78.0' is no IPv4 address", "the manager address"},
        {"short admin password", login_to(address, "12345"), Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api,
         "ERR_INVALID_ARGUMENT", "the administrator password has 5 UTF-16 units; it must have 6 to 15",
         "the administrator password"},
        {"16-unit name", in_session([](korvane::Session &s, auto *ec) {
             // Sixteen letters, one more than the limit.
             ec ? s.delete_user("abcdefghijklmnop", *ec) : s.delete_user("abcdefghijklmnop");
         }),
         Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api, "ERR_INVALID_ARGUMENT",
         "the user name has 16 UTF-16 units; at most 15 are allowed", "the user name"},
        {"a name of a million characters", in_session([](korvane::Session &s, auto *ec) {
             // The message states the full count and does not repeat the name, so a huge argument
             // does not make a huge message.
             const std::string name(1000000, 'n');
             ec ? s.rename_user("x", name, *ec) : s.rename_user("x", name);
         }),
         Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api, "ERR_INVALID_ARGUMENT",
         "the new name has 1000000 UTF-16 units; at most 15 are allowed", "the new name"},
        {"empty new name",
         in_session([](korvane::Session &s, auto *ec) { ec ? s.rename_user("x", "", *ec) : s.rename_user("x", ""); }),
         Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api, "ERR_INVALID_ARGUMENT", "the new name is empty",
         "the new name"},
        {"NUL in name", in_session([](korvane::Session &s, auto *ec) {
             // The length 3 has to be given: built from the pointer alone, the string would end at
             // the NUL and be the valid name "a".
             const std::u16string name(u"a\0b", 3);
             ec ? s.delete_user(name, *ec) : s.delete_user(name);
         }),
         Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api, "ERR_INVALID_ARGUMENT",
         "the user name contains a NUL character", "the user name"},
        {"short password", in_session([](korvane::Session &s, auto *ec) {
             // Five units, one below the minimum; an empty password would have been taken as none.
             ec ? s.add_user("kim", "12345", *ec) : s.add_user("kim", "12345");
         }),
         Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api, "ERR_INVALID_ARGUMENT",
         "the password has 5 UTF-16 units; it must have 6 to 15 (or none)", "the password"},
        {"invalid UTF-8", in_session([](korvane::Session &s, auto *ec) {
             // The byte 0xFF occurs nowhere in valid UTF-8. It stands at offset 1, after the 'a',
             // which is the position the message names. The password is valid, so the fault can
             // only be the name's.
             ec ? s.set_password("a\xFF", "pass-word", *ec) : s.set_password("a\xFF", "pass-word");
         }),
         Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api, "ERR_INVALID_ARGUMENT",
         "the user name is not valid UTF-8: invalid UTF-8 at byte 1", "the user name"},
        {"empty rights",
         in_session([](korvane::Session &s, auto *ec) { ec ? s.set_rights("x", {}, *ec) : s.set_rights("x", {}); }),
         Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api, "ERR_INVALID_ARGUMENT",
         "a rights table needs at least one entry; clear_rights empties it", "rights"},
        {"too many rights", in_session([&](korvane::Session &s, auto *ec) {
             // The table is captured by reference here and in the next cases. That holds because
             // too_many, zero and level3 are declared before `cases` and so outlive it.
             ec ? s.set_rights("x", too_many, *ec) : s.set_rights("x", too_many);
         }),
         Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api, "ERR_INVALID_ARGUMENT",
         "a rights table holds at most 3995 entries, not 3996", "rights"},
        {"all-zero target", in_session([&](korvane::Session &s, auto *ec) {
             // The level 0 is valid, which leaves the target as the one fault.
             const std::span<const korvane::Right> one(&zero, 1);
             ec ? s.set_rights("x", one, *ec) : s.set_rights("x", one);
         }),
         Kind::argument, ERR_EMPTY_RIGHTS_TARGET, ErrorSource::api, "ERR_EMPTY_RIGHTS_TARGET",
         "rights[0] names the all-zero target, which is no target", "rights[0].target"},
        {"level 3", in_session([&](korvane::Session &s, auto *ec) {
             // The faulty entry comes second, after a valid one, to show that the index in
             // "rights[1]" is the entry's position and not a fixed text.
             const korvane::Right table[] = {korvane::Right{{2}, 1}, level3};
             ec ? s.set_rights("x", table, *ec) : s.set_rights("x", table);
         }),
         Kind::argument, ERR_INVALID_ARGUMENT, ErrorSource::api, "ERR_INVALID_ARGUMENT",
         "rights[1] has the level 3; a level is 0 to 2", "rights[1].level"},
        {"closed session", in_session([](korvane::Session &s, auto *ec) {
             // Closes the session first, so the call meets a Session object that exists but is
             // logged out. The message still has to say what was attempted.
             s.logout();
             ec ? s.clear_rights("bob", *ec) : s.clear_rights("bob");
         }),
         Kind::error, ERR_NO_SESSION, ErrorSource::api, "ERR_NO_SESSION",
         "clearing the rights of 'bob': no administrator session is open", nullptr},
        {"second session", in_session([&](korvane::Session &, auto *ec) { login_to(address, password)(ec); }),
         Kind::error, korvane::API_ERR_SESSION_IN_USE, ErrorSource::api, "API_ERR_SESSION_IN_USE",
         "logging in to " + address + ": an administrator session is already open", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // For example " (ERR_INVALID_ARGUMENT, code 162)".
        const std::string ending = std::string(" (") + c.name + ", code " + std::to_string(c.code) + ")";
        // Thrown.
        bool thrown = false;
        std::string thrown_what, thrown_context;
        // ArgumentError has to be caught first: it derives from Error, and the handler for Error
        // would take both.
        try {
            c.body.code(nullptr);
        } catch (const korvane::ArgumentError &error) {
            thrown = true;
            EXPECT_EQ(c.kind, Kind::argument) << error.what();
            EXPECT_EQ(error.code(), c.code) << error.what();
            EXPECT_EQ(error.source(), ErrorSource::api);
            EXPECT_EQ(error.name(), c.name);
            EXPECT_EQ(error.argument(), c.argument);
            // Compared whole, because an ArgumentError's context already says what is wrong; the
            // general text of the code is not added as it is for other errors.
            EXPECT_EQ(std::string(error.what()), std::string(c.message_has) + ending);
            EXPECT_FALSE(error.hint().empty());
            thrown_what = error.what();
            thrown_context = error.context();
        } catch (const korvane::Error &error) {
            thrown = true;
            EXPECT_EQ(c.kind, Kind::error) << error.what();
            EXPECT_EQ(error.code(), c.code) << error.what();
            EXPECT_EQ(error.source(), c.source) << error.what();
            EXPECT_EQ(error.name(), c.name);
            EXPECT_EQ(error.refused_by_manager(), c.source == ErrorSource::manager);
            const std::string what = error.what();
            EXPECT_NE(what.find(c.message_has), std::string::npos) << what;
            // For the unknown user the parts are the context "deleting the user 'nobody'", a
            // colon, the text of the status, and the ending with name and number.
            EXPECT_TRUE(what.ends_with(ending)) << what;
            // The code's text appears once, after the context.
            EXPECT_EQ(what, error.context() + ": " + error.text() + ending);
            // Kept for the ErrorDetail run below, which has to give the same words as the
            // exception did.
            thrown_what = error.what();
            thrown_context = error.context();
        }
        EXPECT_TRUE(thrown) << "nothing was thrown";
        // Reported through std::error_code, with a stale value to overwrite.
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_NO_THROW(c.body(&ec));
        EXPECT_EQ(ec.value(), c.code) << ec.message();
        // One category for one code: a library code is the library's also
        // where this layer found it, only the API_ERR_* codes are the API's.
        const std::error_category &category = c.source == ErrorSource::manager ? korvane::manager_category()
                                              : c.code > 255                   ? korvane::api_category()
                                                                               : korvane::library_category();
        // Categories are compared by address, as std::error_category itself does. The manager's
        // source is asked first, because its status bytes can have the same numbers as library
        // codes. After that the number decides: 162, found by the C++ layer, is still in the
        // library's category, while codes above 255 are the API's own.
        EXPECT_EQ(&ec.category(), &category) << ec.category().name();
        if (c.source != ErrorSource::manager) {
            EXPECT_EQ(ec, korvane::make_error_code(c.code, ErrorSource::library));
            EXPECT_EQ(ec, korvane::make_error_code(c.code, ErrorSource::api));
        }
        // A std::error_code holds a number and a category, so its message is the general text of
        // the code; which user or address was concerned is lost in this form.
        EXPECT_EQ(ec.message(), c.source == ErrorSource::manager ? korvane::manager_status_text(c.code)
                                                                 : korvane::error_text(c.code));
        // The same with everything that the exception said.
        korvane::ErrorDetail detail;
        // Filled from a real Error so that its code, source, context and text are all stale. A
        // form that replaced just the code would be caught by the checks below.
        detail.assign(korvane::Error(ERR_NO_REPLY, ErrorSource::library, "a stale failure"));
        EXPECT_NO_THROW(c.body(&detail));
        // Viewed as a plain std::error_code, so that number and category are compared with the
        // result of the other form.
        EXPECT_EQ(static_cast<const std::error_code &>(detail), ec);
        EXPECT_EQ(detail.source(), c.source);
        EXPECT_EQ(detail.what(), thrown_what);
        EXPECT_EQ(detail.argument(), c.argument != nullptr ? c.argument : "");
        EXPECT_EQ(detail.context(), thrown_context);
    }

    // A missing key is a library failure, and nothing is left logged in.
    const std::string key_file = manager_->key_file();
    ::unsetenv("KORVANE_PASSWORD_KEY_FILE");
    // KORVANE_PASSWORD_KEY was already removed when the suite was set up, so with the file setting
    // gone as well the library has no key from either.
    const korvane::Error no_key = error_of([&] { login(); });
    std::error_code no_key_code;
    korvane::Session unkeyed(address, password, no_key_code);
    ::setenv("KORVANE_PASSWORD_KEY_FILE", key_file.c_str(), 1);
    EXPECT_EQ(no_key.code(), ERR_NO_PASSWORD_KEY);
    EXPECT_EQ(no_key.source(), korvane::ErrorSource::library);
    EXPECT_TRUE(no_key.configuration_error());
    EXPECT_FALSE(no_key.outcome_unknown());
    EXPECT_EQ(no_key.hint(), korvane::error_hint(ERR_NO_PASSWORD_KEY));
    EXPECT_NE(std::string(no_key.what()).find("KORVANE_PASSWORD_KEY"), std::string::npos);
    EXPECT_EQ(no_key_code, korvane::make_error_code(ERR_NO_PASSWORD_KEY, korvane::ErrorSource::library));
    EXPECT_FALSE(unkeyed.active());
    // `unkeyed` is still in scope here. That the login succeeds shows that an inactive Session
    // does not count as the one live session of the process.
    EXPECT_NO_THROW(login());

    // Both exceptions are std::exception and korvane::Error (ArgumentError is
    // one), so one handler of either kind catches both.
    for (const Body &body : {cases[0].body, cases[8].body}) {
        bool caught = false;
        try {
            body.code(nullptr);
        } catch (const std::exception &) {
            caught = true;
        }
        EXPECT_TRUE(caught);
        caught = false;
        try {
            body.code(nullptr);
        } catch (const korvane::Error &) {
            caught = true;
        }
        EXPECT_TRUE(caught);
    }
}

// The reads compile and work on a const Session, a second logout does
// nothing, and a success clears a std::error_code that held a failure.
TEST_F(CppApiTest, ConstReadsSecondLogoutAndClearedCodes) {
    korvane::Session session = login();
    // The reads go through a const reference, so this test stops compiling if one of them loses
    // its const.
    const korvane::Session &reader = session;
    // Starts with a failure in it, so the check after the call proves that a success resets the
    // code and does not merely leave it alone.
    std::error_code ec = korvane::make_error_code(ERR_NO_REPLY, korvane::ErrorSource::library);
    const std::vector<korvane::User> users = reader.users(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(users.size(), reader.users().size());
    EXPECT_EQ(reader.servers().size(), 2u);
    EXPECT_EQ(reader.manager_version(ec), "6.1.0.0");
    EXPECT_FALSE(ec);
    session.add_user("reader", "reader-pw");
    const korvane::Right entry{{9, 9, 9, 9, 9, 9, 9, 9}, 2};
    // Passes a single Right as a table of one entry, without building a vector.
    session.set_rights("reader", std::span<const korvane::Right>(&entry, 1), ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(reader.rights("reader", ec), std::vector<korvane::Right>{entry});
    session.delete_user("reader", ec);
    EXPECT_FALSE(ec);

    session.logout();
    EXPECT_NO_THROW(session.logout());
    ec = korvane::make_error_code(ERR_NO_REPLY, korvane::ErrorSource::library);
    // Logging out of a closed session counts as a success and clears the code, whereas a read on
    // it, just below, sets ERR_NO_SESSION and returns an empty list.
    session.logout(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(reader.users(ec).size(), 0u);
    EXPECT_EQ(ec, korvane::make_error_code(ERR_NO_SESSION, korvane::ErrorSource::api));
}

// A refused login leaves no live Session behind: the next one may log in,
// here with another manager.
// set_rights takes any range of Right and a braced list, and the records
// that the lists return compare, so a program may sort and compare them.
TEST_F(CppApiTest, RightsFromAnyRangeAndRecordsThatCompare) {
    korvane::Session session = login();
    session.add_user("ranges", "ranges-pw");
    const korvane::Right a{{1, 2, 3, 4, 5, 6, 7, 8}, 1};
    const korvane::Right b{{8, 7, 6, 5, 4, 3, 2, 1}, 2};
    const korvane::Right third{{0, 0, 0, 0, 0, 0, 0, 9}, 0};
    // Not sorted on purpose: by operator< the order would be third, a, b, since the targets start
    // with 0, 1 and 8. A set_rights that sorted its input would fail the comparisons.
    const std::vector<korvane::Right> in_order = {a, third, b};
    // A std::set iterates in the order of operator<, so its expected table below is copied from
    // the set and not from in_order.
    const std::set<korvane::Right> ordered(in_order.begin(), in_order.end());
    // The elements of a std::list or a std::deque do not lie in one block of memory, so neither
    // can be passed as a std::span; these cases need the overload for ranges.
    const std::list<korvane::Right> linked = {b, a};
    const std::deque<korvane::Right> queued = {b, third};
    struct Case {
        const char *what;
        std::function<void(std::error_code &)> set;
        std::vector<korvane::Right> expected;
    };
    // The span of in_order has to stay the last case: the refused call after the loop is expected
    // to leave exactly that table in place.
    const Case cases[] = {
        {"braced list",
         [&](std::error_code &ec) {
             session.set_rights("ranges", {a, b}, ec);
         },
         {a, b}},
        {"std::set", [&](std::error_code &ec) { session.set_rights("ranges", ordered, ec); },
         std::vector<korvane::Right>(ordered.begin(), ordered.end())},
        {"std::list", [&](std::error_code &ec) { session.set_rights("ranges", linked, ec); }, {b, a}},
        {"std::deque", [&](std::error_code &ec) { session.set_rights("ranges", queued, ec); }, {b, third}},
        {"std::span", [&](std::error_code &ec) { session.set_rights("ranges", std::span(in_order), ec); }, in_order},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec = korvane::make_error_code(ERR_NO_REPLY, korvane::ErrorSource::library);
        c.set(ec);
        EXPECT_FALSE(ec) << ec.message();
        // The cases work on the same user without clearing in between, so each also shows that
        // set_rights replaces the table: after {b, third} nothing of the earlier {b, a} but b
        // remains, because b is given again.
        EXPECT_EQ(session.rights("ranges"), c.expected);
    }
    // A range is checked as a table is: an all-zero target in a list.
    const std::list<korvane::Right> zero_in_list = {a, korvane::Right{}};
    std::error_code ec;
    session.set_rights("ranges", zero_in_list, ec);
    EXPECT_EQ(ec, korvane::make_error_code(ERR_EMPTY_RIGHTS_TARGET, korvane::ErrorSource::api));
    EXPECT_EQ(session.rights("ranges"), in_order);

    const std::vector<korvane::User> users = session.users();
    std::vector<korvane::User> sorted = users;
    std::sort(sorted.begin(), sorted.end());
    // operator< on users has to agree with the order of their UTF-16 names.
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end(),
                               [](const korvane::User &x, const korvane::User &y) { return x.name < y.name; }));
    // The set drops records that compare as equivalent, so equal sizes mean that no two accounts
    // do.
    EXPECT_EQ(std::set<korvane::User>(users.begin(), users.end()).size(), users.size());
    EXPECT_EQ(session.users(), users);
    const std::vector<korvane::Server> servers = session.servers();
    EXPECT_EQ(session.servers(), servers);
    korvane::Server changed = servers[0];
    // Name and first value stay the same and the second value goes from 8 to 9, so both
    // comparisons have to get as far as value2 to see a difference.
    changed.value2 += 1;
    EXPECT_NE(changed, servers[0]);
    EXPECT_LT(servers[0], changed);
    session.delete_user("ranges");
}

TEST_F(CppApiTest, TooOldManagerIsRefusedAndTheNextLoginWorks) {
    // Each manager has its own key file, hence the switch before this login and back after it.
    // With the wrong key the login could fail for another reason than the version.
    harness::Manager old({}, {"--version-bytes", "6.0.0.4"});
    ::setenv("KORVANE_PASSWORD_KEY_FILE", old.key_file().c_str(), 1);
    const korvane::Error error = error_of([&] { korvane::Session s(old.address(), old.admin_password()); });
    ::setenv("KORVANE_PASSWORD_KEY_FILE", manager_->key_file().c_str(), 1);
    EXPECT_EQ(error.code(), ERR_MANAGER_TOO_OLD);
    EXPECT_EQ(error.source(), korvane::ErrorSource::library);
    EXPECT_NE(std::string(error.what()).find("older than this library accepts"), std::string::npos);
    // Goes to the suite's manager, and can succeed only if the refused login left no session open.
    korvane::Session session = login();
    EXPECT_EQ(session.manager_version(), "6.1.0.0");
}

// A change whose reply comes after the time-out is reported as having an
// unknown outcome, and indeed the manager carried it out; a malformed setting
// is a configuration error and sends nothing.
TEST_F(CppApiTest, TimeOutsTellAnUnknownOutcomeFromAConfigurationError) {
    // The reply to an add is held back for 1500 ms, far longer than the 300 ms set below, so the
    // time-out comes first even on a slow machine.
    harness::Manager slow({}, {"--inject", "delay@add", "--fault-delay-ms", "1500"});
    ::setenv("KORVANE_PASSWORD_KEY_FILE", slow.key_file().c_str(), 1);
    {
        // Logs in before the short time-out is set, so that the limit applies to the add alone.
        korvane::Session session(slow.address(), slow.admin_password());
        ::setenv("KORVANE_TIMEOUT_MS", "300", 1);
        const korvane::Error late = error_of([&] { session.add_user("late", "late-pw-1"); });
        ::unsetenv("KORVANE_TIMEOUT_MS");
        EXPECT_EQ(late.code(), ERR_TIMED_OUT);
        EXPECT_EQ(late.source(), korvane::ErrorSource::library);
        EXPECT_TRUE(late.outcome_unknown());
        EXPECT_FALSE(late.configuration_error());
        EXPECT_NE(std::string(late.what()).find("outcome is unknown"), std::string::npos) << late.what();
        // Read after the setting was removed again. It shows two things: the manager did add the
        // account, and the session is still usable after a call that timed out.
        EXPECT_TRUE(has(user_names(session), "late"));
    }
    ::setenv("KORVANE_TIMEOUT_MS", "30 s", 1);
    // "30 s" is no plain number of milliseconds. The earlier session was closed with its block, so
    // the error cannot be that of a second session.
    const korvane::Error malformed = error_of([&] { korvane::Session s(slow.address(), slow.admin_password()); });
    ::unsetenv("KORVANE_TIMEOUT_MS");
    ::setenv("KORVANE_PASSWORD_KEY_FILE", manager_->key_file().c_str(), 1);
    EXPECT_EQ(malformed.code(), ERR_BAD_TIMEOUT_SETTING);
    EXPECT_TRUE(malformed.configuration_error());
    EXPECT_FALSE(malformed.outcome_unknown());
    EXPECT_NE(std::string(malformed.what()).find("KORVANE_TIMEOUT_MS"), std::string::npos) << malformed.what();
    EXPECT_NO_THROW(login());
}

// A Session's own time-out bounds its calls whatever the process's setting
// says, and the setting is as the program left it after each call: a
// malformed setting is no fault while the Session's own value stands in,
// 0 is no time-out, and use_process_timeout reads the setting again.
TEST_F(CppApiTest, ASessionsOwnTimeOutBoundsItsCalls) {
    // The add is answered after 600 ms: too late for the 150 ms set below, but soon enough to wait
    // for when there is no time-out.
    harness::Manager slow({}, {"--inject", "delay@add", "--fault-delay-ms", "600"});
    ::setenv("KORVANE_PASSWORD_KEY_FILE", slow.key_file().c_str(), 1);
    {
        korvane::Session session(slow.address(), slow.admin_password());
        // No value means that the Session has no time-out of its own and goes by the process's
        // setting.
        EXPECT_EQ(session.timeout(), std::nullopt);
        ::setenv("KORVANE_TIMEOUT_MS", "30 s", 1);
        session.set_timeout(std::chrono::milliseconds(150));
        EXPECT_EQ(session.timeout(), std::chrono::milliseconds(150));
        const korvane::Error late = error_of([&] { session.add_user("late-a", "late-pw-1"); });
        EXPECT_EQ(late.code(), ERR_TIMED_OUT) << late.what();
        EXPECT_TRUE(late.error_code() == std::errc::timed_out);
        EXPECT_STREQ(std::getenv("KORVANE_TIMEOUT_MS"), "30 s");
        // The malformed setting is still in place, so the Session's own value has to stand in for
        // list fetches as well as for changes.
        EXPECT_TRUE(has(user_names(session), "late-a"));

        session.set_timeout(std::chrono::milliseconds(0));  // none, over the malformed setting
        // Takes the full 600 ms of the delay and still succeeds, so 0 is not treated as a limit
        // that has run out at once.
        EXPECT_NO_THROW(session.add_user("late-b", "late-pw-1"));
        EXPECT_STREQ(std::getenv("KORVANE_TIMEOUT_MS"), "30 s");

        session.use_process_timeout();
        EXPECT_EQ(session.timeout(), std::nullopt);
        // With its own value gone the Session meets "30 s" again, and the same fetch that worked
        // above is refused.
        EXPECT_EQ(error_of([&] { (void)session.users(); }).code(), ERR_BAD_TIMEOUT_SETTING);
        ::unsetenv("KORVANE_TIMEOUT_MS");

        // The bounds: 0 and KORVANE_MAX_TIMEOUT_MS are taken, anything
        // outside refused before it is kept, and an unset setting stays unset.
        session.set_timeout(std::chrono::milliseconds(KORVANE_MAX_TIMEOUT_MS));
        // The two are late-a, which was added although its call timed out, and late-b.
        EXPECT_EQ(session.users().size(), 2u);
        // A null pointer, not an empty string: the variable must not be left behind in any form.
        EXPECT_EQ(std::getenv("KORVANE_TIMEOUT_MS"), nullptr);
        // The values just outside both ends of the range. Each is tried in the throwing and the
        // reporting form, and neither attempt may change the time-out already set.
        for (const long long refused : {-1LL, KORVANE_MAX_TIMEOUT_MS + 1LL}) {
            SCOPED_TRACE(refused);
            EXPECT_EQ(argument_of([&] { session.set_timeout(std::chrono::milliseconds(refused)); }), "the time-out");
            korvane::ErrorDetail detail;
            session.set_timeout(std::chrono::milliseconds(refused), detail);
            EXPECT_TRUE(detail == std::errc::invalid_argument);
            EXPECT_EQ(detail.argument(), "the time-out");
            EXPECT_EQ(session.timeout(), std::chrono::milliseconds(KORVANE_MAX_TIMEOUT_MS));
        }
        session.delete_user("late-a");
        session.delete_user("late-b");
    }
    ::setenv("KORVANE_PASSWORD_KEY_FILE", manager_->key_file().c_str(), 1);
}

// A signal that arrives while a call waits on the manager runs its handler,
// and the call goes on to the manager's answer: the library retries the
// system call that the signal interrupted (the handler is installed without
// SA_RESTART, so that the call is interrupted).
std::atomic<int> signals_handled{0};

TEST_F(CppApiTest, ASignalDuringACallRunsItsHandlerAndTheCallGoesOn) {
    harness::Manager slow({}, {"--inject", "delay@add", "--fault-delay-ms", "400"});
    ::setenv("KORVANE_PASSWORD_KEY_FILE", slow.key_file().c_str(), 1);
    struct sigaction action {};
    // A lambda without captures converts to the plain function pointer that sa_handler needs,
    // which is why the counter is global. It is atomic because the handler can interrupt the
    // thread at any point.
    action.sa_handler = [](int) { signals_handled.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    struct sigaction before {};
    // Has to be in place before the first signal is sent, and stops the test if it fails: the
    // default action of SIGUSR1 is to end the process.
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &before), 0);
    {
        korvane::Session session(slow.address(), slow.admin_password());
        // Far above the 400 ms delay, so a time-out cannot be mistaken for the effect of a signal,
        // yet a call that hangs still ends.
        session.set_timeout(std::chrono::milliseconds(20000));
        std::atomic<bool> done{false};
        // Taken here because inside the new thread pthread_self would name that thread itself.
        const pthread_t caller = ::pthread_self();
        // Signals the calling thread until its call returns: the call waits
        // 400 ms on the manager, so signals reach it while it waits.
        std::thread signaller([&] {
            // The count bounds the loop in case the call never returns: 2000 rounds of 10 ms are
            // about 20 s. In the expected case `done` ends it after the 400 ms delay, some 40
            // signals later.
            for (int i = 0; i < 2000 && !done.load(); ++i) {
                ::pthread_kill(caller, SIGUSR1);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        // The reporting form, because an exception here would pass `signaller` while it is still
        // joinable, and the destructor of such a std::thread ends the process.
        korvane::ErrorDetail ec;
        session.add_user("signalled", "signal-pw", ec);
        done.store(true);
        // Joined before the old handler is restored below: a signal sent later would meet the old
        // action, which by default ends the process.
        signaller.join();
        EXPECT_FALSE(ec) << ec.what();
        EXPECT_GE(signals_handled.load(), 1);
        EXPECT_TRUE(has(user_names(session), "signalled"));
        session.delete_user("signalled");
    }
    ::sigaction(SIGUSR1, &before, nullptr);
    ::setenv("KORVANE_PASSWORD_KEY_FILE", manager_->key_file().c_str(), 1);
}

// The named codes, the standard conditions they map to, one category for a
// code whoever found it, and the version header.
TEST(CppApiText, NamedCodesConditionsAndVersion) {
    using korvane::ErrorSource;
    using korvane::make_error_code;
    const struct {
        std::int32_t code;
        const char *name;
    } named[] = {
        {korvane::code::timed_out, "ERR_TIMED_OUT"},
        {korvane::code::no_session, "ERR_NO_SESSION"},
        {korvane::code::none, "ERR_NONE"},
        {korvane::code::session_in_use, "API_ERR_SESSION_IN_USE"},
        {korvane::code::library_not_found, "API_ERR_LIBRARY_NOT_FOUND"},
    };
    // Ties each constant to its code by name, so a constant that was given a neighbour's number
    // would be found.
    for (const auto &entry : named) EXPECT_EQ(korvane::error_name(entry.code), entry.name);
    EXPECT_EQ(korvane::manager_status_name(korvane::status::no_such_user), "MANAGER_STATUS_NO_SUCH_USER");
    EXPECT_EQ(korvane::manager_status_name(korvane::status::login_delayed), "MANAGER_STATUS_LOGIN_DELAYED");
    EXPECT_EQ(korvane::status::no_such_user, MANAGER_STATUS_NO_SUCH_USER);

    // Codes with a standard meaning compare with it; others with none.
    EXPECT_TRUE(make_error_code(ERR_TIMED_OUT, ErrorSource::library) == std::errc::timed_out);
    EXPECT_TRUE(make_error_code(ERR_INVALID_ARGUMENT, ErrorSource::library) == std::errc::invalid_argument);
    EXPECT_TRUE(make_error_code(ERR_INVALID_ARGUMENT, ErrorSource::api) == std::errc::invalid_argument);
    // A code without a standard counterpart maps to a condition in its own category, so it must
    // not equal any of the network conditions below, however close they seem.
    const std::error_code no_reply = make_error_code(ERR_NO_REPLY, ErrorSource::library);
    EXPECT_EQ(&no_reply.default_error_condition().category(), &korvane::library_category());
    for (const std::errc condition : {std::errc::timed_out, std::errc::invalid_argument, std::errc::host_unreachable,
                                      std::errc::connection_refused, std::errc::io_error})
        EXPECT_FALSE(no_reply == condition) << static_cast<int>(condition);
    // A manager's status byte of the same value means something else.
    EXPECT_FALSE(make_error_code(ERR_TIMED_OUT, ErrorSource::manager) == std::errc::timed_out);
    // The number is the same as in the checks above, but in the manager's category it is a status
    // byte, and no standard condition may be read into it.
    EXPECT_FALSE(make_error_code(ERR_INVALID_ARGUMENT, ErrorSource::manager) == std::errc::invalid_argument);
    // One category for one code.
    EXPECT_EQ(make_error_code(ERR_NO_SESSION, ErrorSource::api), make_error_code(ERR_NO_SESSION, ErrorSource::library));
    EXPECT_NE(make_error_code(ERR_NO_SESSION, ErrorSource::library),
              make_error_code(ERR_NO_SESSION, ErrorSource::manager));
    EXPECT_EQ(&make_error_code(korvane::API_ERR_SESSION_IN_USE, ErrorSource::api).category(), &korvane::api_category());
    // Since both sources share one category, the code alone cannot tell that the C++ layer found
    // the fault, and source_of answers library. ErrorDetail::source keeps the difference, as the
    // table of failures checks.
    EXPECT_EQ(korvane::source_of(make_error_code(ERR_NO_SESSION, ErrorSource::api)), ErrorSource::library);

    // An argument refused before anything is sent: the std::error_code form
    // compares as the standard condition, and ErrorDetail keeps what it was.
    korvane::ErrorDetail detail;
    // This test has no fixture and no manager: the empty address is refused before a connection is
    // tried. The password has a valid length, which leaves the address as the one fault.
    korvane::Session session("", "pass-word-1", detail);
    EXPECT_FALSE(session.active());
    EXPECT_TRUE(detail == std::errc::invalid_argument);
    EXPECT_EQ(detail.argument(), "the manager address");
    EXPECT_EQ(detail.context(), "the manager address is empty");
    EXPECT_EQ(detail.what(), "the manager address is empty (ERR_INVALID_ARGUMENT, code 162)");
    detail.clear();
    // clear has to empty the texts as well as the code, or a reused detail would describe an old
    // failure.
    EXPECT_FALSE(detail);
    EXPECT_TRUE(detail.what().empty() && detail.argument().empty() && detail.context().empty());

    EXPECT_STREQ(KORVANE_VERSION, korvane::version);
    EXPECT_EQ(std::to_string(KORVANE_VERSION_MAJOR) + "." + std::to_string(KORVANE_VERSION_MINOR) + "." +
                  std::to_string(KORVANE_VERSION_PATCH),
              KORVANE_VERSION);
    // The library's own version has the same numbers, with a third field.
    const std::string api = korvane::api_version();
    EXPECT_EQ(api.substr(0, api.find('.', 2)) + api.substr(api.rfind('.')),
              std::to_string(korvane::version_major) + "." + std::to_string(korvane::version_minor) + "." +
                  std::to_string(korvane::version_patch));
}

TEST(CppApiText, EveryCodeHasItsOwnText) {
    const std::int32_t library_codes[] = {ERR_NONE,
                                          ERR_SUCCESS,
                                          ERR_WINSOCK_STARTUP,
                                          ERR_WINSOCK_VERSION,
                                          ERR_WINSOCK_CLEANUP,
                                          ERR_EMPTY_RIGHTS_TARGET,
                                          ERR_LIST_TOO_LONG,
                                          ERR_NETWORK_START,
                                          ERR_NO_SESSION,
                                          ERR_INVALID_ARGUMENT,
                                          ERR_NO_REPLY,
                                          ERR_MANAGER_TOO_OLD,
                                          ERR_NO_PASSWORD_KEY,
                                          ERR_BAD_TIMEOUT_SETTING,
                                          ERR_TIMED_OUT,
                                          korvane::API_ERR_SESSION_IN_USE};
    // Shared by both loops, so a manager's status may not have the same text as a library code
    // either.
    std::set<std::string> texts;
    for (std::int32_t code : library_codes) {
        const std::string text = korvane::error_text(code);
        // A library code must not be worded as a status that a manager sent; that wording would
        // blame the wrong side.
        EXPECT_EQ(text.find("refused the request with status"), std::string::npos) << code;
        EXPECT_TRUE(texts.insert(text).second) << "text of " << code << " repeats: " << text;
        EXPECT_EQ(korvane::error_name(code).rfind("STATUS_", 0), std::string::npos) << code;
    }
    // The reference manager's statuses: their texts hold the manager's own words.
    for (int status = MANAGER_STATUS_BAD_REQUEST; status <= MANAGER_STATUS_FRAME_TOO_LONG; ++status) {
        const std::string text = korvane::error_text(status);
        EXPECT_NE(text.find(ManagerStatusText(status)), std::string::npos) << status << ": " << text;
        EXPECT_EQ(text, korvane::manager_status_text(status));
        EXPECT_TRUE(texts.insert(text).second) << status;
        // error_name gives such a number as a bare status, for example STATUS_ followed by the
        // number; the MANAGER_STATUS_ names come from manager_status_name.
        EXPECT_EQ(korvane::error_name(status), "STATUS_" + std::to_string(status));
    }
    // The text has to contain the number itself, so that a reader can look up what was received.
    EXPECT_NE(korvane::error_text(200).find("status 200"), std::string::npos);
}

TEST(CppApiText, ConversionsAndTargets) {
    struct Utf8Case {
        std::string utf8;
        std::u16string utf16;  // empty with `valid` false: refused
        bool valid;
    };
    const std::vector<Utf8Case> cases = {
        {"abc", u"abc", true},
        {"\xC3\xBC\xE2\x82\xAC", u"\u00FC\u20AC", true},
        {"\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"\xC3", u"", false},              // truncated
        {"\xC0\xAF", u"", false},          // overlong
        {"\xE0\x80\xAF", u"", false},      // overlong
        {"\xED\xA0\x80", u"", false},      // an encoded surrogate
        {"\xF4\x90\x80\x80", u"", false},  // beyond U+10FFFF
        {"\x80", u"", false},              // stray continuation byte
    };
    for (const Utf8Case &c : cases) {
        SCOPED_TRACE(c.utf8);
        if (c.valid) {
            EXPECT_EQ(korvane::to_utf16(c.utf8), c.utf16);
            EXPECT_EQ(korvane::to_utf8(c.utf16), c.utf8);
        } else {
            // The input comes from the caller with no field name known, so the argument is named
            // by its encoding. In a Session call the same fault is reported under the field, such
            // as "the user name".
            EXPECT_EQ(argument_of([&] { korvane::to_utf16(c.utf8); }), "the UTF-8 text");
        }
    }
    // 0xD800 is the first half of a surrogate pair and 'z' is no second half, so the unit stands
    // alone. The default conversion refuses it; with Conversion::replace it becomes U+FFFD, the
    // bytes EF BF BD.
    const std::u16string lone = u"a\xD800z";
    EXPECT_EQ(argument_of([&] { korvane::to_utf8(lone); }), "the UTF-16 text");
    EXPECT_EQ(korvane::to_utf8(lone, korvane::Conversion::replace), "a\xEF\xBF\xBDz");

    // Starts with a zero byte to show that leading zeros are written: the text is 16 digits, two
    // for each byte. It is written in lower case, and upper case is read as well.
    const std::array<std::uint8_t, 8> target = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0xFF};
    EXPECT_EQ(korvane::target_to_hex(target), "001a2b3c4d5e6fff");
    EXPECT_EQ(korvane::target_from_hex("001A2B3C4D5E6FFF"), target);
    // One digit too few, one too many, the right length with a letter that is no hex digit, and
    // nothing at all.
    for (const char *bad : {"001a2b3c4d5e6ff", "001a2b3c4d5e6fff0", "001a2b3c4d5e6ffg", ""})
        EXPECT_EQ(argument_of([&] { (void)korvane::target_from_hex(bad); }), "the target") << bad;
}

// The one decoder behind the strict conversion and the WTF-8 form that the
// korvane tool uses: the strict one says what is wrong and where, the WTF-8
// one takes a lone surrogate's three bytes and nothing else that is no UTF-8.
TEST(CppApiText, StrictAndWtf8FormsShareOneDecoder) {
    struct Case {
        std::string bytes;
        std::string strict_fault;  // Text's fault() for the bytes; "" when valid UTF-8
        bool wtf8;                 // read back by wtf8_to_units
        std::u16string units;      // what wtf8_to_units gives, when it reads them
    };
    // The position depends on the fault. A truncated, overlong or surrogate sequence is reported
    // at its first byte: in "ab\xED\xA0\x80" that is byte 2. A wrong byte inside a sequence is
    // reported where it stands: "\xE2\x82x" names byte 2, the 'x', and not byte 0.
    const std::vector<Case> cases = {
        {"a\xC3\xBC\xF0\x9F\x98\x80", "", true, u"a\u00FC\U0001F600"},
        {"ab\xED\xA0\x80", "UTF-8 encodes a surrogate at byte 2", true, u"ab\xD800"},
        {"\xED\xB0\x80\xED\xA0\x80", "UTF-8 encodes a surrogate at byte 0", true, u"\xDC00\xD800"},
        {"x\xC3", "truncated UTF-8 at byte 1", false, u""},
        {"a\xC0\xAF", "invalid UTF-8 at byte 1", false, u""},
        {"\xE2\x82x", "invalid UTF-8 at byte 2", false, u""},
        {"\xE0\x80\xAF", "overlong UTF-8 at byte 0", false, u""},
        {"\xF0\x8F\xBF\xBF", "overlong UTF-8 at byte 0", false, u""},
        {"\xF4\x90\x80\x80", "UTF-8 beyond U+10FFFF at byte 0", false, u""},
        {"\xF5\x80\x80\x80", "invalid UTF-8 at byte 0", false, u""},
        {"\x80", "invalid UTF-8 at byte 0", false, u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(korvane::Text(c.bytes).fault(), c.strict_fault);
        // Not empty beforehand, so the comparison shows that the output is replaced and not
        // appended to, and that a refusal leaves it empty.
        std::u16string units = u"left over";
        EXPECT_EQ(korvane::detail::wtf8_to_units(c.bytes, units), c.wtf8);
        EXPECT_EQ(units, c.units);
        if (c.wtf8) {
            // What was read has to be written back as the same bytes, so lone surrogates survive a
            // round trip.
            EXPECT_EQ(korvane::detail::to_wtf8(units), c.bytes);
        }
    }

    // Each lone unit keeps its own three bytes; a pair is one code point.
    struct Lone {
        std::u16string units;
        std::string wtf8;
        std::string replaced;
    };
    // The same two units in both orders: D83D DE00 is a pair and gives 0x10000 + 0x3D * 0x400 +
    // 0x200 = U+1F600 in four bytes. Turned round they form no pair, so each takes three bytes, or
    // one U+FFFD when replaced.
    const std::vector<Lone> lone = {
        {u"a\xD800z", "a\xED\xA0\x80z", "a\xEF\xBF\xBDz"},
        {u"x\xD83D", "x\xED\xA0\xBD", "x\xEF\xBF\xBD"},
        {u"\xDE00\xD83D", "\xED\xB8\x80\xED\xA0\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {u"\xD83D\xDE00", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const Lone &c : lone) {
        SCOPED_TRACE(c.wtf8);
        EXPECT_EQ(korvane::detail::to_wtf8(c.units), c.wtf8);
        EXPECT_EQ(korvane::to_utf8(c.units, korvane::Conversion::replace), c.replaced);
        std::u16string back;
        ASSERT_TRUE(korvane::detail::wtf8_to_units(c.wtf8, back));
        EXPECT_EQ(back, c.units);
    }
}

// Rights order by target, byte 0 first, then by level, and hash so that an
// unordered set keeps one of each.
TEST(CppApiText, RightsOrderAndHash) {
    // Has the higher level but the smaller target, so the target has to be compared before the
    // level. Its 1 is in byte 7 and that of `high` in byte 0, so a comparison starting from the
    // wrong end would reverse them.
    const korvane::Right low{{0, 0, 0, 0, 0, 0, 0, 1}, 2};
    const korvane::Right high{{1, 0, 0, 0, 0, 0, 0, 0}, 0};
    const korvane::Right high_level{{1, 0, 0, 0, 0, 0, 0, 0}, 1};
    EXPECT_LT(low, high);
    EXPECT_LT(high, high_level);
    EXPECT_EQ(high <=> korvane::Right(high), std::strong_ordering::equal);
    std::vector<korvane::Right> sorted = {high_level, low, high};
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<korvane::Right>{low, high, high_level}));
    const std::hash<korvane::Right> hash;
    // These two differ in the level alone, so the level has to enter the hash. std::hash does not
    // promise distinct values in general; the checks pin this one down.
    EXPECT_NE(hash(high), hash(high_level));
    EXPECT_NE(hash(low), hash(high));
    std::unordered_set<korvane::Right> set = {low, high, high_level, korvane::Right(low)};
    EXPECT_EQ(set.size(), 3u);
    // Every one-byte change of 256 rights that differ in one byte gives a different hash.
    std::set<std::size_t> hashes;
    // Byte 3 runs through its 256 values. For 0 the target is all zero, which a Right may hold: it
    // is set_rights that refuses it.
    for (unsigned i = 0; i < 256; ++i) hashes.insert(hash(korvane::Right{{0, 0, 0, static_cast<std::uint8_t>(i)}, 1}));
    EXPECT_EQ(hashes.size(), 256u);
}

// Dotted addresses are parsed, never resolved; names go to the system's
// resolver (localhost from the hosts file; an over-long label is refused by
// the resolver without a query).
TEST(CppApiText, ManagerAddressesAndHostNames) {
    // The bytes stand in the order they are written, 192 at index 0.
    EXPECT_EQ(korvane::resolve_ipv4("192.0.2.10"), (std::array<std::uint8_t, 4>{192, 0, 2, 10}));
    EXPECT_EQ(korvane::resolve_ipv4("localhost"), (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    // Some system functions read "10.1" as 10.0.0.1. Here such text has to be refused as a
    // malformed address, not completed and not looked up as a host name.
    for (const char *bad : {"10.1", "1.2.3.256", "1.2.3.4.", "", "01234.1.1.1"}) {
        SCOPED_TRACE(bad);
        std::error_code ec;
        (void)korvane::resolve_ipv4(bad, ec);
        EXPECT_EQ(ec, korvane::make_error_code(ERR_INVALID_ARGUMENT, korvane::ErrorSource::api));
        try {
            (void)korvane::resolve_ipv4(bad);
            ADD_FAILURE() << "accepted";
        } catch (const korvane::ArgumentError &error) {
            EXPECT_EQ(error.argument(), "the manager address");
        }
    }
    std::error_code ec;
    (void)korvane::resolve_ipv4(std::string(64, 'x') + ".invalid", ec);
    // Text that can be a host name fails differently from a malformed address: the argument was
    // acceptable but nothing was found, so the code is one of the API's own, in its own category.
    EXPECT_EQ(ec, korvane::make_error_code(korvane::API_ERR_ADDRESS_NOT_FOUND, korvane::ErrorSource::api));
    EXPECT_STREQ(ec.category().name(), "korvane.api");
}

}  // namespace

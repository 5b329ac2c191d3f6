// The C++ API against a real korvane-manager: the session's life, every
// operation, the lists as values, errors with their sources and texts, and
// the conversions that the API makes before anything is sent.
#include <korvane/korvane.hpp>

#include "cli/harness.h"
#include "status.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>

namespace {

std::vector<std::string> user_names(korvane::Session &session) {
    std::vector<std::string> names;
    for (const korvane::User &user : session.users()) names.push_back(user.name_utf8);
    return names;
}

bool has(const std::vector<std::string> &names, const std::string &name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs `body`, which must throw a korvane::Error, and returns it.
template <typename Body>
korvane::Error error_of(Body body) {
    try {
        body();
    } catch (const korvane::Error &error) {
        return error;
    }
    ADD_FAILURE() << "no korvane::Error was thrown";
    return korvane::Error(-1, korvane::ErrorSource::api, "none");
}

class CppApiTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        manager_ = new harness::Manager("127.78.0.1", {{"north", 7, 8}, {"Süd-Ω", 0xA1B2C3D4u, 0}});
        // The library in this process reads the same key setting as the manager.
        ::unsetenv("KORVANE_PASSWORD_KEY");
        ::setenv("KORVANE_PASSWORD_KEY_FILE", manager_->key_file().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete manager_;
        manager_ = nullptr;
    }
    static korvane::Session login() { return korvane::Session(manager_->address(), manager_->admin_password()); }

    static harness::Manager *manager_;
};

harness::Manager *CppApiTest::manager_ = nullptr;

TEST_F(CppApiTest, AccountsAndRightsRoundTrip) {
    korvane::Session session = login();
    ASSERT_TRUE(session.active());

    // UTF-8 names: one outside the BMP (a surrogate pair), one of exactly 15 units.
    const std::string names[] = {"ivy", "J\xC3\xBCrgen", "\xF0\x9F\x98\x80smile", "fifteen-units-x"};
    for (const std::string &name : names) session.add_user(name, "pass-word-1");
    session.add_user(u"no-password", u"");
    std::vector<std::string> listed = user_names(session);
    for (const std::string &name : names) EXPECT_TRUE(has(listed, name)) << name;
    EXPECT_TRUE(has(listed, "no-password"));
    for (const korvane::User &user : session.users())
        EXPECT_EQ(korvane::to_utf8(user.name), user.name_utf8);

    session.rename_user("ivy", "ivo");
    session.rename_user("ivo", "ivo"); // the same name: carried out without a request
    session.set_password("ivo", "ivo-new-pass");
    session.set_password("ivo", "");
    listed = user_names(session);
    EXPECT_TRUE(has(listed, "ivo"));
    EXPECT_FALSE(has(listed, "ivy"));

    const std::vector<korvane::Right> table = {
        {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}, 1},
        {{0x00, 0, 0, 0, 0, 0, 0, 0x01}, 0},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 2},
    };
    session.set_rights("J\xC3\xBCrgen", table);
    EXPECT_EQ(session.rights("J\xC3\xBCrgen"), table);
    std::vector<korvane::Right> large(1024);
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i].target = {1, 2, 3, 4, 5, 6, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        large[i].level = static_cast<std::uint8_t>(i % 3);
    }
    session.set_rights("fifteen-units-x", large);
    EXPECT_EQ(session.rights("fifteen-units-x"), large);
    session.clear_rights("J\xC3\xBCrgen");
    EXPECT_TRUE(session.rights("J\xC3\xBCrgen").empty());

    for (const std::string &name : {std::string("ivo"), names[1], names[2], names[3], std::string("no-password")})
        session.delete_user(name);
    listed = user_names(session);
    for (const std::string &name : names) EXPECT_FALSE(has(listed, name)) << name;
}

TEST_F(CppApiTest, ServersAndVersions) {
    korvane::Session session = login();
    const std::vector<korvane::Server> servers = session.servers();
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].name, u"north");
    EXPECT_EQ(servers[0].value1, 7u);
    EXPECT_EQ(servers[0].value2, 8u);
    EXPECT_EQ(servers[1].name_utf8, "Süd-Ω");
    EXPECT_EQ(servers[1].name, u"Süd-Ω");
    EXPECT_EQ(servers[1].value1, 0xA1B2C3D4u);
    EXPECT_EQ(session.manager_version(), "6.1.0.0");
    EXPECT_EQ(korvane::api_version(), "1.0.0.5");
}

TEST_F(CppApiTest, OneLiveSessionPerProcess) {
    {
        korvane::Session first = login();
        const korvane::Error second = error_of([] { korvane::Session again = login(); });
        EXPECT_EQ(second.code(), korvane::API_ERR_SESSION_IN_USE);
        EXPECT_EQ(second.source(), korvane::ErrorSource::api);
        EXPECT_NE(std::string(second.what()).find("already open"), std::string::npos) << second.what();
        EXPECT_NO_THROW(first.users()); // the refusal left the live session alone

        korvane::Session moved = std::move(first);
        EXPECT_FALSE(first.active());
        EXPECT_TRUE(moved.active());
        EXPECT_NO_THROW(moved.servers());
        const korvane::Error closed = error_of([&] { first.users(); });
        EXPECT_EQ(closed.code(), ERR_NO_SESSION);
        EXPECT_EQ(closed.source(), korvane::ErrorSource::api);

        moved.logout();
        EXPECT_FALSE(moved.active());
        EXPECT_EQ(error_of([&] { moved.users(); }).code(), ERR_NO_SESSION);
        // After an explicit logout the library has no session either.
        EXPECT_EQ(GetMatrixUserList(), -1);
        EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    }
    { korvane::Session third = login(); } // destroyed: logs out
    EXPECT_EQ(GetMatrixServerList(), -1);
    EXPECT_EQ(MatrixGetLastError(), ERR_NO_SESSION);
    korvane::Session fourth = login();
    EXPECT_NO_THROW(fourth.users());
}

// Each failure: its code, where it comes from, and words its text must hold.
TEST_F(CppApiTest, FailuresCarryCodeSourceAndText) {
    struct Case {
        const char *what;
        std::function<void()> body;
        std::int32_t code;
        korvane::ErrorSource source;
        const char *text_has;
    };
    const std::string address = manager_->address();
    const std::string password = manager_->admin_password();
    auto in_session = [&](std::function<void(korvane::Session &)> body) {
        return [address, password, body] {
            korvane::Session session(address, password);
            body(session);
        };
    };
    const std::vector<Case> cases = {
        {"unknown user", in_session([](korvane::Session &s) { s.delete_user("nobody"); }), MANAGER_STATUS_NO_SUCH_USER,
         korvane::ErrorSource::manager, "no such user"},
        {"rights of unknown user", in_session([](korvane::Session &s) { s.rights("nobody"); }),
         MANAGER_STATUS_NO_SUCH_USER, korvane::ErrorSource::manager, "no such user"},
        {"name in use", in_session([](korvane::Session &s) {
             s.add_user("twice", "twice-pw");
             try {
                 s.add_user("twice", "twice-pw");
             } catch (...) {
                 s.delete_user("twice");
                 throw;
             }
         }),
         MANAGER_STATUS_USER_EXISTS, korvane::ErrorSource::manager, "user exists"},
        {"wrong admin password", [address] { korvane::Session s(address, "wrong-password"); },
         MANAGER_STATUS_LOGIN_REFUSED, korvane::ErrorSource::manager, "login refused"},
        {"nothing listens", [] { korvane::Session s("127.78.9.9", "some-password"); }, ERR_NO_REPLY,
         korvane::ErrorSource::library, "no reply"},
        {"16-unit name", in_session([](korvane::Session &s) { s.delete_user("abcdefghijklmnop"); }),
         ERR_INVALID_ARGUMENT, korvane::ErrorSource::api, "16 UTF-16 units"},
        {"empty name", in_session([](korvane::Session &s) { s.rename_user("", "x"); }), ERR_INVALID_ARGUMENT,
         korvane::ErrorSource::api, "is empty"},
        {"NUL in name", in_session([](korvane::Session &s) { s.delete_user(std::u16string(u"a\0b", 3)); }),
         ERR_INVALID_ARGUMENT, korvane::ErrorSource::api, "NUL"},
        {"short password", in_session([](korvane::Session &s) { s.add_user("kim", "12345"); }), ERR_INVALID_ARGUMENT,
         korvane::ErrorSource::api, "6 to 15"},
        {"short admin password", [address] { korvane::Session s(address, "12345"); }, ERR_INVALID_ARGUMENT,
         korvane::ErrorSource::api, "administrator password"},
        {"bad address", [] { korvane::Session s("127.78.0", "some-password"); }, ERR_INVALID_ARGUMENT,
         korvane::ErrorSource::api, "no IPv4 address"},
        {"empty rights", in_session([](korvane::Session &s) { s.set_rights("x", {}); }), ERR_INVALID_ARGUMENT,
         korvane::ErrorSource::api, "at least one entry"},
        {"all-zero target", in_session([](korvane::Session &s) {
             const korvane::Right zero{};
             s.set_rights("x", std::span<const korvane::Right>(&zero, 1));
         }),
         ERR_EMPTY_RIGHTS_TARGET, korvane::ErrorSource::library, "all-zero target"},
        {"level 3", in_session([](korvane::Session &s) {
             const korvane::Right bad{{1, 0, 0, 0, 0, 0, 0, 0}, 3};
             s.set_rights("x", std::span<const korvane::Right>(&bad, 1));
         }),
         ERR_INVALID_ARGUMENT, korvane::ErrorSource::library, "invalid argument"},
        {"invalid UTF-8", in_session([](korvane::Session &s) { s.delete_user("a\xFF"); }), ERR_INVALID_ARGUMENT,
         korvane::ErrorSource::api, "invalid UTF-8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const korvane::Error error = error_of(c.body);
        EXPECT_EQ(error.code(), c.code) << error.what();
        EXPECT_EQ(error.source(), c.source) << error.what();
        EXPECT_EQ(error.refused_by_manager(), c.source == korvane::ErrorSource::manager);
        EXPECT_NE(std::string(error.what()).find(c.text_has), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("(code " + std::to_string(c.code) + ")"), std::string::npos)
            << error.what();
    }

    // A missing key is a library failure, and nothing is left logged in.
    const std::string key_file = manager_->key_file();
    ::unsetenv("KORVANE_PASSWORD_KEY_FILE");
    const korvane::Error no_key = error_of([&] { login(); });
    ::setenv("KORVANE_PASSWORD_KEY_FILE", key_file.c_str(), 1);
    EXPECT_EQ(no_key.code(), ERR_NO_PASSWORD_KEY);
    EXPECT_EQ(no_key.source(), korvane::ErrorSource::library);
    EXPECT_TRUE(no_key.configuration_error());
    EXPECT_FALSE(no_key.outcome_unknown());
    EXPECT_NE(std::string(no_key.what()).find("KORVANE_PASSWORD_KEY"), std::string::npos);
    EXPECT_NO_THROW(login());
}

// A refused login leaves no live Session behind: the next one may log in,
// here with another manager.
TEST_F(CppApiTest, TooOldManagerIsRefusedAndTheNextLoginWorks) {
    harness::Manager old("127.78.1.1", {}, {"--version-bytes", "6.0.0.4"});
    ::setenv("KORVANE_PASSWORD_KEY_FILE", old.key_file().c_str(), 1);
    const korvane::Error error = error_of([&] { korvane::Session s(old.address(), old.admin_password()); });
    ::setenv("KORVANE_PASSWORD_KEY_FILE", manager_->key_file().c_str(), 1);
    EXPECT_EQ(error.code(), ERR_MANAGER_TOO_OLD);
    EXPECT_EQ(error.source(), korvane::ErrorSource::library);
    EXPECT_NE(std::string(error.what()).find("older than this library accepts"), std::string::npos);
    korvane::Session session = login();
    EXPECT_EQ(session.manager_version(), "6.1.0.0");
}

// A change whose reply comes after the time-out is reported as having an
// unknown outcome, and indeed the manager carried it out; a malformed setting
// is a configuration error and sends nothing.
TEST_F(CppApiTest, TimeOutsTellAnUnknownOutcomeFromAConfigurationError) {
    harness::Manager slow("127.78.2.1", {}, {"--inject", "delay@add", "--fault-delay-ms", "1500"});
    ::setenv("KORVANE_PASSWORD_KEY_FILE", slow.key_file().c_str(), 1);
    {
        korvane::Session session(slow.address(), slow.admin_password());
        ::setenv("KORVANE_TIMEOUT_MS", "300", 1);
        const korvane::Error late = error_of([&] { session.add_user("late", "late-pw-1"); });
        ::unsetenv("KORVANE_TIMEOUT_MS");
        EXPECT_EQ(late.code(), ERR_TIMED_OUT);
        EXPECT_EQ(late.source(), korvane::ErrorSource::library);
        EXPECT_TRUE(late.outcome_unknown());
        EXPECT_FALSE(late.configuration_error());
        EXPECT_NE(std::string(late.what()).find("outcome is unknown"), std::string::npos) << late.what();
        EXPECT_TRUE(has(user_names(session), "late"));
    }
    ::setenv("KORVANE_TIMEOUT_MS", "30 s", 1);
    const korvane::Error malformed = error_of([&] { korvane::Session s(slow.address(), slow.admin_password()); });
    ::unsetenv("KORVANE_TIMEOUT_MS");
    ::setenv("KORVANE_PASSWORD_KEY_FILE", manager_->key_file().c_str(), 1);
    EXPECT_EQ(malformed.code(), ERR_BAD_TIMEOUT_SETTING);
    EXPECT_TRUE(malformed.configuration_error());
    EXPECT_FALSE(malformed.outcome_unknown());
    EXPECT_NE(std::string(malformed.what()).find("KORVANE_TIMEOUT_MS"), std::string::npos) << malformed.what();
    EXPECT_NO_THROW(login());
}

TEST(CppApiText, EveryCodeHasItsOwnText) {
    const std::int32_t library_codes[] = {ERR_NONE,           ERR_SUCCESS,          ERR_WINSOCK_STARTUP,
                                          ERR_WINSOCK_VERSION, ERR_WINSOCK_CLEANUP, ERR_EMPTY_RIGHTS_TARGET,
                                          ERR_LIST_TOO_LONG,  ERR_NETWORK_START,    ERR_NO_SESSION,
                                          ERR_INVALID_ARGUMENT, ERR_NO_REPLY,        ERR_MANAGER_TOO_OLD,
                                          ERR_NO_PASSWORD_KEY, ERR_BAD_TIMEOUT_SETTING, ERR_TIMED_OUT,
                                          korvane::API_ERR_SESSION_IN_USE};
    std::set<std::string> texts;
    for (std::int32_t code : library_codes) {
        const std::string text = korvane::error_text(code);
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
        EXPECT_EQ(korvane::error_name(status), "STATUS_" + std::to_string(status));
    }
    EXPECT_NE(korvane::error_text(200).find("status 200"), std::string::npos);
}

TEST(CppApiText, ConversionsAndTargets) {
    struct Utf8Case {
        std::string utf8;
        std::u16string utf16; // empty with `valid` false: refused
        bool valid;
    };
    const std::vector<Utf8Case> cases = {
        {"abc", u"abc", true},
        {"\xC3\xBC\xE2\x82\xAC", u"\u00FC\u20AC", true},
        {"\xF0\x9F\x98\x80", u"\U0001F600", true},
        {"\xC3", u"", false},             // truncated
        {"\xC0\xAF", u"", false},         // overlong
        {"\xE0\x80\xAF", u"", false},     // overlong
        {"\xED\xA0\x80", u"", false},     // an encoded surrogate
        {"\xF4\x90\x80\x80", u"", false}, // beyond U+10FFFF
        {"\x80", u"", false},             // stray continuation byte
    };
    for (const Utf8Case &c : cases) {
        SCOPED_TRACE(c.utf8);
        if (c.valid) {
            EXPECT_EQ(korvane::to_utf16(c.utf8), c.utf16);
            EXPECT_EQ(korvane::to_utf8(c.utf16), c.utf8);
        } else {
            EXPECT_EQ(error_of([&] { korvane::to_utf16(c.utf8); }).code(), ERR_INVALID_ARGUMENT);
        }
    }
    const std::u16string lone = u"a\xD800z";
    EXPECT_EQ(error_of([&] { korvane::to_utf8(lone); }).code(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(korvane::to_utf8(lone, korvane::Conversion::replace), "a\xEF\xBF\xBDz");

    const std::array<std::uint8_t, 8> target = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F, 0xFF};
    EXPECT_EQ(korvane::target_to_hex(target), "001a2b3c4d5e6fff");
    EXPECT_EQ(korvane::target_from_hex("001A2B3C4D5E6FFF"), target);
    for (const char *bad : {"001a2b3c4d5e6ff", "001a2b3c4d5e6fff0", "001a2b3c4d5e6ffg", ""})
        EXPECT_EQ(error_of([&] { korvane::target_from_hex(bad); }).code(), ERR_INVALID_ARGUMENT) << bad;
}

} // namespace

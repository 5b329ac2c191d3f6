// korvane console over HTTP against a real korvane-manager: who may speak
// to it (the URL's token, the cookie, Host, Origin and the CSRF token, the
// size of a body), and what its API does, each change checked against the
// manager with the tool's own commands.
#include "harness.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using harness::EnvChanges;
using harness::Result;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_whole(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A korvane console on an address of the tests' range of its own (port 0:
// a free one), for `manager`, its output in files of its own folder.
class Console {
public:
    // `globals`: global options before the command (a --config); `key_file`:
    // the password key's file, the manager's when empty.
    explicit Console(const harness::Manager &manager, const std::vector<std::string> &options = {},
                     const std::vector<std::string> &globals = {}, const std::string &key_file = {})
        : lease_(test_net::TakeAddress()) {
        test_process::Launch launch;
        launch.argv = {KORVANE_CLI_BIN, "--no-prompt", "--manager", manager.address()};
        launch.argv.insert(launch.argv.end(), globals.begin(), globals.end());
        for (const std::string &word : {std::string("console"), std::string("--listen"), lease_.text() + ":0"})
            launch.argv.push_back(word);
        launch.argv.insert(launch.argv.end(), options.begin(), options.end());
        launch.environment = harness::child_environment(
            {{"KORVANE_PASSWORD_KEY_FILE", key_file.empty() ? manager.key_file() : key_file}});
        launch.input = test_process::Stream::Null();
        launch.output = test_process::Stream::File(dir_.file("out"));
        launch.error = test_process::Stream::File(dir_.file("err"));
        launch.newSession = true;
        process_ = test_process::Process(launch);
        if (!process_.started()) throw std::runtime_error("cannot start korvane console");
        // Bounded wait for the URL's line.
        const auto deadline = harness::Clock::now() + 20s;
        while (read_whole(dir_.file("out")).find('\n') == std::string::npos) {
            int status = 0;
            if (process_.Ended(&status)) throw std::runtime_error("korvane console ended:\n" + errors());
            if (harness::Clock::now() > deadline) throw std::runtime_error("korvane console printed no URL");
            std::this_thread::sleep_for(10ms);
        }
        url_ = read_whole(dir_.file("out"));
        url_.pop_back();
        const std::string prefix = "http://" + lease_.text() + ":";
        if (url_.rfind(prefix, 0) != 0) throw std::runtime_error("unexpected URL " + url_);
        port_ = std::stoi(url_.substr(prefix.size()));
        token_ = url_.substr(url_.find("token=") + 6);
    }
    ~Console() { (void)process_.Stop(15s); }
    Console(const Console &) = delete;
    Console &operator=(const Console &) = delete;

    const std::string &url() const { return url_; }
    const std::string &token() const { return token_; }
    std::string host() const { return lease_.text() + ":" + std::to_string(port_); }
    std::string origin() const { return "http://" + host(); }
    std::string cookie_name() const { return "korvane_console_" + std::to_string(port_); }
    std::string errors() const { return read_whole(dir_.file("err")); }
    httplib::Client client() const {
        httplib::Client client(lease_.text(), port_);
        client.set_read_timeout(30, 0);
        return client;
    }
    httplib::Headers bearer() const { return {{"Authorization", "Bearer " + token_}}; }

    // The Bearer token's call of the API; its document.
    Json get(const std::string &path, int status = 200) const {
        auto reply = client().Get(path.c_str(), bearer());
        return document(reply, status, path);
    }
    Json post(const std::string &path, const Json &body, int status = 200) const {
        auto reply = client().Post(path.c_str(), bearer(), body.dump(), "application/json");
        return document(reply, status, path);
    }
    // Signals the console and gives its exit code (-1 when it did not end in time).
    int stop(int signal) {
        process_.Signal(signal);
        int status = 0;
        if (!process_.WaitFor(20s, &status)) return -1;
        return test_process::Process::ExitCode(status);
    }

private:
    static Json document(const httplib::Result &reply, int status, const std::string &path) {
        if (!reply) throw std::runtime_error("no reply to " + path);
        EXPECT_EQ(reply->status, status) << path << ": " << reply->body;
        return Json::parse(reply->body);
    }

    harness::TempDir dir_;
    test_net::Lease lease_;
    test_process::Process process_;
    std::string url_;
    std::string token_;
    int port_ = 0;
};

class ConsoleTest : public harness::ToolSuite<ConsoleTest> {
protected:
    void SetUp() override { console_ = std::make_unique<Console>(*manager_); }
    void TearDown() override { console_.reset(); }

    void log_in() const {
        const Json doc = console_->post("/api/login", {{"password", manager_->admin_password()}});
        ASSERT_TRUE(doc["ok"].get<bool>()) << doc.dump();
    }
    // The tool's JSON of a command, against the suite's manager.
    static Json tool_json(const std::vector<std::string> &args) {
        std::vector<std::string> all = {"--json"};
        all.insert(all.end(), args.begin(), args.end());
        const Result result = korvane(all);
        EXPECT_EQ(result.exit_code, 0) << harness::describe(result);
        return Json::parse(result.out);
    }
    static void add_user(const std::string &name, const std::vector<std::string> &rights) {
        const std::string password = file("pw-" + name, "secret-" + name.substr(0, 4) + "\n");
        ASSERT_EQ(korvane({"users", "add", name, "--new-password-file", password}).exit_code, 0);
        if (rights.empty()) return;
        std::vector<std::string> args = {"rights", "set", name};
        args.insert(args.end(), rights.begin(), rights.end());
        ASSERT_EQ(korvane(args).exit_code, 0);
    }
    static std::vector<std::string> user_names() {
        std::vector<std::string> names;
        const Json list = tool_json({"users", "list"});
        for (const Json &user : list["users"]) names.push_back(user["name"]);
        return names;
    }
    // The manager's log once it holds `lists` user-list requests (bounded, 10 s).
    static std::string log_with_lists(std::size_t lists) {
        const auto deadline = harness::Clock::now() + 10s;
        std::string log = manager_->log_text();
        while (harness::count(log, "command=list ") < lists && harness::Clock::now() < deadline) {
            std::this_thread::sleep_for(10ms);
            log = manager_->log_text();
        }
        return log;
    }
    // The requests in the manager's log after one user list of the
    // console's, which comes after every request sent before it.
    std::size_t requests_after_a_list() const {
        const std::size_t lists = harness::count(manager_->log_text(), "command=list ");
        console_->get("/api/users");
        return harness::count(log_with_lists(lists + 1), "command=");
    }

    std::unique_ptr<Console> console_;
};

// The URL's token is exchanged for a cookie of this console's port, and the
// page comes back without it; every response carries the page's rules.
TEST_F(ConsoleTest, TokenBecomesAStrictCookieAndThePageItsRules) {
    auto reply = console_->client().Get(("/?token=" + console_->token()).c_str());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 303);
    EXPECT_EQ(reply->get_header_value("Location"), "/");
    const std::string cookie = reply->get_header_value("Set-Cookie");
    EXPECT_EQ(cookie.rfind(console_->cookie_name() + "=", 0), 0u) << cookie;
    for (const char *attribute : {"; HttpOnly", "; SameSite=Strict", "; Path=/"})
        EXPECT_NE(cookie.find(attribute), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find(console_->token()), std::string::npos) << "the cookie is not the URL's token";

    const std::string session = cookie.substr(0, cookie.find(';'));
    auto page = console_->client().Get("/", {{"Cookie", session}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("<script src=\"/console.js\""), std::string::npos);
    EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'");
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(page->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(page->get_header_value("Referrer-Policy"), "no-referrer");
    for (const char *file : {"/console.js", "/console.css"}) {
        auto asset = console_->client().Get(file, {{"Cookie", session}});
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->status, 200) << file;
        EXPECT_GT(asset->body.size(), 100u) << file;
    }
    // The session from the cookie, with the CSRF token for the page's changes.
    auto state = console_->client().Get("/api/session", {{"Cookie", session}});
    ASSERT_TRUE(state);
    const Json doc = Json::parse(state->body);
    EXPECT_EQ(doc["csrf"].get<std::string>().size(), 32u);
    EXPECT_EQ(doc["default_manager"], manager_->address());
}

// Each request that lacks what it needs is refused before the API, and
// nothing reaches the manager.
TEST_F(ConsoleTest, RefusedRequestsSendNothingToTheManager) {
    log_in();
    auto reply = console_->client().Get(("/?token=" + console_->token()).c_str());
    ASSERT_TRUE(reply);
    const std::string cookie = reply->get_header_value("Set-Cookie");
    const std::string session = cookie.substr(0, cookie.find(';'));
    auto state = console_->client().Get("/api/session", {{"Cookie", session}});
    ASSERT_TRUE(state);
    const std::string csrf = Json::parse(state->body)["csrf"];
    const std::string add = Json{{"name", "mallory"}, {"password", "mallory-pw"}}.dump();
    const std::string big(17u << 20, ' ');
    const std::size_t before = requests_after_a_list();

    struct Case {
        const char *what;
        httplib::Headers headers;
        const std::string &body;
        int status;
    };
    const std::string wrong_token(32, 'a');
    const Case cases[] = {
        {"no token, no cookie", {}, add, 401},
        {"a wrong Bearer token", {{"Authorization", "Bearer " + wrong_token}}, add, 401},
        {"the token as a cookie", {{"Cookie", console_->cookie_name() + "=" + console_->token()}}, add, 401},
        {"a foreign Host",
         {{"Host", "rebound.example:" + console_->host().substr(console_->host().find(':') + 1)},
          {"Authorization", "Bearer " + console_->token()}},
         add,
         421},
        {"a cross-origin POST",
         {{"Cookie", session}, {"Origin", "http://evil.example"}, {"X-CSRF-Token", csrf}},
         add,
         403},
        {"no Origin", {{"Cookie", session}, {"X-CSRF-Token", csrf}}, add, 403},
        {"no CSRF token", {{"Cookie", session}, {"Origin", console_->origin()}}, add, 403},
        {"a wrong CSRF token",
         {{"Cookie", session}, {"Origin", console_->origin()}, {"X-CSRF-Token", wrong_token}},
         add,
         403},
        {"a body over 16 MiB", {{"Authorization", "Bearer " + console_->token()}}, big, 413},
    };
    for (const Case &c : cases) {
        auto refused = console_->client().Post("/api/users/add", c.headers, c.body, "application/json");
        ASSERT_TRUE(refused) << c.what;
        EXPECT_EQ(refused->status, c.status) << c.what << ": " << refused->body;
        if (c.status != 413) {
            EXPECT_FALSE(Json::parse(refused->body)["ok"].get<bool>()) << c.what;
        }
    }
    // A GET from a foreign Host is refused too: a rebound name reads nothing.
    auto rebound = console_->client().Get("/api/users", {{"Host", "rebound.example"}, {"Cookie", session}});
    ASSERT_TRUE(rebound);
    EXPECT_EQ(rebound->status, 421);
    // Only the second list came after.
    EXPECT_EQ(requests_after_a_list(), before + 1) << "a refused request reached the manager";
    for (const std::string &name : user_names()) EXPECT_NE(name, "mallory");

    // The browser's own change, with all it needs, is taken.
    auto taken = console_->client().Post("/api/users/add",
                                         {{"Cookie", session}, {"Origin", console_->origin()}, {"X-CSRF-Token", csrf}},
                                         Json{{"name", "trudy"}, {"password", "trudy-pw1"}}.dump(), "application/json");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->status, 200) << taken->body;
    const std::vector<std::string> names = user_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "trudy"), names.end());
}

// A user added with two rights, a cell changed and one removed through the
// plan, then renamed and deleted: each step as the tool reads the manager.
TEST_F(ConsoleTest, ChangesRoundTripThroughThePlan) {
    log_in();
    const Json added = console_->post(
        "/api/users/add",
        {{"name", "carol"},
         {"password", "carol-pw1"},
         {"rights", {{{"target", "00000000000000c1"}, {"level", 1}}, {{"target", "00000000000000c2"}, {"level", 0}}}}});
    EXPECT_EQ(added["message"], "added user carol");
    Json shown = tool_json({"rights", "show", "carol"});
    EXPECT_EQ(shown["rights"], Json::parse(R"([{"target":"00000000000000c1","level":1},
                                               {"target":"00000000000000c2","level":0}])"));

    const Json matrix = console_->get("/api/matrix?user_filter=carol&target_filter=00000000000000c");
    ASSERT_EQ(matrix["rows"].size(), 1u);
    EXPECT_EQ(matrix["targets"], Json::parse(R"([{"target":"00000000000000c1"},{"target":"00000000000000c2"}])"));
    EXPECT_EQ(matrix["rows"][0]["cells"], Json::parse("[1, 0]")) << "level 0 is a right, shown as 0";

    const Json plan =
        console_->post("/api/plan", {{"edits",
                                      {{{"user", "carol"}, {"target", "00000000000000c1"}, {"level", 2}},
                                       {{"user", "carol"}, {"target", "00000000000000c2"}, {"level", nullptr}},
                                       {{"user", "carol"}, {"target", "00000000000000c3"}, {"level", 0}}}}});
    ASSERT_EQ(plan["plan"]["changes"].size(), 1u) << plan.dump();
    EXPECT_EQ(plan["plan"]["changes"][0]["line"],
              "~ carol rights: +00000000000000c3:0 -00000000000000c2:0 00000000000000c1:1->2");
    // Shown, not made.
    EXPECT_EQ(tool_json({"rights", "show", "carol"})["rights"].size(), 2u);

    const Json applied = console_->post("/api/apply", {{"plan", plan["plan"]["id"]}});
    EXPECT_TRUE(applied["ok"].get<bool>()) << applied.dump();
    EXPECT_EQ(applied["summary"]["succeeded"], 1);
    shown = tool_json({"rights", "show", "carol"});
    EXPECT_EQ(shown["rights"], Json::parse(R"([{"target":"00000000000000c1","level":2},
                                               {"target":"00000000000000c3","level":0}])"));
    // A plan is carried out once.
    const Json again = console_->post("/api/apply", {{"plan", plan["plan"]["id"]}}, 400);
    EXPECT_FALSE(again["ok"].get<bool>());

    console_->post("/api/users/rename", {{"name", "carol"}, {"new_name", "caroline"}});
    std::vector<std::string> names = user_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "caroline"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "carol"), names.end());
    console_->post("/api/users/delete", {{"name", "caroline"}});
    names = user_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "caroline"), names.end());
}

// A pasted state file: the plan as diff shows it, the new user's password
// asked for, the apply, and the refusals (a password_file, a manager that
// changed since the plan).
TEST_F(ConsoleTest, PastedStateIsPlannedThenApplied) {
    add_user("hank", {"00000000000000f1:1"});
    log_in();
    const std::string state =
        "[users.hank]\nrights = { \"00000000000000f1\" = 2 }\n"
        "[users.ivy]\nrights = { \"00000000000000f2\" = 0, \"00000000000000f3\" = 1 }\n";
    Json plan = console_->post("/api/state/plan", {{"text", state}, {"format", "toml"}});
    const std::string text = plan["plan"]["text"];
    EXPECT_NE(text.find("+ user ivy"), std::string::npos) << text;
    EXPECT_NE(text.find("~ user hank\n    ~ 00000000000000f1:1 -> 2"), std::string::npos) << text;
    EXPECT_EQ(plan["plan"]["passwords_needed"], Json::parse(R"(["ivy"])"));
    EXPECT_EQ(tool_json({"rights", "show", "hank"})["rights"][0]["level"], 1) << "a plan changes nothing";

    Json refused = console_->post("/api/state/apply", {{"plan", plan["plan"]["id"]}}, 400);
    EXPECT_EQ(refused["error"]["message"], "no password for user ivy");
    plan = console_->post("/api/state/plan", {{"text", state}, {"format", "toml"}});
    const Json applied =
        console_->post("/api/state/apply", {{"plan", plan["plan"]["id"]}, {"passwords", {{"ivy", "ivy-pw-01"}}}});
    EXPECT_TRUE(applied["ok"].get<bool>()) << applied.dump();
    EXPECT_EQ(applied["summary"]["applied"], 3) << "ivy added, ivy's rights and hank's";
    EXPECT_EQ(tool_json({"rights", "show", "hank"})["rights"],
              Json::parse(R"([{"target":"00000000000000f1","level":2}])"));
    EXPECT_EQ(tool_json({"rights", "show", "ivy"})["rights"].size(), 2u);

    // Streamed: each change as an event as it is made, then the summary.
    plan = console_->post("/api/state/plan",
                          {{"text", "[users.hank]\nrights = {}\n[users.ivy]\nrights = {}\n"}, {"format", "toml"}});
    auto stream = console_->client().Post("/api/state/apply?stream=1", console_->bearer(),
                                          Json{{"plan", plan["plan"]["id"]}}.dump(), "application/json");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(stream->body.rfind("event: change\ndata: {\"line\":\"~ hank rights: -00000000000000f1:2\"", 0), 0u)
        << stream->body;
    EXPECT_EQ(harness::count(stream->body, "event: change\n"), 2u) << stream->body;
    EXPECT_NE(stream->body.find("event: summary\ndata: {\"ok\":true"), std::string::npos) << stream->body;
    EXPECT_TRUE(tool_json({"rights", "show", "ivy"})["rights"].empty());
    EXPECT_FALSE(console_->post("/api/apply/stop", Json::object())["under_way"].get<bool>());

    // The state may not name a file for the console to read.
    refused = console_->post("/api/state/plan",
                             {{"text", "[users.jack]\nrights = {}\npassword_file = \"/etc/shadow\"\n"}}, 400);
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("password_file is refused"), std::string::npos)
        << refused.dump();
    EXPECT_EQ(refused["error"]["message"].get<std::string>().find("/tmp"), std::string::npos) << refused.dump();
    refused = console_->post("/api/state/plan", {{"text", "[users.jack\n"}}, 400);
    EXPECT_EQ(refused["error"]["message"].get<std::string>().rfind("the pasted state, line 1", 0), 0u)
        << refused.dump();

    // Drift: the manager changed after the plan was shown.
    plan = console_->post("/api/state/plan", {{"text", "[users.hank]\nrights = {}\n"}, {"format", "toml"}});
    ASSERT_EQ(korvane({"rights", "set", "hank", "00000000000000f4:0"}).exit_code, 0);
    refused = console_->post("/api/state/apply", {{"plan", plan["plan"]["id"]}}, 400);
    EXPECT_EQ(refused["error"]["message"], "the manager changed since the plan was shown; nothing was changed");
    EXPECT_EQ(tool_json({"rights", "show", "hank"})["rights"].size(), 1u);
}

// A row copied to another user replaces its table in the plan.
TEST_F(ConsoleTest, CopiedRowReplacesTheTable) {
    add_user("dave", {"00000000000000d1:2", "00000000000000d2:1"});
    add_user("erin", {"00000000000000e1:0"});
    log_in();
    const Json plan = console_->post("/api/plan", {{"copies", {{{"from", "dave"}, {"to", "erin"}}}}});
    ASSERT_EQ(plan["plan"]["changes"].size(), 1u) << plan.dump();
    console_->post("/api/apply", {{"plan", plan["plan"]["id"]}});
    EXPECT_EQ(tool_json({"rights", "show", "erin"})["rights"], tool_json({"rights", "show", "dave"})["rights"]);
}

// The manager's refusals and the tool's own come back in the tool's words.
TEST_F(ConsoleTest, RefusalsComeBackInTheToolsWords) {
    add_user("frank", {});
    log_in();
    Json refused = console_->post("/api/users/add", {{"name", "frank"}, {"password", "frank-pw1"}}, 409);
    EXPECT_EQ(refused["error"]["source"], "manager");
    EXPECT_EQ(refused["error"]["exit_code"], 1);
    EXPECT_EQ(refused["error"]["message"], "adding user frank failed");
    EXPECT_FALSE(refused["error"]["hint"].get<std::string>().empty());

    // 7 emoji are 14 UTF-16 units, and a name; an 8th is refused with the tool's message.
    const std::string seven = "\U0001F600\U0001F601\U0001F602\U0001F603\U0001F604\U0001F605\U0001F606";
    console_->post("/api/users/add", {{"name", seven}, {"password", "emoji-pw1"}});
    refused = console_->post("/api/users/add", {{"name", seven + "\U0001F607"}, {"password", "emoji-pw1"}}, 400);
    EXPECT_EQ(refused["error"]["exit_code"], 2);
    const Result tool =
        korvane({"users", "add", seven + "\U0001F607", "--new-password-file", file("pw-emoji", "emoji-pw1\n")});
    EXPECT_NE(tool.err.find(refused["error"]["message"].get<std::string>()), std::string::npos) << tool.err;

    refused = console_->post("/api/plan",
                             {{"edits", {{{"user", "frank"}, {"target", "0000000000000000"}, {"level", 1}}}}}, 400);
    EXPECT_EQ(refused["error"]["message"], "the all-zero target names no target");
}

// Every name comes back raw and in the tool's escaped form, which hides
// nothing: a bidirectional control shows as its escape.
TEST_F(ConsoleTest, NamesComeBackRawAndEscaped) {
    const std::string tricky = "a\u202Eb<i>\"";
    log_in();
    console_->post("/api/users/add", {{"name", tricky}, {"password", "tricky-pw1"}});
    const Json users = console_->get("/api/users?filter=%3Ci%3E");
    ASSERT_EQ(users["users"].size(), 1u) << users.dump();
    EXPECT_EQ(users["users"][0]["name"], tricky);
    EXPECT_EQ(users["users"][0]["shown"], "a\\u202Eb<i>\"");
    // The escaped form names the user in a call, as on the command line.
    const Json rights = console_->get("/api/rights?name=a%5Cu202eb%3Ci%3E%22");
    EXPECT_EQ(rights["user"], tricky);
}

// The manager changed after the plan was shown: the apply changes nothing.
TEST_F(ConsoleTest, ApplyRefusedWhenTheManagerChangedSinceThePlan) {
    add_user("gina", {"0000000000000091:1"});
    log_in();
    const Json plan =
        console_->post("/api/plan", {{"edits", {{{"user", "gina"}, {"target", "0000000000000091"}, {"level", 2}}}}});
    ASSERT_EQ(korvane({"rights", "set", "gina", "0000000000000092:0"}).exit_code, 0);
    const Json refused = console_->post("/api/apply", {{"plan", plan["plan"]["id"]}}, 400);
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("the manager changed since the plan was shown"),
              std::string::npos);
    EXPECT_EQ(tool_json({"rights", "show", "gina"})["rights"],
              Json::parse(R"([{"target":"0000000000000092","level":0}])"));
}

// Without a login the API says so, and a lost manager shows the tool's message.
TEST_F(ConsoleTest, LoggedOutAndStoppedConsoleEndTheSession) {
    Json refused = console_->get("/api/users", 400);
    EXPECT_EQ(refused["error"]["message"], "not logged in to a manager");
    refused = console_->post("/api/login", {{"password", "wrong-pw-1"}}, 409);
    EXPECT_EQ(refused["error"]["source"], "manager");
    log_in();
    EXPECT_TRUE(console_->get("/api/session")["logged_in"].get<bool>());
    console_->post("/api/logout", Json::object());
    EXPECT_FALSE(console_->get("/api/session")["logged_in"].get<bool>());
    log_in();
    EXPECT_EQ(console_->stop(SIGTERM), 143) << console_->errors();
    // Every login the manager took has its log-out (bounded wait, 10 s): a
    // refused login has none.
    const auto balanced = [](const std::string &log) {
        return harness::count(log, "command=login status=1 ") == harness::count(log, "command=logout ");
    };
    const auto deadline = harness::Clock::now() + 10s;
    std::string log = manager_->log_text();
    for (; !balanced(log) && harness::Clock::now() < deadline; log = manager_->log_text())
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(balanced(log)) << log;
}

// The grid at the wire's scale: 295 users holding 2,000 distinct targets
// between them, read a page of rows and a page of columns at a time, with
// the administrator's labels beside the targets.
class ConsoleScaleTest : public harness::ToolSuite<ConsoleScaleTest> {
protected:
    static constexpr std::size_t USERS = 295;
    static constexpr std::size_t TARGETS = 2000;
    static constexpr std::size_t EACH = 7;  // 295 * 7 entries name every target at least once

    static std::string user(std::size_t i) {
        char name[8];
        std::snprintf(name, sizeof name, "mx%03zu", i);
        return name;
    }
    static std::string target(std::size_t t) {
        char hex[17];
        std::snprintf(hex, sizeof hex, "7a7a%012zx", t);
        return hex;
    }
    // The rights of user i: EACH targets from i * EACH on, levels 0 to 2 by turns.
    static std::map<std::string, int> rights(std::size_t i) {
        std::map<std::string, int> held;
        for (std::size_t j = 0; j < EACH; ++j) held[target((i * EACH + j) % TARGETS)] = static_cast<int>((i + j) % 3);
        return held;
    }

    static void SetUpTestSuite() {
        harness::ToolSuite<ConsoleScaleTest>::SetUpTestSuite();
        std::string users;
        std::string tables;
        for (std::size_t i = 0; i < USERS; ++i) {
            users += user(i) + "\tpw-" + user(i) + "\n";
            tables += user(i);
            for (const auto &[t, level] : rights(i)) tables += " " + t + ":" + std::to_string(level);
            tables += "\n";
        }
        ASSERT_EQ(korvane({"users", "add", "--from", file("users.tsv", users)}).exit_code, 0);
        ASSERT_EQ(korvane({"rights", "set", "--from", file("rights.txt", tables)}).exit_code, 0);
    }
};

TEST_F(ConsoleScaleTest, PagesOfRowsAndColumnsHoldWhatTheManagerHolds) {
    const std::string labels =
        file("labels.toml", "7a7a0000000007cf = \"north <gate>\"\n7a7a000000000001 = \"lobby\"\n");
    const std::string profile = file("console.conf", "labels = \"" + labels + "\"\n");
    Console console(*manager_, {}, {"--config", profile});
    console.post("/api/login", {{"password", manager_->admin_password()}});

    struct Page {
        std::size_t users_from;
        std::size_t targets_from;
        std::size_t rows;
        std::size_t columns;
    };
    for (const Page &page : {Page{0, 0, 50, 50}, Page{250, 1950, 45, 50}, Page{100, 1000, 50, 50}}) {
        const std::string path =
            "/api/matrix?user_filter=mx&target_filter=7a7a&users_from=" + std::to_string(page.users_from) +
            "&targets_from=" + std::to_string(page.targets_from);
        const Json doc = console.get(path);
        EXPECT_EQ(doc["users_total"], USERS);
        EXPECT_EQ(doc["targets_total"], TARGETS);
        ASSERT_EQ(doc["rows"].size(), page.rows) << path;
        ASSERT_EQ(doc["targets"].size(), page.columns) << path;
        for (std::size_t c = 0; c < page.columns; ++c)
            EXPECT_EQ(doc["targets"][c]["target"], target(page.targets_from + c)) << "targets in order";
        for (std::size_t r = 0; r < page.rows; ++r) {
            const std::size_t i = page.users_from + r;
            const Json &row = doc["rows"][r];
            ASSERT_EQ(row["name"], user(i));
            const std::map<std::string, int> held = rights(i);
            for (std::size_t c = 0; c < page.columns; ++c) {
                const auto found = held.find(target(page.targets_from + c));
                const Json expected = found == held.end() ? Json(nullptr) : Json(found->second);
                EXPECT_EQ(row["cells"][c], expected) << user(i) << " " << target(page.targets_from + c);
            }
        }
    }

    // The labels stand beside their targets, escaped for the page, and the target filter finds them.
    const Json labelled = console.get("/api/matrix?user_filter=mx&target_filter=gate");
    ASSERT_EQ(labelled["targets"].size(), 1u) << labelled.dump();
    EXPECT_EQ(labelled["targets"][0]["target"], "7a7a0000000007cf");
    EXPECT_EQ(labelled["targets"][0]["label"], "north <gate>");
    EXPECT_EQ(labelled["targets"][0]["label_shown"], "north <gate>");
}

// A labels file that is not TARGET = "LABEL" stops the console before it listens.
TEST_F(ConsoleScaleTest, MalformedLabelsAreAConfigurationError) {
    const test_net::Lease lease = test_net::TakeAddress();
    struct Case {
        const char *text;
        const char *says;
    };
    for (const Case &c : {Case{"lobby = \"x\"\n", "lobby"}, Case{"7a7a000000000001 = 3\n", "not a string"},
                          Case{"7a7a000000000001 = \n", "line 1"}}) {
        const std::string profile = file("bad.conf", "labels = \"" + file("bad.toml", c.text) + "\"\n");
        const Result result =
            harness::run({KORVANE_CLI_BIN, "--config", profile, "console", "--listen", lease.text() + ":0"},
                         {{"KORVANE_PASSWORD_KEY_FILE", manager_->key_file()}});
        EXPECT_EQ(result.exit_code, 4) << c.text << harness::describe(result);
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
    }
}

// A manager that went away is shown with the tool's message, the session is
// closed, and the page can log in again (here: to a manager that is back).
TEST(ConsoleLostManager, ShowsTheToolsMessageAndLetsThePageLogInAgain) {
    std::optional<harness::Manager> manager;
    manager.emplace(std::vector<harness::ServerEntry>{});
    // The key outlives the first manager's folder.
    const harness::TempDir keys;
    harness::write_file(keys.file("key"), manager->key() + "\n");
    Console console(*manager, {}, {}, keys.file("key"));
    console.post("/api/login", {{"password", manager->admin_password()}});
    const std::string key = manager->key();
    const std::string admin = manager->admin_password();
    const std::string address = manager->address();
    manager.reset();
    const Json lost = console.get("/api/users", 502);
    EXPECT_EQ(lost["error"]["exit_code"], 3) << lost.dump();
    EXPECT_NE(lost["error"]["message"].get<std::string>().find("listing users failed"), std::string::npos)
        << lost.dump();
    EXPECT_FALSE(console.get("/api/session")["logged_in"].get<bool>());

    harness::Manager back({}, {}, key, admin);
    const Json again = console.post("/api/login", {{"manager", back.address()}, {"password", admin}});
    EXPECT_TRUE(again["logged_in"].get<bool>()) << again.dump();
    EXPECT_EQ(again["manager"], back.address());
    EXPECT_NE(back.address(), address);
    EXPECT_TRUE(console.get("/api/users")["ok"].get<bool>());
}

// A manager that fails in the middle of an apply: the summary says what was
// applied, what failed (with the tool's hint on checking it) and what was not run.
TEST(ConsoleFaultyManager, ApplyStopsAtTheFailureAndSaysWhatRan) {
    harness::Manager manager({}, {"--inject", "no-reply@rights-table"});
    Console console(manager);
    console.post("/api/login", {{"password", manager.admin_password()}});
    const Json plan = console.post("/api/state/plan", {{"text",
                                                        "[users.kim]\nrights = { \"00000000000000b1\" = 1 }\n"
                                                        "[users.lee]\nrights = { \"00000000000000b2\" = 2 }\n"}});
    ASSERT_EQ(plan["plan"]["changes"].size(), 4u) << plan.dump();
    const Json applied =
        console.post("/api/state/apply",
                     {{"plan", plan["plan"]["id"]}, {"passwords", {{"kim", "kim-pw-001"}, {"lee", "lee-pw-001"}}}});
    EXPECT_FALSE(applied["ok"].get<bool>());
    EXPECT_EQ(applied["summary"], Json::parse(R"({"changes":4,"applied":2,"failed":1,"not_run":1,"stopped":false})"));
    ASSERT_EQ(applied["results"].size(), 3u) << applied.dump();
    const Json &failure = applied["results"][2]["result"]["error"];
    EXPECT_EQ(failure["exit_code"], 3) << failure.dump();
    EXPECT_EQ(failure["message"].get<std::string>().rfind("setting the rights of kim failed", 0), 0u) << failure.dump();
}

// Passwords are never logged nor sent back, even with --verbose, which
// describes every call.
TEST(ConsolePasswords, AreNeitherLoggedNorSentBack) {
    harness::Manager manager({});
    Console console(manager, {}, {"--verbose"});
    const Json login = console.post("/api/login", {{"password", manager.admin_password()}});
    const Json added = console.post("/api/users/add", {{"name", "nina"}, {"password", "nina-secret-7"}});
    const Json changed = console.post("/api/users/passwd", {{"name", "nina"}, {"password", "nina-other-8"}});
    EXPECT_EQ(console.stop(SIGINT), 130);
    const std::string said = console.errors();
    EXPECT_NE(said.find("call=add"), std::string::npos) << "--verbose describes the calls: " << said;
    for (const std::string &secret :
         {manager.admin_password(), std::string("nina-secret-7"), std::string("nina-other-8")}) {
        EXPECT_EQ(said.find(secret), std::string::npos) << secret;
        for (const Json *doc : {&login, &added, &changed}) EXPECT_EQ(doc->dump().find(secret), std::string::npos);
    }
}

// After --idle-s without a request the console logs out of the manager.
TEST(ConsoleIdle, LogsOutAfterTheIdleTime) {
    harness::Manager manager({});
    Console console(manager, {"--idle-s", "1"});
    console.post("/api/login", {{"password", manager.admin_password()}});
    // Bounded wait (10 s) for the log-out; looking at the session is no request to the manager.
    const auto deadline = harness::Clock::now() + 10s;
    while (console.get("/api/session")["logged_in"].get<bool>() && harness::Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(console.get("/api/session")["logged_in"].get<bool>());
    EXPECT_NE(console.errors().find("logged out after 1 s idle"), std::string::npos) << console.errors();
    const Json refused = console.get("/api/users", 400);
    EXPECT_EQ(refused["error"]["message"], "not logged in to a manager");
}

// Where the console may listen, and a port already taken.
TEST(ConsoleListen, RefusesAddressesOffLoopbackAndATakenPort) {
    const EnvChanges env = {{"KORVANE_PASSWORD_KEY", harness::random_hex(48)}};
    for (const char *listen : {"0.0.0.0:0", "192.168.1.1:8080", "localhost:0", "127.0.0.1:70000", "127.0.0.1"}) {
        const Result result = harness::run({KORVANE_CLI_BIN, "console", "--listen", listen}, env);
        EXPECT_EQ(result.exit_code, 2) << listen << "\n" << harness::describe(result);
        EXPECT_NE(result.err.find("--listen"), std::string::npos) << result.err;
    }
    harness::SilentListener taken;
    const Result result = harness::run({KORVANE_CLI_BIN, "console", "--listen", taken.address() + ":9734"}, env);
    EXPECT_EQ(result.exit_code, 2) << harness::describe(result);
    EXPECT_NE(result.err.find("cannot listen on " + taken.address() + ":9734"), std::string::npos) << result.err;
}

}  // namespace

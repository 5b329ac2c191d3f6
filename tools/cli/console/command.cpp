// korvane console: its options, the HTTP server (cpp-httplib) on a loopback
// address, the URL with its token, the checks every request passes, the
// page's files and the API, and the log-out when the console stops.
#include "console/api.h"
#include "console/console.h"
#include "console/listen.h"
#include "console/page.h"

#include "output/escape.h"
#include "output/failures.h"
#include "session/interrupt.h"

#include "support/wipe.h"

#include <httplib.h>
#include <CLI/CLI.hpp>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

extern char **environ;

namespace cli {

namespace {

// A state file is at most 16 MiB, above the largest valid state; every
// request body is bounded by it.
constexpr std::size_t BODY_MAX = 16u << 20;
// Connections served at once.
constexpr std::size_t CONNECTIONS = 8;
// After the last tab said it closed, the session stays this long for a
// reload (which opens a tab again).
constexpr auto LAST_TAB_GRACE = std::chrono::seconds(5);

struct ConsoleOptions {
    std::string listen = "127.0.0.1:0";
    bool open = false;
    long long idle_s = 900;
};

ConsoleOptions options;

}  // namespace

void console_options(CLI::App &command, Request &, bool) {
    command
        .add_option("--listen", options.listen,
                    "listen on ADDR:PORT, a loopback address (default 127.0.0.1:0, a free port)")
        ->type_name("ADDR:PORT");
    command.add_flag("--open", options.open, "open the page in the user's browser (xdg-open)");
    command
        .add_option("--idle-s", options.idle_s, "log out of the manager after SECONDS without a request (default 900)")
        ->type_name("SECONDS");
}

namespace console {

namespace {

// The tabs of the page that said they are open; when the last one closes,
// the session ends after LAST_TAB_GRACE.
struct Tabs {
    std::mutex mutex;
    int open = 0;
    std::optional<std::chrono::steady_clock::time_point> last_closed;
};

struct Server {
    Server(const Listen &where, const Globals &globals, Labels labels)
        : listen(where), keys{random_secret(), random_secret(), random_secret()}, api(globals, std::move(labels)) {}
    Listen listen;
    Keys keys;
    Api api;
    Tabs tabs;
    httplib::Server http;
};

void send_json(httplib::Response &response, const Reply &reply) {
    response.status = reply.status;
    response.set_content(write_json(reply.doc, false) + "\n", "application/json; charset=utf-8");
}

void refuse(httplib::Response &response, int status, const std::string &message) {
    Reply reply = failure_reply(tool_failure(EXIT_USAGE, message));
    reply.status = status;
    send_json(response, reply);
}

// GET /?token=TOKEN: the URL's token for the session cookie, and the page
// again without the token in its address.
void exchange_token(Server &server, const httplib::Request &request, httplib::Response &response) {
    if (!same_secret(request.get_param_value("token"), server.keys.token)) {
        refuse(response, 401, "the token is not this console's: open the URL that the console printed");
        return;
    }
    response.set_header("Set-Cookie",
                        cookie_name(server.listen) + "=" + server.keys.cookie + "; HttpOnly; SameSite=Strict; Path=/");
    response.set_redirect("/", 303);
}

// Every request: the Host header, then the token or the cookie, and for a
// change the Origin and the CSRF token. Handled when refused (or exchanged).
httplib::Server::HandlerResponse check(Server &server, const httplib::Request &request, httplib::Response &response) {
    Asked asked;
    asked.host = request.get_header_value("Host");
    asked.origin = request.get_header_value("Origin");
    asked.authorization = request.get_header_value("Authorization");
    asked.cookie = request.get_header_value("Cookie");
    asked.csrf = request.get_header_value("X-CSRF-Token");
    asked.changes = request.method != "GET" && request.method != "HEAD";
    if (asked.host == host_of(server.listen) && request.method == "GET" && request.path == "/" &&
        request.has_param("token")) {
        exchange_token(server, request, response);
        return httplib::Server::HandlerResponse::Handled;
    }
    const Verdict verdict = judge(asked, server.listen, server.keys);
    if (verdict == Verdict::allowed) return httplib::Server::HandlerResponse::Unhandled;
    refuse(response, verdict_status(verdict), verdict_text(verdict));
    return httplib::Server::HandlerResponse::Handled;
}

void serve_page(const httplib::Request &request, httplib::Response &response) {
    const std::string path = request.path == "/" ? "/index.html" : request.path;
    for (const PageFile &file : page_files())
        if (file.path == path) {
            response.set_content(file.bytes.data(), file.bytes.size(), std::string(file.type).c_str());
            return;
        }
    refuse(response, 404, "no such page");
}

// The request's JSON: a POST's body (wiped once read: it may hold a
// password), a GET's query as an object of strings.
Json request_json(const httplib::Request &request) {
    Json in = Json::object();
    if (request.method == "GET") {
        for (const auto &[key, value] : request.params) in[key] = value;
        return in;
    }
    std::string &body = const_cast<std::string &>(request.body);
    const auto wipe = [&] { WipeSecret(body.data(), body.size()); };
    try {
        if (!body.empty()) in = Json::parse(body);
    } catch (const nlohmann::json::exception &) {
        wipe();
        fail(EXIT_USAGE, "the request's body is not JSON");
    }
    wipe();
    if (!in.is_object()) fail(EXIT_USAGE, "the request's body is not a JSON object");
    return in;
}

// POST /api/tab {"open": true|false}: the page's tabs, for the log-out
// when the last one closes.
Reply tab(Server &server, const Json &in) {
    const bool opened = in.value("open", true);
    std::lock_guard lock(server.tabs.mutex);
    server.tabs.open = std::max(0, server.tabs.open + (opened ? 1 : -1));
    if (server.tabs.open == 0)
        server.tabs.last_closed = std::chrono::steady_clock::now();
    else
        server.tabs.last_closed.reset();
    return {200, {{"ok", true}, {"tabs", server.tabs.open}}};
}

// POST /api/state/apply?stream: the apply's progress as server-sent events,
// "change" for each change as it is made, then "summary" (the answer of the
// plain call) or "failure".
void stream_apply(Server &server, Json in, httplib::Response &response) {
    auto body = std::make_shared<Json>(std::move(in));
    response.set_chunked_content_provider("text/event-stream", [&server, body](std::size_t, httplib::DataSink &sink) {
        const auto send = [&sink](const char *event, const Json &data) {
            const std::string text = std::string("event: ") + event + "\ndata: " + write_json(data, false) + "\n\n";
            sink.write(text.data(), text.size());
        };
        try {
            const Reply reply = state_apply_streamed(server.api, *body, send);
            send("summary", reply.doc);
        } catch (const Failure &failure) {
            send("failure", failure_reply(failure).doc);
        } catch (const std::exception &error) {
            send("failure", failure_reply(tool_failure(EXIT_OTHER, error.what())).doc);
        }
        sink.done();
        return true;
    });
}

void serve_api(Server &server, const httplib::Request &request, httplib::Response &response) {
    Json in;
    try {
        in = request_json(request);
    } catch (const Failure &failure) {
        send_json(response, failure_reply(failure));
        return;
    }
    if (request.method == "POST" && request.path == "/api/tab") {
        send_json(response, tab(server, in));
        return;
    }
    if (request.method == "POST" && request.path == "/api/state/apply" && request.has_param("stream")) {
        stream_apply(server, std::move(in), response);
        return;
    }
    std::optional<Reply> reply = api_call(server.api, request.method, request.path, in);
    if (!reply) {
        refuse(response, 404, "the API has no " + request.method + " " + request.path);
        return;
    }
    if (request.path == "/api/session") reply->doc["csrf"] = server.keys.csrf;
    send_json(response, *reply);
}

void set_up(Server &server) {
    httplib::Server &http = server.http;
    http.new_task_queue = [] { return new httplib::ThreadPool(CONNECTIONS); };
    http.set_payload_max_length(BODY_MAX);
    http.set_default_headers({{"Content-Security-Policy", "default-src 'self'"},
                              {"X-Frame-Options", "DENY"},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Cache-Control", "no-store"},
                              {"Referrer-Policy", "no-referrer"}});
    http.set_pre_routing_handler([&server](const httplib::Request &request, httplib::Response &response) {
        return check(server, request, response);
    });
    const auto handler = [&server](const httplib::Request &request, httplib::Response &response) {
        if (request.path.rfind("/api/", 0) == 0)
            serve_api(server, request, response);
        else
            serve_page(request, response);
    };
    http.Get(".*", handler);
    http.Post(".*", handler);
    http.set_error_handler([](const httplib::Request &, httplib::Response &response) {
        if (response.status == 413) refuse(response, 413, "the request's body is larger than 16 MiB");
    });
}

// Starts the user's browser on the URL; the console goes on whatever it does.
void open_browser(const std::string &url) {
    const char *argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, "xdg-open", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
        warn("cannot start xdg-open; open the URL yourself");
    else
        std::thread([child] { waitpid(child, nullptr, 0); }).detach();
}

// Waits for SIGINT or SIGTERM (blocked in every thread, so they come here)
// while the server runs, logging out after the idle time and when the last
// tab has closed; stops the server on a signal. Returns the signal, or 0.
int watch(Server &server, const sigset_t &signals, std::chrono::seconds idle) {
    const timespec tick = {0, 250'000'000};
    while (server.http.is_running()) {
        const int got = sigtimedwait(&signals, nullptr, &tick);
        if (got == SIGINT || got == SIGTERM) {
            server.http.stop();
            return got;
        }
        if (server.api.desk.log_out_if_idle(idle))
            std::fprintf(stderr, "korvane console: logged out after %lld s idle\n",
                         static_cast<long long>(idle.count()));
        bool last_tab_gone = false;
        {
            std::lock_guard lock(server.tabs.mutex);
            if (server.tabs.last_closed &&
                std::chrono::steady_clock::now() - *server.tabs.last_closed > LAST_TAB_GRACE) {
                server.tabs.last_closed.reset();
                last_tab_gone = true;
            }
        }
        if (last_tab_gone && server.api.desk.logged_in()) {
            server.api.desk.log_out();
            std::fprintf(stderr, "korvane console: logged out: the last tab closed\n");
        }
    }
    return 0;
}

}  // namespace

}  // namespace console

int console_run(const Invocation &run) {
    using namespace console;
    resolve_settings(run.flags, run.globals);
    std::string problem;
    const std::optional<Listen> listen = parse_listen(options.listen, problem);
    if (!listen) fail(EXIT_USAGE, "--listen " + echoed(options.listen) + ": " + problem);
    if (options.idle_s < 1) fail(EXIT_USAGE, "--idle-s " + std::to_string(options.idle_s) + ": give at least 1 second");

    // SIGINT and SIGTERM go to watch() alone: blocked before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto server = std::make_unique<Server>(*listen, run.globals, read_labels(run.globals.labels_file));
    set_up(*server);
    const int port = listen->port == 0 ? server->http.bind_to_any_port(listen->address)
                                       : (server->http.bind_to_port(listen->address, listen->port) ? listen->port : -1);
    if (port < 0)
        fail(EXIT_USAGE,
             "cannot listen on " + host_of(*listen) + ": the port is taken, or the address is not this host's",
             "give another port with --listen ADDR:PORT, or 0 for a free one");
    server->listen.port = port;
    const std::string url = "http://" + host_of(server->listen) + "/?token=" + server->keys.token;
    std::printf("%s\n", url.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "korvane console: serving on %s; stop with Ctrl-C\n", host_of(server->listen).c_str());
    if (options.open) open_browser(url);

    std::thread serving([&] { server->http.listen_after_bind(); });
    for (int wait = 0; wait < 1000 && !server->http.is_running(); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int signal = watch(*server, signals, std::chrono::seconds(options.idle_s));
    server->http.stop();
    serving.join();
    server->api.desk.log_out();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    return signal == 0 ? EXIT_OK : interrupt::exit_code(signal);
}

}  // namespace cli

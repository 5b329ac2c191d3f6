// Where the console listens and who may speak to it: the loopback address
// and port, the secrets of the URL, the cookie and the CSRF token, and the
// checks every request passes before it reaches the manager.
#pragma once

#include <optional>
#include <string>

namespace cli::console {

// ADDR:PORT, ADDR a dotted IPv4 address of 127.0.0.0/8, PORT 0 to 65535
// (0: a free port). Any other address is refused: the administrator's
// password crosses this connection.
struct Listen {
    std::string address = "127.0.0.1";
    int port = 0;
};
// The listening address of `text`, or none with `problem` saying why.
std::optional<Listen> parse_listen(const std::string &text, std::string &problem);

// 32 lower-case hex digits (128 bits) from the system's random source;
// throws a Failure when the source fails.
std::string random_secret();
// Compares two secrets in a time that does not depend on where they differ.
bool same_secret(const std::string &a, const std::string &b);

// The secrets of one console process.
struct Keys {
    std::string token;   // in the printed URL; a script's Bearer token
    std::string cookie;  // the browser's session cookie, given for the token
    std::string csrf;    // sent back by the page in X-CSRF-Token on changes
};

// What a request shows of itself, for the checks.
struct Asked {
    std::string host;           // the Host header
    std::string origin;         // the Origin header, "" when none
    std::string authorization;  // the Authorization header
    std::string cookie;         // the Cookie header
    std::string csrf;           // the X-CSRF-Token header
    bool changes = false;       // a POST: it may change something
};

enum class Verdict {
    allowed,         // a script with the Bearer token, or the browser with its cookie (and CSRF token on changes)
    foreign_host,    // Host is not the listening address: DNS rebinding
    no_access,       // neither the Bearer token nor the session cookie
    foreign_origin,  // a change from another origin
    no_csrf,         // a change from the browser without the CSRF token
};

// The HTTP status and the words of a refusal.
int verdict_status(Verdict verdict);
const char *verdict_text(Verdict verdict);

// The cookie's name, which holds the port: browsers do not tell cookies of
// two ports of one host apart.
std::string cookie_name(const Listen &listen);
// "127.0.0.1:8080", what Host must say.
std::string host_of(const Listen &listen);
// The value of cookie `name` in a Cookie header, "" when it is not there.
std::string cookie_value(const std::string &header, const std::string &name);

Verdict judge(const Asked &asked, const Listen &listen, const Keys &keys);

}  // namespace cli::console

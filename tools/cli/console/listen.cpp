// The console's listening address and the checks of every request.
#include "console/listen.h"

#include "failure.h"
#include "system/system.h"

#include "support/hex.h"
#include "support/wipe.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

namespace cli::console {

namespace {

// A decimal number of `text` from 0 to `max`, digits only.
std::optional<int> number(std::string_view text, int max) {
    int value = 0;
    // Five digits are enough for 65535, the largest max used here, and keep the value well inside
    // an int.
    if (text.empty() || text.size() > 5) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it cannot use and still reports success, so the end
    // is checked too: "80a" gives 80 with end at the "a", and is refused.
    if (error != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
    return value;
}

// Four dotted numbers 0 to 255; the first octet, or -1 when it is not that.
int first_octet(std::string_view text) {
    int first = -1;
    for (int part = 0; part < 4; ++part) {
        const auto dot = text.find('.');
        // The first three parts must be followed by a dot and the fourth must not, so 127.0.1
        // fails at part 2 and 127.0.0.1.5 at part 3.
        if ((dot == std::string_view::npos) != (part == 3)) return -1;
        const std::string_view digits = text.substr(0, dot);
        // A leading zero is refused because some address parsers read 010 as octal 8; a single 0
        // passes.
        if (digits.size() > 1 && digits[0] == '0') return -1;
        const std::optional<int> octet = number(digits, 255);
        if (!octet || digits.size() > 3) return -1;
        if (part == 0) first = *octet;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    }
    return first;
}

}  // namespace

std::optional<Listen> parse_listen(const std::string &text, std::string &problem) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        problem = "give ADDR:PORT, for example 127.0.0.1:8080 (port 0: a free one)";
        return std::nullopt;
    }
    const std::string address = text.substr(0, colon);
    const int first = first_octet(address);
    if (first < 0) {
        problem = "the address is not a dotted IPv4 address";
        return std::nullopt;
    }
    if (first != 127) {
        problem =
            "the console listens on loopback addresses (127.0.0.0/8) only: the administrator's password "
            "crosses this connection";
        return std::nullopt;
    }
    const std::optional<int> port = number(std::string_view(text).substr(colon + 1), 65535);
    if (!port) {
        problem = "the port is not a number from 0 to 65535";
        return std::nullopt;
    }
    return Listen{address, *port};
}

std::string random_secret() {
    std::uint8_t bytes[16];
    if (!sys::random_bytes(bytes, sizeof bytes))
        fail(EXIT_OTHER, "the system's random source failed: " + sys::error_text(errno));
    std::string text = HexText(bytes, sizeof bytes);
    // Only the raw bytes are wiped here; the caller owns the returned text, which carries the same
    // secret.
    WipeSecret(bytes, sizeof bytes);
    return text;
}

bool same_secret(const std::string &a, const std::string &b) {
    // Empty strings do not match even each other, so a missing header or cookie cannot pass
    // against a key that was left empty.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char differ = 0;
    // The OR keeps any bit that differed, so differ ends at 0 only when every pair of characters
    // was equal.
    for (std::size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

int verdict_status(Verdict verdict) {
    switch (verdict) {
    case Verdict::allowed:
        return 200;
    case Verdict::foreign_host:
        return 421;
    case Verdict::no_access:
        return 401;
    case Verdict::foreign_origin:
    case Verdict::no_csrf:
        return 403;
    }
    // Reached only by a value outside the enum, which counts as a refusal.
    return 403;
}

const char *verdict_text(Verdict verdict) {
    switch (verdict) {
    case Verdict::allowed:
        return "allowed";
    case Verdict::foreign_host:
        return "the Host header does not name this console's address";
    case Verdict::no_access:
        return "no access: open the URL that the console printed, or send Authorization: Bearer TOKEN";
    case Verdict::foreign_origin:
        return "a change from another origin is refused";
    case Verdict::no_csrf:
        return "a change without this page's CSRF token is refused";
    }
    return "refused";
}

std::string cookie_name(const Listen &listen) {
    return "korvane_console_" + std::to_string(listen.port);
}

std::string host_of(const Listen &listen) {
    return listen.address + ":" + std::to_string(listen.port);
}

std::string cookie_value(const std::string &header, const std::string &name) {
    std::size_t at = 0;
    while (at < header.size()) {
        while (at < header.size() && (header[at] == ' ' || header[at] == ';')) ++at;
        // Without a further semicolon find gives npos, and min turns that into the header's end.
        // In "a=1; b=2" the first pair ends at 3, the skip above then moves at to 5, and the
        // second pair runs to 8.
        const auto end = std::min(header.find(';', at), header.size());
        const std::string_view pair = std::string_view(header).substr(at, end - at);
        const auto equals = pair.find('=');
        // The whole name must match, and the first cookie of that name wins.
        if (equals != std::string_view::npos && pair.substr(0, equals) == name)
            return std::string(pair.substr(equals + 1));
        at = end;
    }
    return {};
}

// The listen given here must hold the port really in use, not 0: Host, the cookie's name and
// Origin are all compared with text built from it.
Verdict judge(const Asked &asked, const Listen &listen, const Keys &keys) {
    if (asked.host != host_of(listen)) return Verdict::foreign_host;
    const std::string bearer = "Bearer ";
    // A script names the token itself; no browser sends it on its own, so
    // neither Origin nor a CSRF token is asked of it.
    if (asked.authorization.rfind(bearer, 0) == 0 && same_secret(asked.authorization.substr(bearer.size()), keys.token))
        return Verdict::allowed;
    // A wrong Bearer token is not a refusal by itself: the request comes on to here and may still
    // pass by its cookie.
    if (!same_secret(cookie_value(asked.cookie, cookie_name(listen)), keys.cookie)) return Verdict::no_access;
    if (!asked.changes) return Verdict::allowed;
    // A change with no Origin header is refused too, since the empty text does not equal the
    // console's own origin.
    if (asked.origin != "http://" + host_of(listen)) return Verdict::foreign_origin;
    if (!same_secret(asked.csrf, keys.csrf)) return Verdict::no_csrf;
    return Verdict::allowed;
}

}  // namespace cli::console

// Korvane for C++: a header-only layer over the C interface of korvane.h.
//
//   korvane::Session session("127.0.0.1", admin_password);   // logs in
//   session.add_user("alice", "s3cret-pw");
//   for (const korvane::User &user : session.users()) std::cout << user.name_utf8 << '\n';
//   // the destructor logs out
//
// The library keeps one process-wide session, so only one korvane::Session may
// be live in a process at a time; a second one is refused with
// API_ERR_SESSION_IN_USE. Calls must not overlap: a program that uses a
// Session from several threads serialises its calls itself.
//
// Every failure is thrown as korvane::Error, which carries the library's code
// (or the manager's status byte) and a readable text. Names and passwords are
// taken as UTF-8 or UTF-16 and checked here before anything is sent: names have
// 1 to 15 UTF-16 units, passwords 6 to 15 (a user's password may also be empty).
#ifndef KORVANE_KORVANE_HPP
#define KORVANE_KORVANE_HPP

#if !defined(__cplusplus) || (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "korvane.hpp needs C++20 or later: compile with -std=c++20 (CMake: link Korvane::cpp, which asks for cxx_std_20)"
#endif

#include <korvane/korvane.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane {

// Codes that this C++ layer adds to the library's own (API_ERR_*, from
// korvane/codes.h). They lie above 255, so they never collide with a
// manager's status byte.
#define KORVANE_CODE_CONSTANT(name, value, text, hint) inline constexpr std::int32_t name = value;
KORVANE_BINDING_CODES(KORVANE_CODE_CONSTANT)
#undef KORVANE_CODE_CONSTANT

// The longest name and password, in UTF-16 units, and the shortest password.
inline constexpr std::size_t NAME_MAX_UNITS = 15;
inline constexpr std::size_t PASSWORD_MIN_UNITS = 6;
inline constexpr std::size_t PASSWORD_MAX_UNITS = 15;
// The most rights entries one assignment can carry.
inline constexpr std::size_t RIGHTS_MAX_ENTRIES = 3995;

// Where the code of an Error comes from.
enum class ErrorSource {
    library, // one of the library's own codes (ERR_*)
    manager, // a status byte from the manager's reply, passed through unchanged
    api,     // found by this C++ layer before the library was called
};

namespace detail {

// Overwrites a buffer that held a secret; the volatile access keeps the
// compiler from dropping the stores.
inline void wipe(void *data, std::size_t size) noexcept {
    volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

// The codes that an operation talking to the manager records itself
// (KORVANE_EXCHANGE_CODES of korvane/codes.h); any other value it leaves is
// the manager's status byte (0 included).
inline bool is_own_code_of_exchange(std::int32_t code) noexcept {
#define KORVANE_EXCHANGE_CASE(name) case name:
    switch (code) {
    KORVANE_EXCHANGE_CODES(KORVANE_EXCHANGE_CASE)
        return true;
    default:
        return false;
    }
#undef KORVANE_EXCHANGE_CASE
}

// Every code the library itself records: those of an exchange, plus the
// outcomes of the calls that talk to no manager and of the socket start-up.
inline bool is_library_code(std::int32_t code) noexcept {
    switch (code) {
    case ERR_NONE:
    case ERR_SUCCESS:
    case ERR_WINSOCK_STARTUP:
    case ERR_WINSOCK_VERSION:
    case ERR_WINSOCK_CLEANUP:
        return true;
    default:
        return is_own_code_of_exchange(code);
    }
}

} // namespace detail

namespace detail {

// One row of korvane/codes.h.
struct CodeEntry {
    std::int32_t value;
    const char *name;
    const char *text;
    const char *hint;
};

#define KORVANE_CODE_ENTRY(name, value, text, hint) CodeEntry{value, #name, text, hint},
inline constexpr CodeEntry own_codes[] = {KORVANE_LIBRARY_CODES(KORVANE_CODE_ENTRY)
                                              KORVANE_BINDING_CODES(KORVANE_CODE_ENTRY)};
inline constexpr CodeEntry manager_statuses[] = {KORVANE_MANAGER_STATUSES(KORVANE_CODE_ENTRY)};
#undef KORVANE_CODE_ENTRY

template <std::size_t N>
inline const CodeEntry *find_code(const CodeEntry (&table)[N], std::int32_t value) noexcept {
    for (const CodeEntry &entry : table)
        if (entry.value == value) return &entry;
    return nullptr;
}

} // namespace detail

// The symbolic name of a code: "ERR_NO_REPLY", "API_ERR_SESSION_IN_USE", or
// "STATUS_<n>" for a value that only a manager sends.
inline std::string error_name(std::int32_t code) {
    if (const detail::CodeEntry *entry = detail::find_code(detail::own_codes, code)) return entry->name;
    return "STATUS_" + std::to_string(code);
}

// The name of a status byte that a manager sent, as the reference manager,
// korvane-manager, names it ("MANAGER_STATUS_NO_SUCH_USER"), or "STATUS_<n>"
// for a value it does not use.
inline std::string manager_status_name(std::int32_t status) {
    if (const detail::CodeEntry *entry = detail::find_code(detail::manager_statuses, status)) return entry->name;
    return "STATUS_" + std::to_string(status);
}

// The meaning of a status byte that a manager sent. The library gives these
// values no meaning of its own; the texts are those of the reference manager,
// korvane-manager, whose codes avoid the library's own.
inline std::string manager_status_text(std::int32_t status) {
    if (const detail::CodeEntry *entry = detail::find_code(detail::manager_statuses, status)) return entry->text;
    return "the manager refused the request with status " + std::to_string(status) +
           " (a code of the manager's own)";
}

// A readable text for a code of the library, of this C++ layer, or, for any
// other value, of a manager's status.
inline std::string error_text(std::int32_t code) {
    if (const detail::CodeEntry *entry = detail::find_code(detail::own_codes, code)) return entry->text;
    return manager_status_text(code);
}

// What to do about a code of the library or of this C++ layer ("" when the
// table gives no advice, as for success).
inline std::string error_hint(std::int32_t code) {
    if (const detail::CodeEntry *entry = detail::find_code(detail::own_codes, code)) return entry->hint;
    return "";
}

// What to do about a status byte that the reference manager sent ("" for a
// status it does not use).
inline std::string manager_status_hint(std::int32_t status) {
    if (const detail::CodeEntry *entry = detail::find_code(detail::manager_statuses, status)) return entry->hint;
    return "";
}

// A failure of the library, of the manager, or found by this layer.
class Error : public std::runtime_error {
public:
    Error(std::int32_t code, ErrorSource source, const std::string &context)
        : std::runtime_error(compose(code, source, context)), code_(code), source_(source), context_(context) {}

    // The library's last error, the manager's status byte, or an API_ERR_* code.
    std::int32_t code() const noexcept { return code_; }
    ErrorSource source() const noexcept { return source_; }
    // True when the manager answered and refused (its status byte is the code).
    bool refused_by_manager() const noexcept { return source_ == ErrorSource::manager; }
    // True when the manager did not answer within the time-out
    // (ERR_TIMED_OUT): the request may have reached it, so a change may have
    // been applied. Read the user list or the rights to learn the outcome.
    bool outcome_unknown() const noexcept { return source_ == ErrorSource::library && code_ == ERR_TIMED_OUT; }
    // True when a setting of this process is missing or malformed (the
    // password key, ERR_NO_PASSWORD_KEY; the time-out, ERR_BAD_TIMEOUT_SETTING):
    // nothing was sent, and retrying helps only once the setting is mended.
    bool configuration_error() const noexcept {
        return source_ == ErrorSource::library && (code_ == ERR_NO_PASSWORD_KEY || code_ == ERR_BAD_TIMEOUT_SETTING);
    }
    // What was being done ("adding a user"), or, for a fault found by this
    // layer, what is wrong with the argument.
    const std::string &context() const noexcept { return context_; }
    // The meaning of the code: the manager's status text or error_text().
    std::string text() const { return source_ == ErrorSource::manager ? manager_status_text(code_) : error_text(code_); }

private:
    static std::string compose(std::int32_t code, ErrorSource source, const std::string &context) {
        std::string text = context.empty() ? std::string() : context + ": ";
        text += source == ErrorSource::manager ? manager_status_text(code) : error_text(code);
        text += " (code " + std::to_string(code) + ")";
        return text;
    }

    std::int32_t code_;
    ErrorSource source_;
    std::string context_;
};

namespace detail {

[[noreturn]] inline void throw_invalid(const std::string &what) {
    throw Error(ERR_INVALID_ARGUMENT, ErrorSource::api, what);
}

// Throws the outcome that the library recorded for a failed operation that
// talked to the manager.
[[noreturn]] inline void throw_last_error(const std::string &context) {
    const std::int32_t code = MatrixGetLastError();
    throw Error(code, is_own_code_of_exchange(code) ? ErrorSource::library : ErrorSource::manager,
                context);
}

inline void append_utf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

} // namespace detail

// UTF-8 to UTF-16. Invalid UTF-8 (a stray or missing continuation byte, an
// overlong form, an encoded surrogate, a value above U+10FFFF) throws an Error
// with ERR_INVALID_ARGUMENT.
// Appends to `out`, which is reserved first, so the converted text never moves.
inline void append_utf16(std::u16string &out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        std::size_t length;
        char32_t cp;
        if (b0 < 0x80) {
            length = 1;
            cp = b0;
        } else if (b0 >= 0xC2 && b0 <= 0xDF) {
            length = 2;
            cp = b0 & 0x1Fu;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            length = 3;
            cp = b0 & 0x0Fu;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            length = 4;
            cp = b0 & 0x07u;
        } else {
            detail::throw_invalid("invalid UTF-8 at byte " + std::to_string(i));
        }
        if (utf8.size() - i < length) detail::throw_invalid("truncated UTF-8 at byte " + std::to_string(i));
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + k]);
            if ((b & 0xC0u) != 0x80u) detail::throw_invalid("invalid UTF-8 at byte " + std::to_string(i + k));
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000))
            detail::throw_invalid("overlong UTF-8 at byte " + std::to_string(i));
        if (cp >= 0xD800 && cp <= 0xDFFF)
            detail::throw_invalid("UTF-8 encodes a surrogate at byte " + std::to_string(i));
        if (cp > 0x10FFFF) detail::throw_invalid("UTF-8 beyond U+10FFFF at byte " + std::to_string(i));
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
        i += length;
    }
}

inline std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    append_utf16(out, utf8);
    return out;
}

// The two halves of a UTF-16 surrogate pair: a high unit, then a low one.
inline constexpr bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline constexpr bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// How to_utf8 treats a lone surrogate, which has no UTF-8 form.
enum class Conversion {
    strict,  // throw an Error with ERR_INVALID_ARGUMENT
    replace, // write U+FFFD in its place
};

// UTF-16 to UTF-8: surrogate pairs become one 4-byte sequence.
inline std::string to_utf8(std::u16string_view utf16, Conversion mode = Conversion::strict) {
    std::string out;
    out.reserve(utf16.size() * 3);
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        if (is_high_surrogate(unit) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                (static_cast<char32_t>(utf16[i + 1]) - 0xDC00);
            detail::append_utf8(out, cp);
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            if (mode == Conversion::strict)
                detail::throw_invalid("lone UTF-16 surrogate at unit " + std::to_string(i));
            detail::append_utf8(out, 0xFFFD);
        } else {
            detail::append_utf8(out, unit);
        }
    }
    return out;
}

// A name or password as the caller gives it, held as UTF-16 units. It converts
// implicitly from UTF-8 (std::string, const char *) and UTF-16 texts, and wipes
// its copy when it goes away, so a password leaves no copy behind in this layer.
class Text {
public:
    Text(std::u16string_view utf16) : units_(utf16) {}
    Text(const char16_t *utf16) : units_(utf16 ? std::u16string_view(utf16) : std::u16string_view()) {}
    Text(const std::u16string &utf16) : units_(utf16) {}
    // UTF-8 is converted straight into this Text's own storage, so no
    // intermediate copy of a password is left behind.
    Text(std::string_view utf8) { convert(utf8); }
    Text(const char *utf8) { convert(utf8 ? std::string_view(utf8) : std::string_view()); }
    Text(const std::string &utf8) { convert(utf8); }
    Text(const Text &other) : units_(other.units_) {}
    Text &operator=(const Text &other) {
        if (this != &other) {
            detail::wipe(units_.data(), units_.size() * sizeof(char16_t));
            units_ = other.units_;
        }
        return *this;
    }
    ~Text() { detail::wipe(units_.data(), units_.size() * sizeof(char16_t)); }

    std::u16string_view units() const noexcept { return units_; }
    std::size_t size() const noexcept { return units_.size(); }
    // NUL-terminated, for the C interface.
    const char16_t *c_str() const noexcept { return units_.c_str(); }
    bool contains_nul() const noexcept { return units_.find(u'\0') != std::u16string::npos; }

private:
    void convert(std::string_view utf8) {
        try {
            append_utf16(units_, utf8);
        } catch (...) {
            detail::wipe(units_.data(), units_.size() * sizeof(char16_t));
            throw;
        }
    }

    std::u16string units_;
};

// The checks that the Session methods make before calling the library; each
// throws an Error with ERR_INVALID_ARGUMENT that says what is wrong. `what`
// names the argument in that text ("the user name").
inline void validate_name(const Text &name, const char *what = "the user name") {
    if (name.size() == 0) detail::throw_invalid(std::string(what) + " is empty");
    if (name.contains_nul()) detail::throw_invalid(std::string(what) + " contains a NUL character");
    if (name.size() > NAME_MAX_UNITS)
        detail::throw_invalid(std::string(what) + " has " + std::to_string(name.size()) +
                      " UTF-16 units; at most " + std::to_string(NAME_MAX_UNITS) + " are allowed");
}

// may_be_empty: a user's password may be empty; the administrator's may not.
inline void validate_password(const Text &password, bool may_be_empty, const char *what = "the password") {
    if (password.contains_nul()) detail::throw_invalid(std::string(what) + " contains a NUL character");
    if (may_be_empty && password.size() == 0) return;
    if (password.size() < PASSWORD_MIN_UNITS || password.size() > PASSWORD_MAX_UNITS)
        detail::throw_invalid(std::string(what) + " has " + std::to_string(password.size()) +
                      " UTF-16 units; it must have " + std::to_string(PASSWORD_MIN_UNITS) + " to " +
                      std::to_string(PASSWORD_MAX_UNITS) + (may_be_empty ? " (or none)" : ""));
}

namespace detail {

// Set while a Session is live anywhere in the process.
inline std::atomic<bool> session_live{false};

// Reads a version text through one of the two version functions.
template <typename Query>
std::string read_version(Query query, const char *context) {
    std::array<char16_t, 64> buffer{};
    std::uint32_t capacity = static_cast<std::uint32_t>(buffer.size());
    if (query(buffer.data(), &capacity) != 1) {
        const std::int32_t code = MatrixGetLastError();
        throw Error(code, ErrorSource::library, context);
    }
    buffer.back() = u'\0';
    return to_utf8(std::u16string_view(buffer.data()), Conversion::replace);
}

} // namespace detail

// A user of the manager's user list.
struct User {
    std::u16string name;   // exactly as the manager sent it
    std::string name_utf8; // for display; a lone surrogate shows as U+FFFD
};

// A server of the manager's server list. value1 and value2 are the manager's
// values, carried byte for byte and read in host byte order.
struct Server {
    std::u16string name;
    std::string name_utf8;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
};

// One entry of a user's rights table: an 8-byte target identifier (all zero
// is no target) and an access level 0, 1 or 2, whose meanings are the manager's.
struct Right {
    std::array<std::uint8_t, 8> target{};
    std::uint8_t level = 0;

    friend bool operator==(const Right &, const Right &) = default;
};

// The 16 hexadecimal digits of a target, byte 0 first.
inline std::string target_to_hex(const std::array<std::uint8_t, 8> &target) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : target) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

// Parses exactly 16 hexadecimal digits (either case); throws ERR_INVALID_ARGUMENT otherwise.
inline std::array<std::uint8_t, 8> target_from_hex(std::string_view text) {
    if (text.size() != 16)
        detail::throw_invalid("a target has 16 hexadecimal digits, not " + std::to_string(text.size()));
    auto nibble = [&](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        detail::throw_invalid("a target holds only hexadecimal digits");
    };
    std::array<std::uint8_t, 8> target{};
    for (std::size_t i = 0; i < 8; ++i)
        target[i] = static_cast<std::uint8_t>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
    return target;
}

// The library's own version, such as "1.0.0.5". Needs no session.
inline std::string api_version() { return detail::read_version(GetApiVersion, "reading the library version"); }

// An administrator session with one manager: logs in when made, logs out when
// destroyed. Move-only; at most one is live in a process.
//
// Time-outs. By default every call waits as long as the manager takes. The
// environment setting KORVANE_TIMEOUT_MS, read afresh by every call that
// talks to the manager (so a program may change it between calls), bounds
// each exchange: 1 to 8 digits, 1 to 86400000 milliseconds, within which the
// connect, the request and the whole reply must be done (a login is two
// exchanges, each with its own budget). Unset, empty or 0 means no time-out.
// A call whose time runs out throws Error with ERR_TIMED_OUT
// (outcome_unknown()): the manager may have carried the change out, so check
// with users() or rights() before repeating it. A malformed value throws
// ERR_BAD_TIMEOUT_SETTING (configuration_error()) before anything is sent.
// The destructor's logout is bounded by the same setting.
class Session {
public:
    // manager: the manager's IPv4 address, first octet first. password: the
    // administrator's, 6 to 15 UTF-16 units. login_value travels in the login
    // request; the library gives it no meaning.
    Session(const std::array<std::uint8_t, 4> &manager, const Text &password, std::uint32_t login_value = 0) {
        open(manager, password, login_value);
    }

    // manager: a dotted IPv4 address such as "127.0.0.1".
    Session(std::string_view manager, const Text &password, std::uint32_t login_value = 0) {
        open(parse_ipv4(manager), password, login_value);
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    Session(Session &&other) noexcept : active_(std::exchange(other.active_, false)) {}
    Session &operator=(Session &&other) noexcept {
        if (this != &other) {
            close_quietly();
            active_ = std::exchange(other.active_, false);
        }
        return *this;
    }
    ~Session() { close_quietly(); }

    bool active() const noexcept { return active_; }

    // Logs out now. Afterwards the Session is closed, also when the manager
    // refused the logout (the Error says so), and another Session may be made.
    void logout() {
        require_active();
        active_ = false;
        const std::int32_t ok = LogoutAdministrator();
        detail::session_live.store(false);
        if (ok != 1) detail::throw_last_error("logging out");
    }

    void add_user(const Text &name, const Text &password) {
        require_active();
        validate_name(name, "the user name");
        validate_password(password, true, "the password");
        if (AddMatrixUser(name.c_str(), password.c_str()) != 1) detail::throw_last_error("adding a user");
    }

    void rename_user(const Text &name, const Text &new_name) {
        require_active();
        validate_name(name, "the user name");
        validate_name(new_name, "the new name");
        if (UpdateMatrixUser(name.c_str(), new_name.c_str(), nullptr) != 1)
            detail::throw_last_error("renaming a user");
    }

    // password may be empty.
    void set_password(const Text &name, const Text &password) {
        require_active();
        validate_name(name, "the user name");
        validate_password(password, true, "the new password");
        if (UpdateMatrixUser(name.c_str(), nullptr, password.c_str()) != 1)
            detail::throw_last_error("setting a password");
    }

    void delete_user(const Text &name) {
        require_active();
        validate_name(name, "the user name");
        if (DeleteMatrixUser(name.c_str()) != 1) detail::throw_last_error("deleting a user");
    }

    // Replaces the user's rights table with 1 to RIGHTS_MAX_ENTRIES entries;
    // clear_rights empties it.
    void set_rights(const Text &name, std::span<const Right> rights) {
        require_active();
        validate_name(name, "the user name");
        if (rights.empty()) detail::throw_invalid("a rights table needs at least one entry; clear_rights empties it");
        if (rights.size() > RIGHTS_MAX_ENTRIES)
            detail::throw_invalid("a rights table holds at most " + std::to_string(RIGHTS_MAX_ENTRIES) +
                                  " entries, not " + std::to_string(rights.size()));
        std::vector<RightsEntry> entries(rights.size());
        for (std::size_t i = 0; i < rights.size(); ++i) {
            std::memcpy(entries[i].target, rights[i].target.data(), sizeof entries[i].target);
            entries[i].level = rights[i].level;
            entries[i].spare = 0;
        }
        if (AssignMatrixUserPermissions(name.c_str(), entries.data(), static_cast<std::int32_t>(entries.size())) !=
            1)
            detail::throw_last_error("setting rights");
    }

    std::vector<Right> rights(const Text &name) {
        require_active();
        validate_name(name, "the user name");
        const std::int32_t count = GetMatrixUserRights(name.c_str());
        if (count < 0) detail::throw_last_error("reading rights");
        std::vector<Right> result;
        walk<RightsEntry>(LIST_RIGHTS, count, [&](const RightsEntry &entry) {
            Right right;
            std::memcpy(right.target.data(), entry.target, right.target.size());
            right.level = entry.level;
            result.push_back(right);
        });
        return result;
    }

    void clear_rights(const Text &name) {
        require_active();
        validate_name(name, "the user name");
        if (ClearMatrixUserRights(name.c_str()) != 1) detail::throw_last_error("clearing rights");
    }

    std::vector<User> users() {
        require_active();
        const std::int32_t count = GetMatrixUserList();
        if (count < 0) detail::throw_last_error("listing users");
        std::vector<User> result;
        walk<UserRecord>(LIST_USERS, count, [&](const UserRecord &record) {
            User user;
            user.name = terminated(record.name);
            user.name_utf8 = to_utf8(user.name, Conversion::replace);
            result.push_back(std::move(user));
        });
        return result;
    }

    std::vector<Server> servers() {
        require_active();
        const std::int32_t count = GetMatrixServerList();
        if (count < 0) detail::throw_last_error("listing servers");
        std::vector<Server> result;
        walk<ServerRecord>(LIST_SERVERS, count, [&](const ServerRecord &record) {
            Server server;
            server.name = terminated(record.name);
            server.name_utf8 = to_utf8(server.name, Conversion::replace);
            server.value1 = record.value1;
            server.value2 = record.value2;
            result.push_back(std::move(server));
        });
        return result;
    }

    // The version of the manager, as its probe at login reported it.
    std::string manager_version() {
        require_active();
        return detail::read_version(GetMgrVersion, "reading the manager version");
    }

    // Parses a dotted IPv4 address: four decimal numbers 0-255.
    static std::array<std::uint8_t, 4> parse_ipv4(std::string_view text) {
        std::array<std::uint8_t, 4> address{};
        std::size_t pos = 0;
        for (std::size_t part = 0; part < 4; ++part) {
            if (part > 0) {
                if (pos >= text.size() || text[pos] != '.') break;
                ++pos;
            }
            std::size_t digits = 0;
            unsigned value = 0;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
                value = value * 10 + static_cast<unsigned>(text[pos] - '0');
                ++pos;
                ++digits;
            }
            if (digits == 0 || digits > 3 || value > 255) throw_not_ipv4(text);
            address[part] = static_cast<std::uint8_t>(value);
            if (part == 3 && pos == text.size()) return address;
        }
        throw_not_ipv4(text);
    }

private:
    // The message is appended piece by piece into one string: a literal
    // prepended to a temporary string (operator+(const char *, std::string &&))
    // is an insert at the front, which GCC 12 flags with -Wrestrict at -O3.
    [[noreturn]] static void throw_not_ipv4(std::string_view text) {
        std::string message;
        message.reserve(text.size() + 24);
        message += '"';
        message += text;
        message += "\" is no IPv4 address";
        detail::throw_invalid(message);
    }

    void open(const std::array<std::uint8_t, 4> &manager, const Text &password, std::uint32_t login_value) {
        validate_password(password, false, "the administrator password");
        bool expected = false;
        if (!detail::session_live.compare_exchange_strong(expected, true))
            throw Error(API_ERR_SESSION_IN_USE, ErrorSource::api, "logging in");
        if (LoginAdministrator(manager.data(), password.c_str(), login_value) != 1) {
            const std::int32_t code = MatrixGetLastError();
            detail::session_live.store(false);
            throw Error(code, detail::is_own_code_of_exchange(code) ? ErrorSource::library : ErrorSource::manager,
                        "logging in");
        }
        active_ = true;
    }

    void close_quietly() noexcept {
        if (!active_) return;
        active_ = false;
        LogoutAdministrator();
        detail::session_live.store(false);
    }

    void require_active() const {
        if (!active_) throw Error(ERR_NO_SESSION, ErrorSource::api, "this Session is closed");
    }

    static std::u16string terminated(const char16_t (&name)[16]) {
        std::size_t length = 0;
        while (length < 16 && name[length] != u'\0') ++length;
        return std::u16string(name, length);
    }

    // Walks one of the library's lists; never more nodes than the list can hold.
    template <typename Record, typename Visit>
    static void walk(std::int32_t kind, std::int32_t count, Visit visit) {
        void *cursor = GetMatrixListHead(kind);
        for (std::int32_t i = 0; i < count && cursor != nullptr; ++i) {
            const void *record = GetMatrixListNext(kind, &cursor);
            if (record == nullptr) break;
            Record copy;
            std::memcpy(&copy, record, sizeof copy);
            visit(copy);
        }
    }

    bool active_ = false;
};

} // namespace korvane

#endif // KORVANE_KORVANE_HPP

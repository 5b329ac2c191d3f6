// Korvane for C++: the administrator session and the records it hands out.
// Part of korvane/korvane.hpp. The resolver of a manager's host name is
// korvane/cpp/resolve.hpp's.
#ifndef KORVANE_CPP_SESSION_HPP
#define KORVANE_CPP_SESSION_HPP

#include <korvane/cpp/error.hpp>
#include <korvane/cpp/text.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

// GCC's win32-threads runtime has no std::mutex: the Session's locks are
// SRWLOCKs there, from windows.h, which comes through winsock2.h so that a
// winsock2.h included later (korvane/cpp/resolve.hpp's) still works.
#if defined(_WIN32) && defined(__GLIBCXX__) && !defined(_GLIBCXX_HAS_GTHREADS)
#include <winsock2.h>
#define KORVANE_CPP_SRW_LOCKS 1
#endif

namespace korvane {

// A user of the manager's user list. Users compare member by member, and
// order by name (UTF-16 units), so they sort and go in a std::set.
struct User {
    std::u16string name;    // exactly as the manager sent it
    std::string name_utf8;  // for display; a lone surrogate shows as U+FFFD

    friend bool operator==(const User &, const User &) = default;
    friend std::strong_ordering operator<=>(const User &, const User &) = default;
};

// A server of the manager's server list. value1 and value2 are the manager's
// values, carried byte for byte and read in host byte order.
struct Server {
    std::u16string name;
    std::string name_utf8;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;

    // Member by member, ordered by name first.
    friend bool operator==(const Server &, const Server &) = default;
    friend std::strong_ordering operator<=>(const Server &, const Server &) = default;
};

// One entry of a user's rights table: an 8-byte target identifier (all zero
// is no target) and an access level 0 to MAX_RIGHTS_LEVEL, whose meanings are
// the manager's. Ordered by target, then level; std::hash<Right> is defined.
struct Right {
    std::array<std::uint8_t, 8> target{};
    std::uint8_t level = 0;

    friend bool operator==(const Right &, const Right &) = default;
    friend std::strong_ordering operator<=>(const Right &, const Right &) = default;
};

// The 16 hexadecimal digits of a target, byte 0 first.
[[nodiscard]] inline std::string target_to_hex(const std::array<std::uint8_t, 8> &target) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : target) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

// Parses exactly 16 hexadecimal digits (either case); throws an
// ArgumentError with ERR_INVALID_ARGUMENT otherwise.
[[nodiscard]] inline std::array<std::uint8_t, 8> target_from_hex(std::string_view text) {
    if (text.size() != 16)
        detail::throw_invalid("the target", "a target has 16 hexadecimal digits, not " + std::to_string(text.size()));
    auto nibble = [&](char c) -> std::uint8_t {
        if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
        detail::throw_invalid("the target", "a target holds only hexadecimal digits");
    };
    std::array<std::uint8_t, 8> target{};
    for (std::size_t i = 0; i < 8; ++i)
        target[i] = static_cast<std::uint8_t>((nibble(text[2 * i]) << 4) | nibble(text[2 * i + 1]));
    return target;
}

namespace detail {

// The outcome of one operation: nothing failed, or a code with its source and
// context, or an argument fault (its code, the argument, what is wrong). The
// throwing form of an operation throws it; the std::error_code form sets its code.
struct Outcome {
    bool failed = false;
    bool argument_fault = false;
    std::int32_t code = ERR_SUCCESS;
    ErrorSource source = ErrorSource::api;
    std::string context;
    std::string argument;

    bool fail(std::int32_t failure, ErrorSource from, std::string what) {
        failed = true;
        code = failure;
        source = from;
        context = std::move(what);
        return false;
    }
    bool refuse(std::string name, std::string problem, std::int32_t failure = ERR_INVALID_ARGUMENT) {
        failed = true;
        argument_fault = true;
        code = failure;
        source = ErrorSource::api;
        argument = std::move(name);
        context = std::move(problem);
        return false;
    }
    // The code that the library recorded for a failed operation that talked
    // to the manager.
    bool fail_with_last_error(std::string what) {
        const std::int32_t last = MatrixGetLastError();
        return fail(last, source_of_exchange_code(last), std::move(what));
    }
};

[[noreturn]] inline void raise(const Outcome &outcome) {
    if (outcome.argument_fault) throw ArgumentError(outcome.code, outcome.argument, outcome.context);
    throw Error(outcome.code, outcome.source, outcome.context);
}

inline void report(const Outcome &outcome, std::error_code &ec) noexcept {
    if (outcome.failed)
        ec = make_error_code(outcome.code, outcome.source);
    else
        ec.clear();
}

inline void report(const Outcome &outcome, ErrorDetail &detail) {
    if (!outcome.failed)
        detail.clear();
    else if (outcome.argument_fault)
        detail.assign(ArgumentError(outcome.code, outcome.argument, outcome.context));
    else
        detail.assign(Error(outcome.code, outcome.source, outcome.context));
}

// What the forms that throw nothing take: a std::error_code, or an
// ErrorDetail, which keeps the argument and the context as well.
template <typename Code>
concept error_out = std::same_as<Code, std::error_code> || std::same_as<Code, ErrorDetail>;

// What set_rights takes: any range of Right, such as a std::vector, a
// std::set or a view.
template <typename Rights>
concept rights_range =
    std::ranges::input_range<Rights> && std::convertible_to<std::ranges::range_reference_t<Rights>, Right>;

// Calls op with the rights as one contiguous span: the range's own elements
// where it holds them in a row, a copy otherwise.
template <typename Rights, typename Op>
void with_contiguous(Rights &&rights, Op op) {
    if constexpr (std::ranges::contiguous_range<Rights> && std::ranges::sized_range<Rights> &&
                  std::same_as<std::ranges::range_value_t<Rights>, Right>) {
        op(std::span<const Right>(std::ranges::data(rights), std::ranges::size(rights)));
    } else {
        std::vector<Right> copy;
        for (auto &&right : rights) copy.push_back(right);
        op(std::span<const Right>(copy));
    }
}

// Writes a Session's time-out to the setting that the library reads for the
// length of one call (under the API's lock), and puts the process's own
// value back after it. A negative value leaves the setting alone.
class TimeoutSetting {
public:
    explicit TimeoutSetting(std::int64_t milliseconds) {
        if (milliseconds < 0) return;
        written_ = true;
        had_ = read(before_);
        write(std::to_string(milliseconds).c_str());
    }
    TimeoutSetting(const TimeoutSetting &) = delete;
    TimeoutSetting &operator=(const TimeoutSetting &) = delete;
    ~TimeoutSetting() {
        if (written_) write(had_ ? before_.c_str() : nullptr);
    }

private:
    static bool read(std::string &value) {
        const char *text = std::getenv(KORVANE_TIMEOUT_SETTING);
        if (text == nullptr) return false;
        value = text;
        return true;
    }
    // null: removes the setting. On Windows the C runtime's _putenv_s sets
    // the process's environment, which the library reads, as well as its own
    // copy; an empty value removes the setting, which means the same to the
    // library.
    static void write(const char *value) noexcept {
#if defined(_WIN32)
        ::_putenv_s(KORVANE_TIMEOUT_SETTING, value != nullptr ? value : "");
#else
        if (value != nullptr)
            ::setenv(KORVANE_TIMEOUT_SETTING, value, 1);
        else
            ::unsetenv(KORVANE_TIMEOUT_SETTING);
#endif
    }

    bool written_ = false;
    bool had_ = false;
    std::string before_;
};

// The checks that the Session makes before calling the library. `what` names
// the argument ("the user name").
inline bool check_name(const Text &name, const char *what, Outcome &outcome) {
    const std::string argument = what;
    if (!name.fault().empty()) return outcome.refuse(argument, argument + " is not valid UTF-8: " + name.fault());
    if (name.size() == 0) return outcome.refuse(argument, argument + " is empty");
    if (name.contains_nul()) return outcome.refuse(argument, argument + " contains a NUL character");
    if (name.size() > NAME_MAX_UNITS)
        return outcome.refuse(argument, argument + " has " + std::to_string(name.size()) + " UTF-16 units; at most " +
                                            std::to_string(NAME_MAX_UNITS) + " are allowed");
    return true;
}

// may_be_empty: a user's password may be empty; the administrator's may not.
// The message never shows the password.
inline bool check_password(const Text &password, bool may_be_empty, const char *what, Outcome &outcome) {
    const std::string argument = what;
    if (!password.fault().empty())
        return outcome.refuse(argument, argument + " is not valid UTF-8: " + password.fault());
    if (password.contains_nul()) return outcome.refuse(argument, argument + " contains a NUL character");
    if (may_be_empty && password.size() == 0) return true;
    if (password.size() < PASSWORD_MIN_UNITS || password.size() > PASSWORD_MAX_UNITS)
        return outcome.refuse(argument, argument + " has " + std::to_string(password.size()) +
                                            " UTF-16 units; it must have " + std::to_string(PASSWORD_MIN_UNITS) +
                                            " to " + std::to_string(PASSWORD_MAX_UNITS) +
                                            (may_be_empty ? " (or none)" : ""));
    return true;
}

// A dotted IPv4 address: four decimal numbers 0-255 of 1 to 3 digits.
inline bool parse_ipv4(std::string_view text, std::array<std::uint8_t, 4> &address) noexcept {
    std::size_t pos = 0;
    for (std::size_t part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        std::size_t digits = 0;
        unsigned value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
            ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        address[part] = static_cast<std::uint8_t>(value);
    }
    return pos == text.size();
}

inline std::string in_quotes(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

inline std::string shown(const Text &name) {
    return in_quotes(to_utf8(name.units(), Conversion::replace));
}

// The checks of a manager's address that need no resolver: false with the
// outcome set when it is empty, holds a NUL, or is digits and dots that make
// no IPv4 address; true with `dotted` set when it is a dotted address, with
// `dotted` clear when it is a host name. Digits and dots are an address,
// never a name to resolve: the system's resolver would read "10.1" as
// 10.0.0.1.
inline bool check_manager(std::string_view manager, std::array<std::uint8_t, 4> &address, bool &dotted,
                          Outcome &outcome) {
    const char *argument = "the manager address";
    dotted = false;
    if (manager.empty()) return outcome.refuse(argument, "the manager address is empty");
    if (manager.find_first_not_of("0123456789.") == std::string_view::npos) {
        if (!parse_ipv4(manager, address)) return outcome.refuse(argument, in_quotes(manager) + " is no IPv4 address");
        dotted = true;
        return true;
    }
    if (manager.find('\0') != std::string_view::npos)
        return outcome.refuse(argument, "the manager address contains a NUL character");
    return true;
}

// The manager's address as a Session takes it as text: a dotted IPv4
// address. A host name is refused: its resolver is korvane/cpp/resolve.hpp's.
inline bool dotted_manager(std::string_view manager, std::array<std::uint8_t, 4> &address, Outcome &outcome) {
    bool dotted = false;
    if (!check_manager(manager, address, dotted, outcome)) return false;
    if (dotted) return true;
    return outcome.refuse("the manager address",
                          in_quotes(manager) +
                              " is a host name; a Session takes a dotted IPv4 address, or the address that "
                              "korvane::resolve_ipv4 (korvane/cpp/resolve.hpp) finds for a name");
}

// A lock of the C++ API: std::mutex, or an SRWLOCK where the C++ library
// has no std::mutex (GCC's win32-threads runtime on Windows). Either starts
// unlocked without a constructor running and needs no destructor, so the
// locks exist before the first Session and outlive the last.
#if defined(KORVANE_CPP_SRW_LOCKS)
class Lock {
public:
    constexpr Lock() noexcept = default;
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    void lock() noexcept { ::AcquireSRWLockExclusive(&lock_); }
    void unlock() noexcept { ::ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using Lock = std::mutex;
#endif

// Holds a Lock for a scope.
class Held {
public:
    explicit Held(Lock &lock) noexcept : lock_(lock) { lock_.lock(); }
    Held(const Held &) = delete;
    Held &operator=(const Held &) = delete;
    ~Held() { lock_.unlock(); }

private:
    Lock &lock_;
};

// What every Session of the process shares: the library's session and its
// settings are process-wide, and each list kind is one list.
//   calls: held around each call that talks to the manager or reads the
//     settings, with the read of its last error and the time-out setting
//     written for it, and around the check that the Session is open;
//   lists: one per list kind (LIST_USERS, LIST_SERVERS, LIST_RIGHTS), held
//     around a fetch and the walk that copies its records, which the next
//     fetch of the kind frees, and all three around a logout, which frees
//     every list; taken in that order, before calls;
//   session_live: set while a Session is open anywhere in the process.
struct Shared {
    Lock calls;
    Lock lists[3];
    std::atomic<bool> session_live{false};
};

// One object for the whole process, also when several shared objects of
// the process each compile this header with hidden visibility: on ELF the
// variable keeps default visibility, so that the dynamic linker binds every
// module's use to one copy. (GCC marks it a unique symbol, which the linker
// merges even between modules loaded with RTLD_LOCAL; clang merges it only
// where the modules share one symbol scope. docs/integration.md says when one
// module must own the Session.)
KORVANE_CPP_PROCESS_WIDE inline Shared shared;

// Reads a version text through one of the two version functions.
template <typename Query>
bool read_version(Query query, const char *context, std::string &text, Outcome &outcome) {
    constexpr std::uint32_t units = 64;
    std::array<char16_t, units> buffer{};
    std::uint32_t capacity = units;
    if (query(buffer.data(), &capacity) != 1) return outcome.fail(MatrixGetLastError(), ErrorSource::library, context);
    buffer.back() = u'\0';
    text = to_utf8(std::u16string_view(buffer.data()), Conversion::replace);
    return true;
}

}  // namespace detail

// The library's own version, such as "1.0.0.5". Needs no session.
[[nodiscard]] inline std::string api_version() {
    detail::Outcome outcome;
    std::string text;
    if (!detail::read_version(GetApiVersion, "reading the library version", text, outcome)) detail::raise(outcome);
    return text;
}

template <detail::error_out Code>
[[nodiscard]] std::string api_version(Code &ec) {
    detail::Outcome outcome;
    std::string text;
    detail::read_version(GetApiVersion, "reading the library version", text, outcome);
    detail::report(outcome, ec);
    return text;
}

// An administrator session with one manager: logs in when made, logs out when
// destroyed. Move-only; at most one is open in a process.
//
// Every operation comes in three forms: one throws (Error, or ArgumentError
// for an argument refused before the call); the others take a
// std::error_code & or an ErrorDetail &, set it (cleared on success; a code's
// category is category_of's) and throw nothing of this API's own.
//
// Threads. The reads are const, and a Session may be shared between
// threads, which may call any of its operations at once with no lock of
// their own: each list read (users(), servers(), rights()) fetches and copies
// its list under a lock of its kind, and every other operation runs with its
// read of the last error under the API's lock, so calls behave as some serial
// order and a list is never read while another thread's fetch frees it. A
// call that overlaps a logout() runs before it, or fails with ERR_NO_SESSION.
// Threads gain no speed: the library has one connection, and so one exchange
// at a time. Moving, assigning or destroying a Session while other threads
// call it is the caller's to order, as for any object.
//
// Time-outs. By default every call waits as long as the manager takes. The
// environment setting KORVANE_TIMEOUT_MS (KORVANE_TIMEOUT_SETTING), read
// afresh by every call that talks to the manager (so a program may change it
// between calls), bounds each exchange by korvane.h's rule (at most
// KORVANE_MAX_TIMEOUT_MS milliseconds, one day), within which the
// connect, the request and the whole reply must be done (a login is two
// exchanges, each with its own budget). Unset, empty or 0 means no time-out.
// set_timeout gives one Session a time-out of its own, which it writes to
// that setting around each of its calls under the API's lock. A call whose
// time runs out fails with ERR_TIMED_OUT (outcome_unknown()): the manager
// may have carried the change out, so check with users() or rights() before
// repeating it. A malformed value is ERR_BAD_TIMEOUT_SETTING
// (configuration_error()), found before anything is sent. The destructor's
// logout is bounded by the same setting.
//
// Signals. A signal that arrives during a call runs its handler and the call
// goes on (the library retries a system call that the signal interrupted),
// so the call returns within its time-out, not at once: a program that stops
// on Ctrl-C sets a time-out and checks a flag of its handler between calls.
class Session {
public:
    // manager: the manager's IPv4 address, first octet first. password: the
    // administrator's, 6 to 15 UTF-16 units. login_value travels in the login
    // request; the library gives it no meaning.
    Session(const std::array<std::uint8_t, 4> &manager, const Text &password, std::uint32_t login_value = 0) {
        detail::Outcome outcome;
        if (!open(manager, password, login_value, outcome)) detail::raise(outcome);
    }

    // manager: a dotted IPv4 address such as "127.0.0.1". For a host name,
    // give the address that resolve_ipv4 (korvane/cpp/resolve.hpp) finds:
    // Session(korvane::resolve_ipv4("manager.example"), password).
    Session(std::string_view manager, const Text &password, std::uint32_t login_value = 0) {
        detail::Outcome outcome;
        std::array<std::uint8_t, 4> address{};
        if (!detail::dotted_manager(manager, address, outcome) || !open(address, password, login_value, outcome))
            detail::raise(outcome);
    }

    // The same, setting ec: on failure the Session is not active().
    template <detail::error_out Code>
    Session(const std::array<std::uint8_t, 4> &manager, const Text &password, Code &ec, std::uint32_t login_value = 0) {
        detail::Outcome outcome;
        open(manager, password, login_value, outcome);
        detail::report(outcome, ec);
    }

    template <detail::error_out Code>
    Session(std::string_view manager, const Text &password, Code &ec, std::uint32_t login_value = 0) {
        detail::Outcome outcome;
        std::array<std::uint8_t, 4> address{};
        if (detail::dotted_manager(manager, address, outcome)) open(address, password, login_value, outcome);
        detail::report(outcome, ec);
    }

    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    Session(Session &&other) noexcept : active_(other.active_.exchange(false)), timeout_ms_(other.timeout_ms_.load()) {}
    Session &operator=(Session &&other) noexcept {
        if (this != &other) {
            close_quietly();
            active_.store(other.active_.exchange(false));
            timeout_ms_.store(other.timeout_ms_.load());
        }
        return *this;
    }
    ~Session() { close_quietly(); }

    [[nodiscard]] bool active() const noexcept { return active_.load(); }

    // This Session's time-out for each exchange of its calls, from 0 (no
    // time-out, whatever the process's setting) to KORVANE_MAX_TIMEOUT_MS;
    // a value outside is an ArgumentError. Around each call the Session
    // writes it to KORVANE_TIMEOUT_MS and then puts the process's value back,
    // under the API's lock, so its own calls and those of other threads
    // through this API see their own values. This is unsafe where other
    // threads of the program read or write the environment meanwhile
    // (getenv, setenv, a C call of the library's made directly): a program
    // that sets a time-out here reaches the environment only through this API
    // while its threads run. use_process_timeout() returns to the setting
    // as the program left it.
    void set_timeout(std::chrono::milliseconds timeout) {
        detail::Outcome outcome;
        if (!store_timeout(timeout, outcome)) detail::raise(outcome);
    }
    template <detail::error_out Code>
    void set_timeout(std::chrono::milliseconds timeout, Code &ec) {
        detail::Outcome outcome;
        store_timeout(timeout, outcome);
        detail::report(outcome, ec);
    }
    void use_process_timeout() noexcept { timeout_ms_.store(-1); }
    // The time-out that set_timeout gave, or none when the calls read the
    // process's own setting.
    [[nodiscard]] std::optional<std::chrono::milliseconds> timeout() const noexcept {
        const std::int64_t value = timeout_ms_.load();
        if (value < 0) return std::nullopt;
        return std::chrono::milliseconds(value);
    }

    // Logs out now. Afterwards the Session is closed, also when the manager
    // refused the logout (which then fails), and another Session may be made.
    // On a closed Session it does nothing.
    void logout() {
        throwing([&](detail::Outcome &o) { do_logout(o); });
    }
    template <detail::error_out Code>
    void logout(Code &ec) {
        reporting([&](detail::Outcome &o) { do_logout(o); }, ec);
    }

    // password may be empty.
    void add_user(const Text &name, const Text &password) {
        throwing([&](detail::Outcome &o) { do_add_user(name, password, o); });
    }
    template <detail::error_out Code>
    void add_user(const Text &name, const Text &password, Code &ec) {
        reporting([&](detail::Outcome &o) { do_add_user(name, password, o); }, ec);
    }

    void rename_user(const Text &name, const Text &new_name) {
        throwing([&](detail::Outcome &o) { do_rename_user(name, new_name, o); });
    }
    template <detail::error_out Code>
    void rename_user(const Text &name, const Text &new_name, Code &ec) {
        reporting([&](detail::Outcome &o) { do_rename_user(name, new_name, o); }, ec);
    }

    // password may be empty.
    void set_password(const Text &name, const Text &password) {
        throwing([&](detail::Outcome &o) { do_set_password(name, password, o); });
    }
    template <detail::error_out Code>
    void set_password(const Text &name, const Text &password, Code &ec) {
        reporting([&](detail::Outcome &o) { do_set_password(name, password, o); }, ec);
    }

    void delete_user(const Text &name) {
        throwing([&](detail::Outcome &o) { do_delete_user(name, o); });
    }
    template <detail::error_out Code>
    void delete_user(const Text &name, Code &ec) {
        reporting([&](detail::Outcome &o) { do_delete_user(name, o); }, ec);
    }

    // Replaces the user's rights table with 1 to MAX_RIGHTS_ASSIGN entries
    // (a manager may accept fewer, and only MAX_RIGHTS_READ can be read back);
    // clear_rights empties it. Each target must not be all zero and each
    // level at most MAX_RIGHTS_LEVEL, checked before anything is sent. The
    // rights: any range of Right (a std::vector, std::span, std::set, a
    // view), or a braced list {right1, right2}.
    template <detail::rights_range Rights>
    void set_rights(const Text &name, Rights &&rights) {
        detail::with_contiguous(rights, [&](std::span<const Right> table) {
            throwing([&](detail::Outcome &o) { do_set_rights(name, table, o); });
        });
    }
    template <detail::rights_range Rights, detail::error_out Code>
    void set_rights(const Text &name, Rights &&rights, Code &ec) {
        detail::with_contiguous(rights, [&](std::span<const Right> table) {
            reporting([&](detail::Outcome &o) { do_set_rights(name, table, o); }, ec);
        });
    }
    void set_rights(const Text &name, std::initializer_list<Right> rights) {
        set_rights(name, std::span<const Right>(rights.begin(), rights.size()));
    }
    template <detail::error_out Code>
    void set_rights(const Text &name, std::initializer_list<Right> rights, Code &ec) {
        set_rights(name, std::span<const Right>(rights.begin(), rights.size()), ec);
    }

    void clear_rights(const Text &name) {
        throwing([&](detail::Outcome &o) { do_clear_rights(name, o); });
    }
    template <detail::error_out Code>
    void clear_rights(const Text &name, Code &ec) {
        reporting([&](detail::Outcome &o) { do_clear_rights(name, o); }, ec);
    }

    [[nodiscard]] std::vector<Right> rights(const Text &name) const {
        std::vector<Right> result;
        throwing([&](detail::Outcome &o) { do_rights(name, result, o); });
        return result;
    }
    template <detail::error_out Code>
    [[nodiscard]] std::vector<Right> rights(const Text &name, Code &ec) const {
        std::vector<Right> result;
        reporting([&](detail::Outcome &o) { do_rights(name, result, o); }, ec);
        return result;
    }

    [[nodiscard]] std::vector<User> users() const {
        std::vector<User> result;
        throwing([&](detail::Outcome &o) { do_users(result, o); });
        return result;
    }
    template <detail::error_out Code>
    [[nodiscard]] std::vector<User> users(Code &ec) const {
        std::vector<User> result;
        reporting([&](detail::Outcome &o) { do_users(result, o); }, ec);
        return result;
    }

    [[nodiscard]] std::vector<Server> servers() const {
        std::vector<Server> result;
        throwing([&](detail::Outcome &o) { do_servers(result, o); });
        return result;
    }
    template <detail::error_out Code>
    [[nodiscard]] std::vector<Server> servers(Code &ec) const {
        std::vector<Server> result;
        reporting([&](detail::Outcome &o) { do_servers(result, o); }, ec);
        return result;
    }

    // The version of the manager, as its probe at login reported it. It
    // waits for no other thread's call.
    [[nodiscard]] std::string manager_version() const {
        std::string text;
        throwing([&](detail::Outcome &o) { do_manager_version(text, o); });
        return text;
    }
    template <detail::error_out Code>
    [[nodiscard]] std::string manager_version(Code &ec) const {
        std::string text;
        reporting([&](detail::Outcome &o) { do_manager_version(text, o); }, ec);
        return text;
    }

private:
    template <typename Op>
    static void throwing(Op op) {
        detail::Outcome outcome;
        op(outcome);
        if (outcome.failed) detail::raise(outcome);
    }

    template <typename Op, typename Code>
    static void reporting(Op op, Code &ec) {
        detail::Outcome outcome;
        op(outcome);
        detail::report(outcome, ec);
    }

    bool store_timeout(std::chrono::milliseconds timeout, detail::Outcome &outcome) {
        if (timeout.count() < 0 || timeout.count() > KORVANE_MAX_TIMEOUT_MS)
            return outcome.refuse("the time-out", "the time-out is " + std::to_string(timeout.count()) +
                                                      " ms; it is 0 (none) to " +
                                                      std::to_string(KORVANE_MAX_TIMEOUT_MS) + " ms");
        timeout_ms_.store(timeout.count());
        return true;
    }

    // The API's lock, and this Session's time-out written for the call,
    // for the length of one call.
    class Call {
    public:
        explicit Call(const Session &session) : held_(detail::shared.calls), timeout_(session.timeout_ms_.load()) {}

    private:
        detail::Held held_;
        detail::TimeoutSetting timeout_;
    };

    // A logout frees every list of the library: it takes the lock of each
    // kind (in the kinds' order, as a list read takes its own before the
    // API's), so that it waits for a copy in progress and none starts
    // until it is done.
    class LogoutCall {
    public:
        explicit LogoutCall(const Session &session)
            : users_(detail::shared.lists[LIST_USERS]),
              servers_(detail::shared.lists[LIST_SERVERS]),
              rights_(detail::shared.lists[LIST_RIGHTS]),
              call_(session) {}

    private:
        detail::Held users_;
        detail::Held servers_;
        detail::Held rights_;
        Call call_;
    };

    bool open(const std::array<std::uint8_t, 4> &manager, const Text &password, std::uint32_t login_value,
              detail::Outcome &outcome) {
        std::string context = "logging in to ";
        for (std::size_t i = 0; i < manager.size(); ++i) {
            if (i > 0) context += '.';
            context += std::to_string(manager[i]);
        }
        if (!detail::check_password(password, false, "the administrator password", outcome)) return false;
        const Call call(*this);
        bool expected = false;
        if (!detail::shared.session_live.compare_exchange_strong(expected, true))
            return outcome.fail(API_ERR_SESSION_IN_USE, ErrorSource::api, std::move(context));
        if (LoginAdministrator(manager.data(), password.c_str(), login_value) != 1) {
            outcome.fail_with_last_error(std::move(context));
            detail::shared.session_live.store(false);
            return false;
        }
        active_.store(true);
        return true;
    }

    void close_quietly() noexcept {
        const LogoutCall call(*this);
        if (!active_.exchange(false)) return;
        LogoutAdministrator();
        detail::shared.session_live.store(false);
    }

    // Under the API's lock, so that the answer holds for the call that follows.
    bool require_active(const std::string &context, detail::Outcome &outcome) const {
        if (active_.load()) return true;
        return outcome.fail(ERR_NO_SESSION, ErrorSource::api, context);
    }

    void do_logout(detail::Outcome &outcome) {
        const LogoutCall call(*this);
        if (!active_.exchange(false)) return;
        const std::int32_t ok = LogoutAdministrator();
        detail::shared.session_live.store(false);
        if (ok != 1) outcome.fail_with_last_error("logging out");
    }

    void do_add_user(const Text &name, const Text &password, detail::Outcome &outcome) {
        const std::string context = "adding the user " + detail::shown(name);
        const Call call(*this);
        if (!require_active(context, outcome) || !detail::check_name(name, "the user name", outcome) ||
            !detail::check_password(password, true, "the password", outcome))
            return;
        if (AddMatrixUser(name.c_str(), password.c_str()) != 1) outcome.fail_with_last_error(context);
    }

    void do_rename_user(const Text &name, const Text &new_name, detail::Outcome &outcome) {
        const std::string context = "renaming the user " + detail::shown(name) + " to " + detail::shown(new_name);
        const Call call(*this);
        if (!require_active(context, outcome) || !detail::check_name(name, "the user name", outcome) ||
            !detail::check_name(new_name, "the new name", outcome))
            return;
        if (UpdateMatrixUser(name.c_str(), new_name.c_str(), nullptr) != 1) outcome.fail_with_last_error(context);
    }

    void do_set_password(const Text &name, const Text &password, detail::Outcome &outcome) {
        const std::string context = "setting the password of " + detail::shown(name);
        const Call call(*this);
        if (!require_active(context, outcome) || !detail::check_name(name, "the user name", outcome) ||
            !detail::check_password(password, true, "the new password", outcome))
            return;
        if (UpdateMatrixUser(name.c_str(), nullptr, password.c_str()) != 1) outcome.fail_with_last_error(context);
    }

    void do_delete_user(const Text &name, detail::Outcome &outcome) {
        const std::string context = "deleting the user " + detail::shown(name);
        const Call call(*this);
        if (!require_active(context, outcome) || !detail::check_name(name, "the user name", outcome)) return;
        if (DeleteMatrixUser(name.c_str()) != 1) outcome.fail_with_last_error(context);
    }

    void do_set_rights(const Text &name, std::span<const Right> rights, detail::Outcome &outcome) {
        const std::string context = "setting the rights of " + detail::shown(name);
        const Call call(*this);
        if (!require_active(context, outcome) || !detail::check_name(name, "the user name", outcome)) return;
        if (rights.empty()) {
            outcome.refuse("rights", "a rights table needs at least one entry; clear_rights empties it");
            return;
        }
        if (rights.size() > MAX_RIGHTS_ASSIGN) {
            outcome.refuse("rights", "a rights table holds at most " + std::to_string(MAX_RIGHTS_ASSIGN) +
                                         " entries, not " + std::to_string(rights.size()));
            return;
        }
        std::vector<RightsEntry> entries(rights.size());
        for (std::size_t i = 0; i < rights.size(); ++i) {
            const std::string argument = "rights[" + std::to_string(i) + "]";
            bool zero = true;
            for (std::uint8_t byte : rights[i].target) zero = zero && byte == 0;
            if (zero) {
                outcome.refuse(argument + ".target", argument + " names the all-zero target, which is no target",
                               ERR_EMPTY_RIGHTS_TARGET);
                return;
            }
            if (rights[i].level > MAX_RIGHTS_LEVEL) {
                outcome.refuse(argument + ".level", argument + " has the level " + std::to_string(rights[i].level) +
                                                        "; a level is 0 to " + std::to_string(MAX_RIGHTS_LEVEL));
                return;
            }
            std::memcpy(entries[i].target, rights[i].target.data(), sizeof entries[i].target);
            entries[i].level = rights[i].level;
            entries[i].spare = 0;
        }
        if (AssignMatrixUserPermissions(name.c_str(), entries.data(), static_cast<std::int32_t>(entries.size())) != 1)
            outcome.fail_with_last_error(context);
    }

    void do_clear_rights(const Text &name, detail::Outcome &outcome) {
        const std::string context = "clearing the rights of " + detail::shown(name);
        const Call call(*this);
        if (!require_active(context, outcome) || !detail::check_name(name, "the user name", outcome)) return;
        if (ClearMatrixUserRights(name.c_str()) != 1) outcome.fail_with_last_error(context);
    }

    // Fetches a list of one kind and copies its records, under the lock of
    // that kind, so that no other thread's fetch frees the nodes being
    // copied. fetch runs under the API's lock: it checks its arguments and
    // returns the count, or sets the outcome and returns -1.
    template <typename Record, typename Fetch, typename Copy>
    void fetch_and_copy(std::int32_t kind, Fetch fetch, Copy copy) const {
        const detail::Held list(detail::shared.lists[kind]);
        std::int32_t count = -1;
        {
            const Call call(*this);
            count = fetch();
        }
        if (count >= 0) walk<Record>(kind, count, copy);
    }

    void do_rights(const Text &name, std::vector<Right> &result, detail::Outcome &outcome) const {
        const std::string context = "reading the rights of " + detail::shown(name);
        auto fetch = [&]() -> std::int32_t {
            if (!require_active(context, outcome) || !detail::check_name(name, "the user name", outcome)) return -1;
            const std::int32_t count = GetMatrixUserRights(name.c_str());
            if (count < 0) outcome.fail_with_last_error(context);
            return count;
        };
        fetch_and_copy<RightsEntry>(LIST_RIGHTS, fetch, [&](const RightsEntry &entry, std::size_t count) {
            if (result.empty()) result.reserve(count);
            Right right;
            std::memcpy(right.target.data(), entry.target, right.target.size());
            right.level = entry.level;
            result.push_back(right);
        });
    }

    void do_users(std::vector<User> &result, detail::Outcome &outcome) const {
        auto fetch = [&]() -> std::int32_t {
            if (!require_active("listing users", outcome)) return -1;
            const std::int32_t count = GetMatrixUserList();
            if (count < 0) outcome.fail_with_last_error("listing users");
            return count;
        };
        fetch_and_copy<UserRecord>(LIST_USERS, fetch, [&](const UserRecord &record, std::size_t count) {
            if (result.empty()) result.reserve(count);
            User user;
            user.name = terminated(record.name);
            user.name_utf8 = to_utf8(user.name, Conversion::replace);
            result.push_back(std::move(user));
        });
    }

    void do_servers(std::vector<Server> &result, detail::Outcome &outcome) const {
        auto fetch = [&]() -> std::int32_t {
            if (!require_active("listing servers", outcome)) return -1;
            const std::int32_t count = GetMatrixServerList();
            if (count < 0) outcome.fail_with_last_error("listing servers");
            return count;
        };
        fetch_and_copy<ServerRecord>(LIST_SERVERS, fetch, [&](const ServerRecord &record, std::size_t count) {
            if (result.empty()) result.reserve(count);
            Server server;
            server.name = terminated(record.name);
            server.name_utf8 = to_utf8(server.name, Conversion::replace);
            server.value1 = record.value1;
            server.value2 = record.value2;
            result.push_back(std::move(server));
        });
    }

    // GetMgrVersion waits for no exchange, and the last error is the
    // calling thread's own: no lock.
    void do_manager_version(std::string &text, detail::Outcome &outcome) const {
        if (!require_active("reading the manager version", outcome)) return;
        detail::read_version(GetMgrVersion, "reading the manager version", text, outcome);
    }

    static std::u16string terminated(const char16_t (&name)[16]) {
        std::size_t length = 0;
        while (length < 16 && name[length] != u'\0') ++length;
        return std::u16string(name, length);
    }

    // Walks one of the library's lists; never more nodes than the list can
    // hold. visit gets each record and the count.
    template <typename Record, typename Visit>
    static void walk(std::int32_t kind, std::int32_t count, Visit visit) {
        void *cursor = GetMatrixListHead(kind);
        for (std::int32_t i = 0; i < count && cursor != nullptr; ++i) {
            const void *record = GetMatrixListNext(kind, &cursor);
            if (record == nullptr) break;
            Record copy;
            std::memcpy(&copy, record, sizeof copy);
            visit(copy, static_cast<std::size_t>(count));
        }
    }

    std::atomic<bool> active_{false};
    // -1: the process's own setting.
    std::atomic<std::int64_t> timeout_ms_{-1};
};

}  // namespace korvane

// Rights in unordered containers: the eight target bytes and the level.
template <>
struct std::hash<korvane::Right> {
    std::size_t operator()(const korvane::Right &right) const noexcept {
        std::uint64_t value = 0;
        for (std::uint8_t octet : right.target) value = value << 8 | octet;
        // Mixes the 64 bits (the finaliser of splitmix64), then the level.
        value ^= value >> 30;
        value *= 0xbf58476d1ce4e5b9ull;
        value ^= value >> 27;
        value *= 0x94d049bb133111ebull;
        value ^= value >> 31;
        return std::hash<std::uint64_t>{}(value ^ (static_cast<std::uint64_t>(right.level) * 0x9e3779b97f4a7c15ull));
    }
};

#endif  // KORVANE_CPP_SESSION_HPP

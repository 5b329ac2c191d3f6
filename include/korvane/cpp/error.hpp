// Korvane for C++: codes, their names, texts and hints from korvane/codes.h,
// one std::error_category per source of a code, and the two exceptions that
// the C++ API throws (Error and ArgumentError). Part of korvane/korvane.hpp;
// include that.
#ifndef KORVANE_CPP_ERROR_HPP
#define KORVANE_CPP_ERROR_HPP

#include <korvane/korvane.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace korvane {

// Codes that this C++ layer adds to the library's own (API_ERR_*, from
// korvane/codes.h). They lie above 255, so they never collide with a
// manager's status byte.
#define KORVANE_CODE_CONSTANT(name, value, text, hint) inline constexpr std::int32_t name = value;
KORVANE_BINDING_CODES(KORVANE_CODE_CONSTANT)
#undef KORVANE_CODE_CONSTANT

// The public limits of korvane.h, as C++ constants.
inline constexpr std::size_t MAX_USERS = KORVANE_MAX_USERS;
inline constexpr std::size_t MAX_SERVERS = KORVANE_MAX_SERVERS;
inline constexpr std::size_t MAX_RIGHTS_READ = KORVANE_MAX_RIGHTS_READ;
inline constexpr std::size_t MAX_RIGHTS_ASSIGN = KORVANE_MAX_RIGHTS_ASSIGN;
inline constexpr std::size_t NAME_MAX_UNITS = KORVANE_MAX_NAME_UNITS;
inline constexpr std::size_t PASSWORD_MIN_UNITS = KORVANE_MIN_PASSWORD_UNITS;
inline constexpr std::size_t PASSWORD_MAX_UNITS = KORVANE_MAX_PASSWORD_UNITS;
inline constexpr std::uint8_t MAX_RIGHTS_LEVEL = KORVANE_MAX_RIGHTS_LEVEL;
// The earlier name of MAX_RIGHTS_ASSIGN.
inline constexpr std::size_t RIGHTS_MAX_ENTRIES = MAX_RIGHTS_ASSIGN;

// Where a code comes from.
enum class ErrorSource {
    library,  // one of the library's own codes (ERR_*)
    manager,  // a status byte from the manager's reply, passed through unchanged
    api,      // found by this C++ layer before the library was called
};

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
inline constexpr CodeEntry binding_codes[] = {KORVANE_BINDING_CODES(KORVANE_CODE_ENTRY)};
#undef KORVANE_CODE_ENTRY

template <std::size_t N>
inline const CodeEntry *find_code(const CodeEntry (&table)[N], std::int32_t value) noexcept {
    for (const CodeEntry &entry : table)
        if (entry.value == value) return &entry;
    return nullptr;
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

}  // namespace detail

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
    return "the manager refused the request with status " + std::to_string(status) + " (a code of the manager's own)";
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

namespace detail {

// One category per kind of code; message() is the code's text in the
// table. The library's category maps the codes that have a standard meaning
// to a std::errc condition, so that a std::error_code of ERR_TIMED_OUT
// compares equal to std::errc::timed_out; ERR_NO_REPLY has none, since the
// library does not record which of its causes it was.
class CodeCategory final : public std::error_category {
public:
    constexpr explicit CodeCategory(ErrorSource source) noexcept : source_(source) {}
    const char *name() const noexcept override {
        switch (source_) {
        case ErrorSource::library:
            return "korvane.library";
        case ErrorSource::manager:
            return "korvane.manager";
        case ErrorSource::api:
            break;
        }
        return "korvane.api";
    }
    std::string message(int code) const override {
        return source_ == ErrorSource::manager ? manager_status_text(code) : error_text(code);
    }
    std::error_condition default_error_condition(int code) const noexcept override {
        if (source_ == ErrorSource::library) {
            switch (code) {
            case ERR_TIMED_OUT:
                return std::errc::timed_out;
            case ERR_INVALID_ARGUMENT:
                return std::errc::invalid_argument;
            default:
                break;
            }
        }
        return std::error_condition(code, *this);
    }
    ErrorSource source() const noexcept { return source_; }

private:
    ErrorSource source_;
};

// One object of the process, as session.hpp's shared state, so that codes
// from two modules built with hidden visibility compare equal where the
// dynamic linker merges the objects (docs/integration.md says where).
#if defined(__ELF__)
#define KORVANE_CPP_PROCESS_WIDE [[gnu::visibility("default")]]
#else
#define KORVANE_CPP_PROCESS_WIDE
#endif

KORVANE_CPP_PROCESS_WIDE inline const CodeCategory library_category_object{ErrorSource::library};
KORVANE_CPP_PROCESS_WIDE inline const CodeCategory manager_category_object{ErrorSource::manager};
KORVANE_CPP_PROCESS_WIDE inline const CodeCategory api_category_object{ErrorSource::api};

}  // namespace detail

// The categories of the codes in a std::error_code: the library's own codes
// (ERR_*, also where this C++ layer finds one itself, as ERR_INVALID_ARGUMENT
// for an argument it refuses or ERR_NO_SESSION for a closed Session), the
// manager's status bytes, and the codes that only this layer has (API_ERR_*).
// A code has one category whoever found it, so that a std::error_code
// compares equal to the same code from anywhere.
inline const std::error_category &library_category() noexcept {
    return detail::library_category_object;
}
inline const std::error_category &manager_category() noexcept {
    return detail::manager_category_object;
}
inline const std::error_category &api_category() noexcept {
    return detail::api_category_object;
}

// The category of a code from a source: a manager's status byte is the
// manager's; any other code is this layer's when only this layer has it
// (API_ERR_*), the library's otherwise.
inline const std::error_category &category_of(std::int32_t code, ErrorSource source) noexcept {
    if (source == ErrorSource::manager) return manager_category();
    if (detail::find_code(detail::binding_codes, code) != nullptr) return api_category();
    return library_category();
}

inline std::error_code make_error_code(std::int32_t code, ErrorSource source) noexcept {
    return std::error_code(code, category_of(code, source));
}

// The kind of code that a std::error_code of this API holds: library (the
// library's codes, whoever found them), manager or api (API_ERR_*, and any
// category of another API).
inline ErrorSource source_of(const std::error_code &code) noexcept {
    if (code.category() == library_category()) return ErrorSource::library;
    if (code.category() == manager_category()) return ErrorSource::manager;
    return ErrorSource::api;
}

// What every failure of this API carries. It is no exception itself: Error
// derives from it and from std::runtime_error, and ArgumentError from Error.
class ErrorInfo {
public:
    ErrorInfo(std::int32_t code, ErrorSource source, std::string context)
        : code_(code), source_(source), context_(std::move(context)) {}

    // The library's last error, the manager's status byte, or a code of this layer.
    std::int32_t code() const noexcept { return code_; }
    ErrorSource source() const noexcept { return source_; }
    // The code in its category (category_of): equal to the same code from the
    // library, and to std::errc::timed_out or std::errc::invalid_argument
    // where the code means that.
    std::error_code error_code() const noexcept { return make_error_code(code_, source_); }
    // The code's name: "ERR_NO_REPLY", "MANAGER_STATUS_NO_SUCH_USER", "STATUS_<n>".
    std::string name() const {
        return source_ == ErrorSource::manager ? manager_status_name(code_) : error_name(code_);
    }
    // The meaning of the code, from the table.
    std::string text() const {
        return source_ == ErrorSource::manager ? manager_status_text(code_) : error_text(code_);
    }
    // What to do about it ("" when the table gives no advice).
    std::string hint() const {
        return source_ == ErrorSource::manager ? manager_status_hint(code_) : error_hint(code_);
    }
    // What was being done ("deleting the user 'bob'"), or, for an argument
    // fault, what is wrong with the argument.
    const std::string &context() const noexcept { return context_; }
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

protected:
    // "context: text (NAME, code N)"; with the text left out when the context
    // already says what is wrong (an argument fault).
    static std::string compose(std::int32_t code, ErrorSource source, const std::string &context, bool with_text) {
        std::string message = context;
        const std::string text = source == ErrorSource::manager ? manager_status_text(code) : error_text(code);
        if (with_text) {
            if (!message.empty()) message += ": ";
            message += text;
        }
        message += " (";
        message += source == ErrorSource::manager ? manager_status_name(code) : error_name(code);
        message += ", code ";
        message += std::to_string(code);
        message += ')';
        return message;
    }

private:
    std::int32_t code_;
    ErrorSource source_;
    std::string context_;
};

// A failure of the library or of the manager, or a state this layer refuses
// (a closed Session, a second live Session). what() says the context and the
// code's text once: "deleting the user 'bob': no such user
// (MANAGER_STATUS_NO_SUCH_USER, code 19)".
class Error : public std::runtime_error, public ErrorInfo {
public:
    Error(std::int32_t code, ErrorSource source, const std::string &context)
        : std::runtime_error(compose(code, source, context, true)), ErrorInfo(code, source, context) {}

protected:
    // For ArgumentError, whose what() is composed without the code's text.
    struct Composed {};
    Error(Composed, std::int32_t code, ErrorSource source, const std::string &context, bool with_text)
        : std::runtime_error(compose(code, source, context, with_text)), ErrorInfo(code, source, context) {}
};

// An argument that this layer refused before calling the library: a name or
// password out of range, a level above MAX_RIGHTS_LEVEL, an all-zero target, a
// rights table of no or too many entries, a text that is no valid UTF-8, an
// address that is none. argument() names it ("the user name", "rights[3]");
// context() says what is wrong, and what() adds the code's name and value once.
// It is a korvane::Error (and so one std::exception), so a handler of
// ArgumentError comes before one of Error.
class ArgumentError : public Error {
public:
    ArgumentError(std::int32_t code, const std::string &argument, const std::string &problem)
        : Error(Composed{}, code, ErrorSource::api, problem, false), argument_(argument) {}

    const std::string &argument() const noexcept { return argument_; }

private:
    std::string argument_;
};

// The form of an operation that throws nothing takes a std::error_code & or,
// to keep everything that the throwing form's exception would say, an
// ErrorDetail &: a std::error_code (so it tests, compares and gives its
// message as one) that also holds the source, the argument refused and the
// context, and the exception's what(). Cleared on success.
class ErrorDetail : public std::error_code {
public:
    ErrorDetail() noexcept = default;

    [[nodiscard]] ErrorSource source() const noexcept { return source_; }
    // What was being done, or, for an argument fault, what is wrong with it.
    [[nodiscard]] const std::string &context() const noexcept { return context_; }
    // The argument refused ("the manager address"); "" for other failures.
    [[nodiscard]] const std::string &argument() const noexcept { return argument_; }
    // What the throwing form's exception says; "" on success.
    [[nodiscard]] const std::string &what() const noexcept { return what_; }

    void clear() noexcept {
        std::error_code::clear();
        source_ = ErrorSource::api;
        context_.clear();
        argument_.clear();
        what_.clear();
    }
    // Holds the failure that an exception of this API describes.
    void assign(const Error &error) {
        std::error_code::operator=(error.error_code());
        source_ = error.source();
        context_ = error.context();
        argument_.clear();
        what_ = error.what();
    }
    void assign(const ArgumentError &error) {
        assign(static_cast<const Error &>(error));
        argument_ = error.argument();
    }

private:
    ErrorSource source_ = ErrorSource::api;
    std::string context_;
    std::string argument_;
    std::string what_;
};

namespace detail {

// A value that a conversion of this layer refuses: an ArgumentError that
// names the value and says what is wrong with it.
[[noreturn]] inline void throw_invalid(const std::string &argument, const std::string &problem) {
    throw ArgumentError(ERR_INVALID_ARGUMENT, argument, problem);
}

// The source of a code that an operation talking to the manager left.
inline ErrorSource source_of_exchange_code(std::int32_t code) noexcept {
    return is_own_code_of_exchange(code) ? ErrorSource::library : ErrorSource::manager;
}

}  // namespace detail

}  // namespace korvane

#endif  // KORVANE_CPP_ERROR_HPP

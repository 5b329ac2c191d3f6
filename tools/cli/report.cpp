// Failures, their exit codes and hints, and the aligned tables of the output.
#include "cli.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

namespace cli {

// Builds Failure values, which carry an exit code, message, source and hint, and prints them; it
// also lays out text tables. A failure found by the tool itself is thrown from here, while a
// library error or a time-out is turned into a Failure that is returned to the caller. Both kinds
// can go to print_failure, which writes text to stderr and, on request, a JSON document to stdout.
// The optional code is set only for library errors, and its presence decides whether a code line
// is printed. The table code shares no state with the rest.
void fail(int exit_code, std::string message, std::string hint) {
    Failure failure;
    failure.exit_code = exit_code;
    failure.message = std::move(message);
    failure.source = "tool";
    failure.hint = std::move(hint);
    throw failure;
}

namespace {

// What to do about a refusal, by the reference manager's status codes.
std::string manager_hint(std::int32_t status) {
    // These numbers are the manager's own statuses, so the function must only get codes whose
    // source is the manager. A status without a case still gets a general hint, so the result is
    // never empty.
    switch (status) {
    case 0:
    case 18:
        return "check the administrator password, and that the password key is the one the manager uses";
    case 17: return "the manager ended the session; run the command again";
    case 19: return "\"korvane users list\" shows the users that exist";
    case 20: return "choose another name, or \"korvane users list\" to see the names in use";
    case 21: return "names have 1 to 15 characters";
    case 22:
        return "passwords have 6 to 15 characters; check that the password key is the one the manager uses";
    case 23: return "give targets that are not all zero and levels 0, 1 or 2";
    case 24: return "a rights table holds at most 1024 entries";
    case 25: return "delete users the manager no longer needs";
    case 26: return "wait until other administrator sessions end, then run the command again";
    case 27: return "the manager could not use its store; see the manager's log";
    default: return "see the manager's documentation for this status";
    }
}

} // namespace

// Returns the Failure instead of throwing it, so the caller decides what happens next. `doing`
// becomes the start of the message: "login" gives "login failed", except for an invalid argument
// found by the api, where the error's own context is the message.
Failure from_error(const korvane::Error &error, const std::string &doing, const std::string &manager) {
    Failure failure;
    failure.code = error.code();
    // An empty address falls back to a general phrase, so the hint never ends in "at" with nothing
    // after it.
    const std::string where = manager.empty() ? std::string("the manager") : "the manager at " + manager;
    switch (error.source()) {
    case korvane::ErrorSource::manager: failure.source = "manager"; break;
    case korvane::ErrorSource::library: failure.source = "library"; break;
    case korvane::ErrorSource::api: failure.source = "api"; break;
    }
    // A fault found before the library was called says itself what is wrong.
    failure.message = error.source() == korvane::ErrorSource::api && error.code() == ERR_INVALID_ARGUMENT
                          ? error.context()
                          : doing + " failed";

    // Must come before the switch below: the source says which set of numbers the code belongs to,
    // and a manager status must not be matched against the library's constants.
    if (error.source() == korvane::ErrorSource::manager) {
        failure.exit_code = EXIT_REFUSED;
        failure.hint = manager_hint(error.code());
        return failure;
    }
    // Only codes of the library and the api get here. The exit code tells scripts the kind of
    // trouble: usage, network, configuration or other.
    switch (error.code()) {
    case ERR_INVALID_ARGUMENT:
        failure.exit_code = EXIT_USAGE;
        failure.hint = "names have 1 to 15 UTF-16 units, passwords 6 to 15; see \"korvane COMMAND --help\"";
        break;
    case ERR_EMPTY_RIGHTS_TARGET:
        failure.exit_code = EXIT_USAGE;
        failure.hint = "give each target as 16 hexadecimal digits that are not all zero";
        break;
    case ERR_NO_REPLY:
        failure.exit_code = EXIT_NETWORK;
        failure.hint = "check that korvane-manager runs at " + (manager.empty() ? "that address" : manager) +
                       " and answers on TCP port 9734";
        break;
    case ERR_NETWORK_START:
        failure.exit_code = EXIT_NETWORK;
        failure.hint = "the system could not start networking; check the host";
        break;
    case ERR_NO_PASSWORD_KEY:
        failure.exit_code = EXIT_CONFIG;
        failure.hint = "set KORVANE_PASSWORD_KEY to the manager's key (48 hexadecimal digits) or "
                       "KORVANE_PASSWORD_KEY_FILE to a file that holds it, not both";
        break;
    case ERR_MANAGER_TOO_OLD:
        failure.exit_code = EXIT_OTHER;
        failure.hint = where + " is too old for this library; upgrade the manager";
        break;
    case ERR_LIST_TOO_LONG:
        failure.exit_code = EXIT_OTHER;
        failure.hint = "the manager's list is longer than the library can fetch";
        break;
    case korvane::API_ERR_SESSION_IN_USE:
        failure.exit_code = EXIT_OTHER;
        failure.hint = "this is a fault of the tool; please report it";
        break;
    default:
        failure.exit_code = EXIT_OTHER;
        failure.hint = "an unexpected outcome of the library; please report it with the command you ran";
        break;
    }
    return failure;
}

Failure timeout_failure(double seconds, const std::string &manager) {
    Failure failure;
    failure.exit_code = EXIT_NETWORK;
    // A stream prints the seconds briefly, 10 as "10" and 2.5 as "2.5", where std::to_string would
    // give "10.000000".
    std::ostringstream text;
    text << "no answer from the manager at " << manager << " within " << seconds << " seconds";
    failure.message = text.str();
    failure.source = "tool";
    failure.hint = "check that korvane-manager runs at " + manager +
                   " and answers on TCP port 9734, or allow more time with --timeout SECONDS";
    return failure;
}

void print_failure(const Failure &failure, bool json) {
    std::string text = "korvane: error: " + failure.message + "\n";
    // Tested for presence, not for value, so a code of 0 is printed too.
    if (failure.code) {
        const std::int32_t code = *failure.code;
        // The source picks the table that explains the number, because the same number can mean
        // different things to the manager and to the library.
        text += "korvane: code " + std::to_string(code) + " (" + korvane::error_name(code) +
                (failure.source == "manager" ? ", the manager's status): " : "): ") +
                (failure.source == "manager" ? korvane::manager_status_text(code) : korvane::error_text(code)) +
                "\n";
    }
    if (!failure.hint.empty()) text += "korvane: what to do: " + failure.hint + "\n";
    // The whole text goes out in one call and is flushed before any JSON is written to stdout.
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    if (json) {
        // An ordered_json keeps the keys in the order they are added here, so reordering these
        // lines changes the output.
        nlohmann::ordered_json error = {{"message", failure.message},
                                {"source", failure.source},
                                {"hint", failure.hint},
                                {"exit_code", failure.exit_code}};
        if (failure.code) {
            error["code"] = *failure.code;
            error["name"] = korvane::error_name(*failure.code);
            error["meaning"] = failure.source == "manager" ? korvane::manager_status_text(*failure.code)
                                                           : korvane::error_text(*failure.code);
        } else {
            // Without a code the key stays, as null, but "name" and "meaning" are left out;
            // readers must not count on those two.
            error["code"] = nullptr;
        }
        const nlohmann::ordered_json doc = {{"ok", false}, {"error", error}};
        // With the replace handler, bytes that are not valid UTF-8, for example from a file name
        // in the message, become U+FFFD; the default handler would throw while a failure is being
        // reported.
        std::cout << doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << std::endl;
    }
}

namespace {

// The number of characters (code points) in a UTF-8 text.
std::size_t display_width(const std::string &text) {
    // Counts the bytes that are not continuation bytes (10xxxxxx): "é" is C3 A9, and only C3
    // counts, giving 1. Wide characters and combining marks count as one each, too.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

} // namespace

std::string table(const std::vector<std::string> &header, const std::vector<std::vector<std::string>> &rows) {
    // The header fixes the number of columns; cells of a row beyond it are neither measured nor
    // printed, and a shorter row just ends early.
    std::vector<std::size_t> widths(header.size(), 0);
    auto measure = [&](const std::vector<std::string> &row) {
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i)
            widths[i] = std::max(widths[i], display_width(row[i]));
    };
    measure(header);
    // Every row is measured before one is written, so a width is never less than its cell and the
    // unsigned subtraction in the padding can't wrap.
    for (const auto &row : rows) measure(row);
    std::string out;
    auto emit = [&](const std::vector<std::string> &row) {
        std::string line;
        for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
            line += row[i];
            // Pads to the column's width plus a gap of two: "name" in a column 6 wide gets 6 - 4 +
            // 2 = 4 spaces. The last cell of a row gets none.
            if (i + 1 < row.size()) line += std::string(widths[i] - display_width(row[i]) + 2, ' ');
        }
        out += line + "\n";
    };
    emit(header);
    for (const auto &row : rows) emit(row);
    return out;
}

} // namespace cli

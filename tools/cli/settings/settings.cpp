// The settings of a run: each from its flag, else its environment variable,
// else the profile, and those the library reads handed to it through its
// environment.
#include "settings/settings.h"
#include "failure.h"
#include "output/escape.h"
#include "output/failures.h"
#include "secrets/secret_files.h"
#include "secrets/secrets.h"
#include "system/paths.h"
#include "system/system.h"
#include "system/texts.h"

#include "core/password_key.h"
#include "support/wipe.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

namespace cli {

namespace {

// The longest time-out the library accepts, in seconds.
constexpr double TIMEOUT_MAX_SECONDS = KORVANE_MAX_TIMEOUT_MS / 1000.0;
// Applies when neither the flag, the variable nor the profile gives a time-out: resolve_settings
// then hands the library 10000 ms and shows "10 seconds".
constexpr double TIMEOUT_DEFAULT_SECONDS = 10.0;

// Folds an unset variable and an empty one into "". Code that must tell the two apart calls
// sys::environment and tests for null instead.
std::string environment(const char *name) {
    const char *value = sys::environment(name);
    return value != nullptr ? std::string(value) : std::string();
}

// The keys a profile may hold; a profile names the files of secrets, never secrets.
struct Profile {
    // "-" when the profile came from standard input; otherwise the path that was opened, used
    // again in messages and as the origin of the manager.
    std::string path;
    std::string manager;
    std::string password_file;
    std::string key_file;
    // Kept as text, because only parse_timeout checks it, and only when neither flag nor variable
    // has set a time-out.
    std::string timeout;
    std::string labels; // the console's labels of targets
};

// `required` tells the caller whether a missing file is an error: it is false only when nobody
// named a profile and "default" is assumed. An empty result means that no profile folder is known
// and none was asked for.
std::string profile_path(const Flags &flags, bool &required) {
    required = true;
    // --config wins over --profile and the variable, and is taken as it stands, without the name
    // check below.
    if (!flags.config.empty()) return flags.config;
    std::string name = flags.profile;
    if (name.empty()) name = environment(VAR_PROFILE);
    if (name.empty()) {
        name = "default";
        required = false;
    }
    // The name is joined between the folder and ".conf" further down, so it has to be a bare file
    // name and not a path.
    if (!paths::is_plain_file_name(name))
        fail(EXIT_CONFIG, "the profile name " + echoed(name) + " " KORVANE_TEXT_PROFILE_NAME_RULE,
             "give the name of a file in " + sys::profile_folder_shown() + " without \".conf\", or --config FILE");
    std::string missing;
    const std::string folder = sys::profile_folder(missing);
    if (folder.empty()) {
        // Without a folder the default profile simply counts as absent, while a profile asked for
        // by name is an error.
        if (!required) return {};
        fail(EXIT_CONFIG, missing + ", so profile " + name + " cannot be found",
             "give the profile's file with --config FILE");
    }
    return folder + name + ".conf";
}

// A path in a profile is taken from the profile's own folder when it is relative.
std::string beside(const std::string &profile, const std::string &path) {
    // "-" stands for standard input and must not become a file name in some folder. A profile that
    // itself came from standard input has no folder, so its paths stay as written.
    if (path == "-" || profile == "-") return path;
    return paths::from_folder(path, paths::folder_of(profile));
}

// Returns nothing only when the default profile is absent; a profile that was named but is
// missing, or one that cannot be read or parsed, fails with EXIT_CONFIG.
std::optional<Profile> read_profile(const Flags &flags) {
    bool required = true;
    const std::string path = profile_path(flags, required);
    if (path.empty()) return std::nullopt;
    const bool from_stdin = path == "-";
    // This first open serves the checks alone: errno tells a missing file from an unreadable one,
    // and the permissions are looked at. The text is read by a second open in read_text_file.
    if (!from_stdin) {
        // Without waiting for a FIFO's writer: read_text_file refuses it.
        const int fd = sys::open_file(path, sys::Open::read_no_wait);
        if (fd < 0) {
            // Only a missing file is forgiven, and only for the default profile; a default profile
            // that exists but may not be read still fails.
            if (errno == ENOENT && !required) return std::nullopt;
            fail(EXIT_CONFIG, "cannot read the profile " + path + ": " + sys::error_text(errno),
                 "make the file, or give another with --profile NAME or --config FILE");
        }
        // Takes the open descriptor, so it has to run before the close.
        warn_if_readable(path, fd);
        sys::close_file(fd);
    }

    Profile profile;
    profile.path = path;
    // CLI11 reads the file itself: keys as in "manager = 127.0.0.1". Keys it
    // does not know are kept, so that the message can name them.
    CLI::App reader{"profile"};
    reader.allow_config_extras(CLI::config_extras_mode::capture);
    // Without this, CLI11 throws an ExtrasError for an unknown key. That is a ParseError too, so
    // the catch below would call the file malformed instead of naming the key.
    reader.allow_extras();
    // The options are bound to the fields of `profile`, so a key the file leaves out keeps its
    // field empty, which resolve_settings reads as not given.
    reader.add_option("--manager", profile.manager);
    reader.add_option("--password-file", profile.password_file);
    reader.add_option("--key-file", profile.key_file);
    reader.add_option("--timeout", profile.timeout);
    reader.add_option("--labels", profile.labels);
    const std::string keys =
        "a profile holds the keys manager, password-file, key-file, timeout (seconds) and labels";
    // The file's text is read as every text file is (UTF-8, a byte-order mark
    // allowed, any path length).
    std::istringstream file(from_stdin ? std::string() : read_text_file(path, "the profile").value());
    try {
        reader.parse_from_stream(from_stdin ? static_cast<std::istream &>(std::cin) : file);
    } catch (const CLI::ParseError &) {
        fail(EXIT_CONFIG, "the profile " + path + " cannot be used: it is no TOML or INI text of keys and values",
             keys);
    }
    // Only the first unknown key is named; the hint lists the valid ones.
    if (const std::vector<std::string> extras = reader.remaining(); !extras.empty()) {
        const std::string &key = extras.front();
        fail(EXIT_CONFIG,
             "the profile " + path + " cannot be used: it holds the unknown key " +
                 (key.rfind("--", 0) == 0 ? key.substr(2) : key),
             keys);
    }
    // Done after parsing, when the fields hold the file's text. The manager and the time-out are
    // no paths and stay untouched.
    profile.password_file = beside(path, profile.password_file);
    profile.key_file = beside(path, profile.key_file);
    profile.labels = beside(path, profile.labels);
    return profile;
}

// A count of seconds as a person reads it: "1.5".
std::string number_text(double seconds) {
    // The stream's default format drops trailing zeros, so 10.0 gives "10" and 2.5 gives "2.5".
    std::ostringstream text;
    text << seconds;
    return text.str();
}

// 1.0 gives "1 second"; other values take the plural, such as "0.5 seconds".
std::string seconds_text(double seconds) {
    std::ostringstream text;
    text << seconds << (seconds == 1.0 ? " second" : " seconds");
    return text.str();
}

// The library's own setting as it will read it: 1 to KORVANE_MAX_TIMEOUT_DIGITS
// digits, 0 to KORVANE_MAX_TIMEOUT_MS; -1 when malformed (the library then
// refuses it itself).
long long library_timeout_ms(const std::string &text) {
    // An empty setting counts as no time-out, not as a malformed one.
    if (text.empty()) return 0;
    if (text.size() > KORVANE_MAX_TIMEOUT_DIGITS || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    // Only digits, and a limited number of them, get this far: "-5" and "1.5" have already given
    // -1.
    const long long ms = std::stoll(text);
    return ms <= KORVANE_MAX_TIMEOUT_MS ? ms : -1;
}

} // namespace

// `exit_code` lets the caller tell a bad flag (EXIT_USAGE) from a bad profile (EXIT_CONFIG). The
// result is finite and within 0 to TIMEOUT_MAX_SECONDS.
double parse_timeout(const std::string &text, const std::string &where, int exit_code) {
    const std::string hint = "give the time-out in seconds, from 0 (wait for ever) to " +
                             number_text(TIMEOUT_MAX_SECONDS) + ", for example 2.5";
    double seconds = -1;
    std::size_t used = 0;
    try {
        // `used` receives the number of characters read, which shows up trailing text: "2.5s"
        // converts to 2.5 with 3 of 4 characters used and is refused below. Text such as "abc"
        // makes stod throw, and `used` becomes 0. stod also accepts "inf" and "nan", hence the
        // test for a finite value.
        seconds = std::stod(text, &used);
    } catch (const std::exception &) {
        used = 0;
    }
    if (used == 0 || used != text.size() || !std::isfinite(seconds))
        fail(exit_code, where + " takes a number of seconds, not " + echoed(text), hint);
    // "-1" is a valid number, so it passes the first check and gets the message about the range.
    if (seconds < 0 || seconds > TIMEOUT_MAX_SECONDS)
        fail(exit_code,
             where + " " + echoed(text, "") + " is out of range: from 0 to " + number_text(TIMEOUT_MAX_SECONDS) +
                 " seconds",
             hint);
    return seconds;
}

// Needs neither file nor environment, so wrong flags can be refused before any profile is read.
void take_flags(const Flags &flags, Globals &globals) {
    globals.no_prompt = flags.no_prompt;
    globals.no_header = flags.no_header;
    globals.verbose = flags.verbose;
    globals.keep_going = flags.keep_going;
    globals.quiet = flags.quiet;
    const std::string hint = "give --output table, --output json or --output jsonl (--json is --output json)";
    Format format = Format::table;
    if (flags.output == "json") format = Format::json;
    else if (flags.output == "jsonl") format = Format::jsonl;
    else if (!flags.output.empty() && flags.output != "table")
        fail(EXIT_USAGE, "--output takes table, json or jsonl, not " + echoed(flags.output), hint);
    // --json beside --output json is accepted, as both ask for the same. Beside --output table it
    // is refused, although table is also the default, because the flag was given explicitly.
    if (flags.json && !flags.output.empty() && format != Format::json)
        fail(EXIT_USAGE, "--json and --output " + echoed(flags.output, "") + " ask for two formats", hint);
    globals.format = flags.json ? Format::json : format;
}

std::optional<Failure> key_setting_fault() {
    // Raw pointers, because here a variable set to an empty text counts as set; only null means
    // unset.
    const char *key = sys::environment(VAR_PASSWORD_KEY);
    const char *file = sys::environment(VAR_PASSWORD_KEY_FILE);
    const std::string hint = korvane::error_hint(ERR_NO_PASSWORD_KEY);
    if (key == nullptr && file == nullptr) return tool_failure(EXIT_CONFIG, "no password key is set", hint);
    if (key != nullptr && file != nullptr) return tool_failure(EXIT_CONFIG, KEY_SET_TWICE, hint);
    // The file is opened first so that errno can give the reason; LoadPasswordKey below answers
    // only yes or no.
    if (file != nullptr) {
        const int fd = sys::open_file(file, sys::Open::read_no_wait);
        if (fd < 0)
            return tool_failure(EXIT_CONFIG,
                                std::string("cannot read the key file ") + file +
                                    " (" KORVANE_PASSWORD_KEY_FILE_SETTING "): " + sys::error_text(errno),
                                hint);
        sys::close_file(fd); // whether others can read it, resolve_settings has said
    }
    // The library's own reading of the setting decides.
    PasswordKey loaded{};
    const bool usable = LoadPasswordKey(&loaded);
    // The key is wiped before the result is looked at, so no return path leaves it on the stack.
    WipeSecret(&loaded, sizeof loaded);
    if (usable) return std::nullopt;
    Failure failure = tool_failure(
        EXIT_CONFIG,
        file != nullptr ? std::string("the key file ") + file + " holds no key of 48 hexadecimal digits"
                        : std::string(KORVANE_PASSWORD_KEY_SETTING " is no key of 48 hexadecimal digits"),
        "make a key with `korvane key new FILE`, or give the manager's key");
    // Gives this failure the library's own error code in addition to the tool's exit code.
    failure.code = ERR_NO_PASSWORD_KEY;
    return failure;
}

// A key that cannot be loaded also gives "", so an empty result does not prove that a key is
// present; key_setting_fault answers that.
std::string key_weakness() {
    PasswordKey loaded{};
    const char *weakness = LoadPasswordKey(&loaded) ? PasswordKeyWeakness(loaded) : nullptr;
    WipeSecret(&loaded, sizeof loaded);
    return weakness != nullptr ? std::string(weakness) : std::string();
}

// Only the profile name is filled in, so read_profile takes the same path as for --profile. An
// empty name falls back to the variable and then to "default".
std::string profile_password_file(const std::string &profile) {
    Flags flags;
    flags.profile = profile;
    const std::optional<Profile> read = read_profile(flags);
    return read ? read->password_file : std::string();
}

// The order matters: the profile is read first because every later step may fall back on it, its
// key file enters the environment before the key is checked, and the time-out comes last because a
// time-out variable ends the function early. A new setting belongs before that return.
void resolve_settings(const Flags &flags, Globals &globals, bool warn_weak_key) {
    const std::optional<Profile> profile = read_profile(flags);
    const std::string from_profile = profile ? "the profile " + profile->path : std::string();

    // The value and its origin are set together, so that a message can say where the manager came
    // from. If no source names one, both stay as they were.
    if (!flags.manager.empty()) {
        globals.manager = flags.manager;
        globals.manager_origin = "--manager";
    } else if (const std::string env = environment(VAR_MANAGER); !env.empty()) {
        globals.manager = env;
        globals.manager_origin = VAR_MANAGER;
    } else if (profile && !profile->manager.empty()) {
        globals.manager = profile->manager;
        globals.manager_origin = from_profile;
    }

    // The profile's password file gives way to the administrator's password variable even when
    // that is set but empty, since the test is for null.
    if (!flags.password_file.empty())
        globals.password_file = flags.password_file;
    else if (sys::environment(VAR_ADMIN_PASSWORD) == nullptr && profile && !profile->password_file.empty())
        globals.password_file = profile->password_file;

    if (profile) globals.labels_file = profile->labels;

    // The profile's key file counts only when no key setting is made at all.
    if (profile && !profile->key_file.empty() && environment(VAR_PASSWORD_KEY).empty() &&
        environment(VAR_PASSWORD_KEY_FILE).empty())
        sys::set_environment(VAR_PASSWORD_KEY_FILE, profile->key_file);
    // Follows the step that may set the key file from the profile, so that this file is covered
    // too.
    warn_if_key_file_readable();
    if (warn_weak_key)
        if (const std::string weakness = key_weakness(); !weakness.empty())
            warn("the password key is weak: " + weakness + "; " + WEAK_KEY_HINT);

    std::optional<double> seconds;
    // Parsed before the variable is looked at: a flag, even "0", fills `seconds` and so overrides
    // the variable.
    if (!flags.timeout.empty()) seconds = parse_timeout(flags.timeout, "--timeout", EXIT_USAGE);
    const std::string env_timeout = environment(VAR_TIMEOUT_MS);
    if (!seconds && !env_timeout.empty()) {
        // The library reads and checks the variable as it stands.
        globals.timeout_text = env_timeout + " ms (" + VAR_TIMEOUT_MS + ")";
        // A malformed variable yields -1, which becomes 0 here, while timeout_text still shows the
        // text as given.
        globals.timeout_ms = std::max(0LL, library_timeout_ms(env_timeout));
        return;
    }
    if (!seconds && profile && !profile->timeout.empty())
        seconds = parse_timeout(profile->timeout, "the timeout of the profile " + profile->path, EXIT_CONFIG);
    if (!seconds) seconds = TIMEOUT_DEFAULT_SECONDS;
    long long ms = 0;
    // 0 means waiting for ever, so a tiny positive value must not round down to it: 0.0004 s would
    // round to 0 ms and is raised to 1. 1.5 s gives 1500.
    if (*seconds > 0) ms = std::max(1LL, std::llround(*seconds * 1000.0));
    // Replaces whatever the variable held, which is how --timeout reaches the library.
    sys::set_environment(VAR_TIMEOUT_MS, std::to_string(ms));
    globals.timeout_ms = ms;
    // An empty text stands for no time-out, matching a timeout_ms of 0.
    globals.timeout_text = ms == 0 ? std::string() : seconds_text(*seconds);
}

} // namespace cli

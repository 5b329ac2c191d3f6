// The settings of a run: the global options as given, and as resolved from
// flag, environment and profile; the environment variables the tool reads.
#pragma once

#include <korvane/korvane.h>

#include <optional>
#include <string>

namespace cli {

// The environment variables the tool reads. The first three are the
// library's own settings (named in korvane.h), which the tool sets for it from
// flags and profiles.
inline constexpr char VAR_PASSWORD_KEY[] = KORVANE_PASSWORD_KEY_SETTING;
inline constexpr char VAR_PASSWORD_KEY_FILE[] = KORVANE_PASSWORD_KEY_FILE_SETTING;
inline constexpr char VAR_TIMEOUT_MS[] = KORVANE_TIMEOUT_SETTING;
inline constexpr char VAR_ADMIN_PASSWORD[] = "KORVANE_ADMIN_PASSWORD";
inline constexpr char VAR_MANAGER[] = "KORVANE_MANAGER";
inline constexpr char VAR_PROFILE[] = "KORVANE_PROFILE";

// The refusal of a key set twice, as the tool words it wherever it checks.
inline constexpr char KEY_SET_TWICE[] =
    "both " KORVANE_PASSWORD_KEY_SETTING " and " KORVANE_PASSWORD_KEY_FILE_SETTING " are set";

// How results are printed: aligned text, one JSON document, or JSON Lines.
enum class Format { table, json, jsonl };

// The settings shared by every command, each already resolved from its flag,
// its environment variable or the profile.
struct Globals {
    std::string manager;        // as given: an IPv4 address or a host name
    std::string manager_origin; // "--manager", "KORVANE_MANAGER" or the profile's path
    std::string password_file;  // --password-file, else the profile's password-file
    std::string timeout_text;   // the time-out for messages ("10 seconds"), "" when none
    long long timeout_ms = 0;   // the library's time-out, 0 when none (or when its setting is malformed)
    std::string labels_file;    // the profile's labels: the console's names of targets, "" when none
    Format format = Format::table;
    bool no_prompt = false;
    bool verbose = false;
    bool no_header = false;
    bool keep_going = false;
    bool quiet = false; // no summaries on standard error
};

// The global options as given, before they are checked and resolved; the
// table of them is GLOBAL_OPTIONS (command_line/usage.cpp).
struct Flags {
    std::string manager;
    std::string password_file;
    std::string timeout; // seconds, as given
    std::string profile;
    std::string config;
    std::string output;
    bool json = false;
    bool no_prompt = false;
    bool no_header = false;
    bool verbose = false;
    bool keep_going = false;
    bool quiet = false;
};
// Checks the flags that need no file and sets them in `globals` (the output
// format and the plain switches).
void take_flags(const Flags &flags, Globals &globals);
// Resolves the settings of flags, environment and profile into `globals` and
// into the library's environment (KORVANE_TIMEOUT_MS, KORVANE_PASSWORD_KEY_FILE).
// A weak key (key_weakness) draws a warning unless `warn_weak_key` is false.
void resolve_settings(const Flags &flags, Globals &globals, bool warn_weak_key = true);
// Why the key that the setting holds is weak (PasswordKeyWeakness), or ""
// for a sound key and for one that cannot be read.
std::string key_weakness();
// What to do about a weak key.
inline constexpr const char *WEAK_KEY_HINT =
    "make a new key with `korvane key new FILE` and give it to the manager and the tools";
// What is wrong with the password key setting as the environment holds it
// (none, both, a key file that cannot be read, a key that is no key), naming
// the variable and the file; none when the library can use it.
std::optional<struct Failure> key_setting_fault();
// The password-file of the profile NAME (a file of the profile folder),
// "" when the profile names none; a profile that cannot be read or used
// fails with EXIT_CONFIG, as in resolve_settings.
std::string profile_password_file(const std::string &profile);
// A time-out in seconds, from 0 to KORVANE_MAX_TIMEOUT_MS / 1000; `where` names its origin in the
// message of a malformed one ("--timeout", "the profile's timeout").
double parse_timeout(const std::string &text, const std::string &where, int exit_code);

} // namespace cli

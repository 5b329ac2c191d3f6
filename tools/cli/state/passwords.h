// Passwords for the users that apply makes (and, with --reset-passwords,
// for those it gives a new one), first found first: the user's
// password_file, a line of --passwords FILE, or one generated for it.
#pragma once

#include "secrets/secrets.h"
#include "state/plan.h"

#include <map>
#include <optional>
#include <string>

namespace cli {

class PasswordSources {
public:
    // Reads --passwords FILE (lines NAME<TAB>PASSWORD, mode 0600 or
    // stricter; a later line of a name is the one in force) now, before the
    // login; `generate_file` is --generate-passwords OUT, or "".
    PasswordSources(const std::string &passwords_file, const std::string &generate_file);
    PasswordSources(const PasswordSources &) = delete;
    PasswordSources &operator=(const PasswordSources &) = delete;
    ~PasswordSources();

    bool has_source(const DesiredUser &user) const;
    // Reads and checks every password that the plan's changes take from a
    // file, and opens OUT when a password is to be generated: all before the
    // first change, so that a fault there changes nothing.
    void prepare(const Plan &plan);
    // The password of an add or a password change. A generated one is
    // appended to OUT and flushed to disk before it is returned.
    korvane::Text take(const Change &change);
    // After a failed add or password change whose password was generated:
    // one the manager refused is not in force and leaves OUT again; one whose
    // outcome is unknown stays, followed by a note that says so. True when
    // the line was taken out.
    bool settle(const Change &change, const korvane::ErrorInfo &error);

private:
    Secret generate(const Change &change);

    // The line of the last generated password: its user and where it starts in OUT.
    struct Generated {
        std::u16string name;
        unsigned long long offset = 0;
    };
    std::optional<Generated> last_;

    std::map<std::u16string, Secret> listed_;   // from --passwords
    std::map<std::u16string, Secret> prepared_; // read for the plan's changes
    std::string generate_file_;
    int generate_fd_ = -1;
};

} // namespace cli

// Unicode questions about names: whether a text is in Normalization Form C,
// and what its length in UTF-16 units is made of.
#include "names/names.h"
#include "system/system.h"

namespace cli {

bool is_nfc(const std::string &utf8) { return sys::is_nfc(utf8); }

std::string name_problem(const korvane::Text &name, const char *what) {
    korvane::detail::Outcome outcome;
    return korvane::detail::check_name(name, what, outcome) ? std::string() : outcome.context;
}

std::string password_problem(const korvane::Text &password, bool may_be_empty, const char *what) {
    korvane::detail::Outcome outcome;
    return korvane::detail::check_password(password, may_be_empty, what, outcome) ? std::string() : outcome.context;
}

std::string length_problem(std::u16string_view text, const std::string &what, std::size_t min, std::size_t max) {
    const std::size_t units = text.size();
    if (units >= min && units <= max) return {};
    if (units == 0) return what + " is empty; at least " + std::to_string(min) + (min == 1 ? " unit" : " units");
    std::size_t characters = 0;
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < units; ++i) {
        ++characters;
        if (korvane::is_high_surrogate(text[i]) && i + 1 < units && korvane::is_low_surrogate(text[i + 1])) {
            ++pairs;
            ++i;
        }
    }
    std::string made_of = std::to_string(characters) + (characters == 1 ? " character" : " characters");
    if (pairs > 0 && pairs == characters) made_of += ", each outside the Basic Multilingual Plane taking 2";
    else if (pairs > 0)
        made_of += ", " + std::to_string(pairs) + " of them outside the Basic Multilingual Plane, taking 2 each";
    const std::string limit = units > max ? "at most " + std::to_string(max) : "at least " + std::to_string(min);
    return what + " is " + std::to_string(units) + (units == 1 ? " UTF-16 unit" : " UTF-16 units") + " long (" +
           made_of + "); " + limit + " units";
}

} // namespace cli

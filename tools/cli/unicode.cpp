// Unicode questions about names: whether a text is in Normalization Form C,
// and what its length in UTF-16 units is made of.
#include "cli.h"

#include <utf8proc.h>

#include <cstdlib>

namespace cli {

// The one function that asks the system's Unicode tables (utf8proc here; a
// Windows build can ask IsNormalizedString instead). A text that utf8proc
// cannot read counts as normalized: the name's own checks judge it.
bool is_nfc(const std::string &utf8) {
    utf8proc_uint8_t *normalized = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(utf8.data()), static_cast<utf8proc_ssize_t>(utf8.size()),
                     &normalized, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    if (length < 0) return true;
    const bool same = utf8 == std::string(reinterpret_cast<const char *>(normalized), static_cast<std::size_t>(length));
    std::free(normalized);
    return same;
}

std::string length_problem(std::u16string_view text, const std::string &what, std::size_t min, std::size_t max) {
    const std::size_t units = text.size();
    if (units >= min && units <= max) return {};
    if (units == 0) return what + " is empty; at least " + std::to_string(min) + (min == 1 ? " unit" : " units");
    std::size_t characters = 0;
    std::size_t pairs = 0;
    for (std::size_t i = 0; i < units; ++i) {
        ++characters;
        // A high surrogate followed by a low one is one character of two units, so the second is
        // skipped; a lone surrogate counts as a character by itself. A letter and one pair give 3
        // units, 2 characters and 1 pair.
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

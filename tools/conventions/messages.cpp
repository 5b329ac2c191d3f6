// Texts from outside made safe to print, as every program of the project
// prints them.
#include "conventions/messages.h"

#include "support/hidden.h"

#include <korvane/cpp/text.hpp>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace conventions {

namespace {

// The length of the code point that starts at text[at], or 0 when text[at]
// starts no UTF-8 sequence. A surrogate's three-byte form counts as one.
std::size_t code_point_length(std::string_view text, std::size_t at) {
    const korvane::detail::Utf8Decoded next = korvane::detail::decode_utf8(text, at);
    if (next.step != korvane::detail::Utf8Step::ok && next.step != korvane::detail::Utf8Step::surrogate) return 0;
    return next.length;
}

std::string escaped(std::string_view text) {
    std::string out;
    AppendEscaped(out, text, EscapeForm::Message);
    return out;
}

}  // namespace

std::string echoed(std::string_view text, std::string_view quote) {
    std::size_t characters = 0;
    std::size_t cut = text.size();
    for (std::size_t at = 0; at < text.size(); ++characters) {
        if (characters == ECHO_MAX) cut = at;
        const std::size_t length = code_point_length(text, at);
        at += length > 0 ? length : 1;
    }
    std::string out = std::string(quote) + escaped(text.substr(0, cut));
    if (cut == text.size()) return out.append(quote);
    return out.append("...").append(quote) + " (" + std::to_string(characters) + " characters)";
}

std::string said(std::string_view program, std::string_view label, std::string_view text) {
    std::string line(program);
    line.append(": ").append(label).append(": ");
    return line.append(escaped(text)).append("\n");
}

#ifndef _WIN32
const char *file_kind(unsigned int mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of another kind";
}
#endif

}  // namespace conventions

// Names as people read and type them: the escapes of a name.
#include "names/names.h"
#include "failure.h"
#include "output/escape.h"

#include "support/hex.h"

namespace cli {

// A name that a manager sent can hold anything; shown this way it cannot
// drive the terminal, and pasted back as a NAME argument it names the same user.
std::string escape_name(std::u16string_view name) { return escape(utf8_keeping_surrogates(name), Escape::name); }

std::u16string unescape_name(const std::string &text, const std::string &what) {
    const std::string hint = "in a name, write a backslash as \\\\ and any UTF-16 unit as \\uXXXX "
                             "(four hexadecimal digits)";
    std::u16string out;
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
        try {
            korvane::append_utf16(out, std::string_view(text).substr(start, end - start));
        } catch (const korvane::ErrorInfo &error) {
            fail(EXIT_USAGE, what + ": " + error.context(), "give the name as UTF-8 text");
        }
    };
    std::uint8_t unit_bytes[2];  // the UTF-16 unit of a \uXXXX escape, high byte first
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        flush(i);
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back(u'\\');
            i += 1;
        } else if (i + 5 < text.size() && text[i + 1] == 'u' && ParseHexBytes(text.data() + i + 2, 2, unit_bytes)) {
            out.push_back(static_cast<char16_t>(unit_bytes[0] << 8 | unit_bytes[1]));
            i += 5;
        } else {
            fail(EXIT_USAGE, what + " " + echoed(text) + " holds a backslash that starts no escape", hint);
        }
        start = i + 1;
    }
    flush(text.size());
    return out;
}

} // namespace cli

// Texts from outside made safe to print: escape() decides, for every code
// point, whether it is written as it stands or as an escape. Nothing else in
// the tool makes that choice.
#include "output/escape.h"

#include <cstdio>

namespace cli {

namespace {

using Json = nlohmann::ordered_json;

// The code point that starts at text[at] and the number of its bytes, or 0
// bytes when text[at] starts no UTF-8 sequence. A surrogate's three-byte
// form (ED A0..BF xx) is read as that surrogate.
std::size_t decode(std::string_view text, std::size_t at, char32_t &code_point) {
    const korvane::detail::Utf8Decoded next = korvane::detail::decode_utf8(text, at);
    if (next.step != korvane::detail::Utf8Step::ok && next.step != korvane::detail::Utf8Step::surrogate) return 0;
    code_point = next.code_point;
    return next.length;
}

using korvane::detail::append_utf8;

void append_format(std::string &out, const char *format, unsigned value) {
    char text[16];  // room for any unsigned value in either escape
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

// JSON's own short escapes, as nlohmann-json writes them.
const char *json_short_escape(char32_t code_point) {
    switch (code_point) {
    case '"':
        return "\\\"";
    case '\\':
        return "\\\\";
    case '\b':
        return "\\b";
    case '\f':
        return "\\f";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

void append_code_point(std::string &out, char32_t code_point, Escape how) {
    if (how == Escape::json) {
        if (const char *short_form = json_short_escape(code_point))
            out += short_form;
        else if (is_hidden(code_point))
            append_format(out, "\\u%04x", static_cast<unsigned>(code_point));
        else
            append_utf8(out, code_point);
        return;
    }
    if (is_hidden(code_point))
        append_format(out, "\\u%04X", static_cast<unsigned>(code_point));
    else if (code_point == '\\' && how == Escape::name)
        out += "\\\\";
    else
        append_utf8(out, code_point);
}

void write_value(std::string &out, const Json &value, bool pretty, std::size_t depth) {
    const bool object = value.is_object();
    if (!object && !value.is_array()) {
        if (value.is_string())
            out += '"' + escape(value.get_ref<const std::string &>(), Escape::json) + '"';
        else
            out += value.dump();
        return;
    }
    out += object ? '{' : '[';
    if (value.empty()) {
        out += object ? '}' : ']';
        return;
    }
    // Appended piece by piece: GCC 12 at -O3 reports false overlaps in
    // literals joined to temporaries.
    std::string indent;
    if (pretty) {
        indent += '\n';
        indent.append(2 * (depth + 1), ' ');
    }
    bool first = true;
    for (const auto &[key, member] : value.items()) {
        if (!first) out += ',';
        out += indent;
        first = false;
        if (object) {
            out += '"';
            out += escape(key, Escape::json);
            out += pretty ? "\": " : "\":";
        }
        write_value(out, member, pretty, depth + 1);
    }
    if (pretty) {
        out += '\n';
        out.append(2 * depth, ' ');
    }
    out += object ? '}' : ']';
}

}  // namespace

bool is_hidden(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0) ||
           (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point == 0x061C ||
           (code_point >= 0x200B && code_point <= 0x200F) || (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069) || code_point == 0xFEFF;
}

std::string escape(std::string_view text, Escape how) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point = 0;
        const std::size_t length = decode(text, at, code_point);
        if (length > 0) {
            append_code_point(out, code_point, how);
            at += length;
        } else {
            if (how == Escape::json)
                out += "\\ufffd";
            else
                append_format(out, "\\x%02X", static_cast<unsigned char>(text[at]));
            ++at;
        }
    }
    return out;
}

std::string echoed(std::string_view text, std::string_view quote) {
    std::size_t characters = 0;
    std::size_t cut = text.size();
    for (std::size_t at = 0; at < text.size(); ++characters) {
        if (characters == ECHO_MAX) cut = at;
        char32_t code_point = 0;
        const std::size_t length = decode(text, at, code_point);
        at += length > 0 ? length : 1;
    }
    std::string out = std::string(quote) + escape(text.substr(0, cut), Escape::message);
    if (cut == text.size()) return out.append(quote);
    return out.append("...").append(quote) + " (" + std::to_string(characters) + " characters)";
}

std::string escape_lines(std::string_view text) {
    std::string out;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        out += escape(text.substr(start, end - start), Escape::message);
        if (end < text.size()) out += '\n';
        start = end + 1;
    }
    return out;
}

std::string write_json(const Json &value, bool pretty) {
    std::string out;
    write_value(out, value, pretty, 0);
    return out;
}

}  // namespace cli

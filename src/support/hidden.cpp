// The hidden-character policy: for every code point of a text, whether it is
// written as it stands or as an escape. Nothing else in the project makes
// that choice.
#include "support/hidden.h"

#include <korvane/cpp/text.hpp>

#include <cstdio>

namespace {

void AppendFormat(std::string &out, const char *format, unsigned value) {
    char text[16];  // room for any unsigned value in either escape
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

// JSON's own short escapes, as nlohmann-json writes them.
const char *JsonShortEscape(char32_t codePoint) {
    switch (codePoint) {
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

void AppendCodePoint(std::string &out, char32_t codePoint, EscapeForm form) {
    if (form == EscapeForm::Json) {
        if (const char *shortForm = JsonShortEscape(codePoint)) {
            out += shortForm;
        } else if (IsHiddenCodePoint(codePoint)) {
            AppendFormat(out, "\\u%04x", static_cast<unsigned>(codePoint));
        } else {
            korvane::detail::append_utf8(out, codePoint);
        }
        return;
    }
    if (IsHiddenCodePoint(codePoint)) {
        AppendFormat(out, "\\u%04X", static_cast<unsigned>(codePoint));
    } else if (codePoint == '\\' && form == EscapeForm::Name) {
        out += "\\\\";
    } else {
        korvane::detail::append_utf8(out, codePoint);
    }
}

}  // namespace

bool IsHiddenCodePoint(char32_t codePoint) {
    return codePoint < 0x20 || (codePoint >= 0x7F && codePoint < 0xA0) ||
           (codePoint >= 0xD800 && codePoint <= 0xDFFF) || codePoint == 0x061C ||
           (codePoint >= 0x200B && codePoint <= 0x200F) || (codePoint >= 0x202A && codePoint <= 0x202E) ||
           (codePoint >= 0x2066 && codePoint <= 0x2069) || codePoint == 0xFEFF;
}

void AppendEscaped(std::string &out, std::string_view text, EscapeForm form) {
    out.reserve(out.size() + text.size());
    for (std::size_t at = 0; at < text.size();) {
        const korvane::detail::Utf8Decoded next = korvane::detail::decode_utf8(text, at);
        if (next.step == korvane::detail::Utf8Step::ok || next.step == korvane::detail::Utf8Step::surrogate) {
            AppendCodePoint(out, next.code_point, form);
            at += next.length;
        } else {
            if (form == EscapeForm::Json) {
                out += "\\ufffd";
            } else {
                AppendFormat(out, "\\x%02X", static_cast<unsigned char>(text[at]));
            }
            ++at;
        }
    }
}

// The hidden-character policy: for every code point of a text, whether it is
// written as it stands or as an escape. Nothing else in the project makes
// that choice.
#include "support/hidden.h"

#include <korvane/cpp/text.hpp>

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace {

struct CodePointRange {
    char32_t first;
    char32_t last;
};

#include "support/hidden_table.inc"

template <std::size_t N>
bool InRanges(const CodePointRange (&ranges)[N], char32_t codePoint) {
    const CodePointRange *end = std::end(ranges);
    const CodePointRange *found =
        std::lower_bound(std::begin(ranges), end, codePoint,
                         [](const CodePointRange &range, char32_t code) { return range.last < code; });
    return found != end && found->first <= codePoint;
}

bool IsEmojiJoiner(char32_t codePoint) {
    return codePoint == 0x200D || (codePoint >= 0xFE00 && codePoint <= 0xFE0F) ||
           (codePoint >= 0xE0100 && codePoint <= 0xE01EF);
}

void AppendFormat(std::string &out, const char *format, unsigned value) {
    char text[16];  // room for any unsigned value in either escape
    std::snprintf(text, sizeof text, format, value);
    out += text;
}

// The short escapes of JSON (as nlohmann-json writes them) and of TOML.
const char *ShortEscape(char32_t codePoint, EscapeForm form) {
    if (form != EscapeForm::Json && form != EscapeForm::Toml) return nullptr;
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

void AppendUnitEscape(std::string &out, unsigned unit, EscapeForm form) {
    AppendFormat(out, form == EscapeForm::Json ? "\\u%04x" : "\\u%04X", unit);
}

void AppendHiddenEscape(std::string &out, char32_t codePoint, EscapeForm form) {
    if (codePoint <= 0xFFFF) {
        AppendUnitEscape(out, static_cast<unsigned>(codePoint), form);
    } else if (form == EscapeForm::Toml) {
        AppendFormat(out, "\\U%08X", static_cast<unsigned>(codePoint));
    } else {
        const unsigned offset = static_cast<unsigned>(codePoint) - 0x10000u;
        AppendUnitEscape(out, 0xD800u + (offset >> 10), form);
        AppendUnitEscape(out, 0xDC00u + (offset & 0x3FFu), form);
    }
}

// Where a text stands between its code points: whether the last one written
// as it stands opened an emoji, after which a joiner or a variation selector
// belongs to the emoji.
struct EmojiState {
    bool open = false;
};

bool ShownAsItStands(char32_t codePoint, EmojiState &emoji) {
    if (emoji.open && IsEmojiJoiner(codePoint)) {
        emoji.open = codePoint != 0x200D;  // after a joiner, the next pictograph opens anew
        return true;
    }
    if (IsHiddenCodePoint(codePoint)) {
        emoji.open = false;
        return false;
    }
    emoji.open = IsExtendedPictographic(codePoint) || (emoji.open && InRanges(EMOJI_MODIFIER_RANGES, codePoint));
    return true;
}

void AppendCodePoint(std::string &out, char32_t codePoint, EscapeForm form, EmojiState &emoji) {
    if (const char *shortForm = ShortEscape(codePoint, form)) {
        emoji.open = false;
        out += shortForm;
    } else if (!ShownAsItStands(codePoint, emoji)) {
        AppendHiddenEscape(out, codePoint, form);
    } else if (codePoint == '\\' && form == EscapeForm::Name) {
        out += "\\\\";
    } else {
        korvane::detail::append_utf8(out, codePoint);
    }
}

void AppendNoUtf8(std::string &out, unsigned char byte, EscapeForm form) {
    if (form == EscapeForm::Json) {
        out += "\\ufffd";
    } else if (form == EscapeForm::Toml) {
        out += "\\uFFFD";
    } else {
        AppendFormat(out, "\\x%02X", byte);
    }
}

}  // namespace

bool IsHiddenCodePoint(char32_t codePoint) {
    return InRanges(HIDDEN_RANGES, codePoint);
}

bool IsExtendedPictographic(char32_t codePoint) {
    return InRanges(PICTOGRAPHIC_RANGES, codePoint);
}

void AppendEscaped(std::string &out, std::string_view text, EscapeForm form) {
    out.reserve(out.size() + text.size());
    EmojiState emoji;
    for (std::size_t at = 0; at < text.size();) {
        const korvane::detail::Utf8Decoded next = korvane::detail::decode_utf8(text, at);
        if (next.step == korvane::detail::Utf8Step::surrogate && form == EscapeForm::Toml) {
            emoji.open = false;
            out += "\\uFFFD";
            at += next.length;
        } else if (next.step == korvane::detail::Utf8Step::ok || next.step == korvane::detail::Utf8Step::surrogate) {
            AppendCodePoint(out, next.code_point, form, emoji);
            at += next.length;
        } else {
            emoji.open = false;
            AppendNoUtf8(out, static_cast<unsigned char>(text[at]), form);
            ++at;
        }
    }
}

bool HasLoneSurrogate(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const korvane::detail::Utf8Decoded next = korvane::detail::decode_utf8(text, at);
        if (next.step == korvane::detail::Utf8Step::surrogate) return true;
        const bool whole = next.step == korvane::detail::Utf8Step::ok;
        at += whole ? next.length : 1;
    }
    return false;
}

bool IsWrittenAsItStands(std::string_view text, EscapeForm form) {
    std::string out;
    AppendEscaped(out, text, form);
    return out == text;
}

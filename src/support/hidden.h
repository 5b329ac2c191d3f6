// Hidden characters: the one policy of every program of the project for text
// that came from outside (names from the manager or a client, arguments, file
// names). Such text is never written as it stands where it could drive a
// terminal (C0 and C1 controls, DEL), hide what it says (bidirectional
// controls, zero-width characters) or carry a lone surrogate: the korvane
// tool's output and the manager's proxy records escape it alike.
#pragma once

#include <string>
#include <string_view>

// True for the code points that are never written as they stand: C0 and C1
// controls, DEL, surrogates, the bidirectional controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069) and the zero-width characters
// U+200B to U+200D and U+FEFF.
bool IsHiddenCodePoint(char32_t codePoint);

// How AppendEscaped writes a text; in every form a hidden code point is
// \uXXXX (one UTF-16 unit, four hexadecimal digits).
enum class EscapeForm {
    Message,  // text for people; a byte that starts no UTF-8 sequence shows as \xHH
    Name,     // as Message, and a backslash as \\, so that a name can be read back
    Json,     // the inside of a JSON string: " and \ escaped, JSON's short escapes
              // (\b \f \n \r \t), \u with lower-case digits, and a byte that is no
              // UTF-8 as \ufffd, so that the string is always valid JSON
};

// Appends `text`, UTF-8 in which a lone surrogate may stand as the three
// bytes of its code point (WTF-8), to `out` in the given form.
void AppendEscaped(std::string &out, std::string_view text, EscapeForm form);

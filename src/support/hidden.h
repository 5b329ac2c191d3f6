// Hidden characters: the one policy of every program of the project for text
// that came from outside (names from the manager or a client, arguments, file
// names). Such text is never written as it stands where it could drive a
// terminal or hide what it says: the korvane tool's messages, its TOML and
// JSON exports and the manager's proxy records escape it alike. Which code
// points are hidden is Unicode's own answer (hidden_table.inc, made from the
// Unicode Character Database), so it is the same on every system.
#pragma once

#include <string>
#include <string_view>

// True for the code points that are never written as they stand: general
// categories Cc (C0 and C1 controls, DEL), Cf (bidirectional controls,
// zero-width and invisible operators, tag characters, the soft hyphen), Zl
// and Zp (U+2028, U+2029), every Default_Ignorable_Code_Point (U+3164,
// variation selectors, ...) and the surrogates, which can only stand alone.
bool IsHiddenCodePoint(char32_t codePoint);

// Extended_Pictographic: the characters after which a zero-width joiner or a
// variation selector is part of an emoji and is written as it stands.
bool IsExtendedPictographic(char32_t codePoint);

// How AppendEscaped writes a text. A hidden code point is \uXXXX in every
// form; one past U+FFFF is the two \uXXXX of its UTF-16 pair, except in TOML,
// which has \UXXXXXXXX for it. A zero-width joiner or a variation selector
// that follows an Extended_Pictographic character (after any skin tone or
// variation selector of its own) is no escape: emoji show whole.
enum class EscapeForm {
    Message,  // text for people; a byte that starts no UTF-8 sequence shows as \xHH
    Name,     // as Message, and a backslash as \\, so that a name can be read back
    Json,     // the inside of a JSON string: " and \ escaped, JSON's short escapes
              // (\b \f \n \r \t), \u with lower-case digits, and a byte that is no
              // UTF-8 as \ufffd, so that the string is always valid JSON
    Toml,     // the inside of a TOML basic string: " and \ escaped, TOML's short
              // escapes (\b \t \n \f \r); TOML holds no surrogate, so a text
              // given in this form must hold none (HasLoneSurrogate), and a byte
              // that is no UTF-8 is \uFFFD
};

// Appends `text`, UTF-8 in which a lone surrogate may stand as the three
// bytes of its code point (WTF-8), to `out` in the given form.
void AppendEscaped(std::string &out, std::string_view text, EscapeForm form);

// True when `text` (WTF-8) holds a lone surrogate, which TOML cannot hold.
bool HasLoneSurrogate(std::string_view text);

// True when AppendEscaped in the given form writes `text` as it stands.
bool IsWrittenAsItStands(std::string_view text, EscapeForm form);

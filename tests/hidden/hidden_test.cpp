// Which code points every program of the project escapes, and how each form
// writes them: Unicode's own categories and properties, emoji kept whole.
#include "support/hidden.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Encodes one code point by hand, so that the expected bytes do not come from the code under test.
// The size of the code point picks one to four bytes. Surrogates are not refused: U+D800 takes the
// three-byte branch and gives ED A0 80. Values past U+10FFFF are not checked either, so callers
// pass real code points.
std::string Utf8(char32_t codePoint) {
    std::string out;
    if (codePoint < 0x80) {
        // U+0000 becomes a string of length one that holds a zero byte, not an empty string, so
        // the NUL case does test a character.
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // U+202E gives E2 80 AE: 0x202E >> 12 is 2, the middle six bits are 0 and the low six are
        // 0x2E. The escape table below spells the same three bytes out by hand.
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        // U+E0041 gives F3 A0 81 81: the top bits are 3, then come the six-bit groups 0x20, 1 and
        // 1.
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
    return out;
}

// AppendEscaped adds to the string it is given; starting from an empty one makes the result the
// escaped text alone, which the tests can compare whole.
std::string Escaped(const std::string &text, EscapeForm form) {
    std::string out;
    AppendEscaped(out, text, form);
    return out;
}

// One code point of each kind the set holds, its edges among them, and its
// neighbours that are plain text.
TEST(HiddenSet, HoldsUnicodesControlsFormatsSeparatorsIgnorablesAndSurrogates) {
    struct Case {
        char32_t codePoint;
        bool hidden;
        const char *what;
    };
    // Hidden and plain neighbours stand together so that a range one too long or too short shows:
    // U+2027 is plain and U+2028 hidden, U+009F is hidden and U+00A1 plain.
    const std::vector<Case> cases = {
        {0x0000, true, "NUL (Cc)"},
        {0x001B, true, "ESC (Cc)"},
        {0x0009, true, "tab (Cc)"},
        {0x007F, true, "DEL (Cc)"},
        {0x009B, true, "CSI, a C1 control (Cc)"},
        {0x009F, true, "the last C1 control"},
        {0x00AD, true, "soft hyphen (Cf)"},
        {0x061C, true, "Arabic letter mark (Cf)"},
        {0x180E, true, "Mongolian vowel separator (Cf)"},
        {0x200B, true, "zero-width space (Cf)"},
        {0x200D, true, "zero-width joiner (Cf)"},
        {0x200E, true, "left-to-right mark (Cf)"},
        {0x2028, true, "line separator (Zl)"},
        {0x2029, true, "paragraph separator (Zp)"},
        {0x202E, true, "right-to-left override (Cf)"},
        {0x2060, true, "word joiner (Cf)"},
        {0x2062, true, "invisible times (Cf)"},
        {0x2066, true, "left-to-right isolate (Cf)"},
        {0x3164, true, "Hangul filler (Default_Ignorable)"},
        {0xFE0F, true, "variation selector 16 (Default_Ignorable)"},
        {0xFEFF, true, "byte order mark (Cf)"},
        {0xFFA0, true, "halfwidth Hangul filler (Default_Ignorable)"},
        {0xFFF9, true, "interlinear annotation anchor (Cf)"},
        {0xFFFB, true, "interlinear annotation terminator (Cf)"},
        {0x1D173, true, "musical symbol begin beam (Cf)"},
        {0xE0001, true, "language tag (Cf)"},
        {0xE0041, true, "tag Latin capital A (Cf)"},
        {0xE0100, true, "variation selector 17 (Default_Ignorable)"},
        {0xE0FFF, true, "the last of the ignorable plane block"},
        {0xD800, true, "the first surrogate"},
        {0xDFFF, true, "the last surrogate"},
        {'a', false, "a letter"},
        {' ', false, "space (Zs)"},
        {0x00A0, false, "no-break space (Zs)"},
        {0x00A1, false, "after the C1 controls"},
        {0x00E4, false, "a with diaeresis"},
        {0x2027, false, "before U+2028"},
        {0x202F, false, "narrow no-break space (Zs)"},
        {0x4E2D, false, "a CJK ideograph"},
        {0xE000, false, "private use"},
        {0xFFFD, false, "the replacement character"},
        {0x1F600, false, "an emoji"},
    };
    // Each code point is checked twice, as a number and as the UTF-8 text that holds nothing else.
    // Standing alone, the joiner and the variation selectors have no pictograph before them, so
    // the exception for emoji does not apply and they count as hidden in the text too.
    for (const Case &c : cases) {
        EXPECT_EQ(IsHiddenCodePoint(c.codePoint), c.hidden) << c.what;
        const std::string text =
            c.codePoint >= 0xD800 && c.codePoint <= 0xDFFF
                ? std::string{static_cast<char>(0xED), static_cast<char>(0xA0 | ((c.codePoint >> 6) & 0x1F)),
                              static_cast<char>(0x80 | (c.codePoint & 0x3F))}
                : Utf8(c.codePoint);
        EXPECT_EQ(IsWrittenAsItStands(text, EscapeForm::Message), !c.hidden) << c.what;
    }
}

// Each form's escapes: one UTF-16 unit or a pair of them, JSON in lower
// case, TOML's own long escape past U+FFFF and its short escapes.
TEST(HiddenSet, EachFormWritesItsOwnEscapes) {
    // The four expected texts belong to the four forms, in the order the loop checks them. In
    // these rows Message and Name differ just at the backslash, which Name doubles and Message
    // leaves as it is.
    struct Case {
        std::string text;
        const char *message;
        const char *name;
        const char *json;
        const char *toml;
    };
    // U+E0041 as a pair: less 0x10000 it is 0xD0041, whose upper ten bits 0x340 give DB40 and
    // whose lower ten bits 0x041 give DC41. The lone surrogate keeps its number except in TOML,
    // which gets U+FFFD. A cut sequence shows its byte as \xC3 in Message and Name and becomes
    // U+FFFD in JSON and TOML. In the literals, the character after a \x escape must not be a hex
    // digit, or the compiler would read it as part of the escape.
    const std::vector<Case> cases = {
        {"a\x1b[2J", "a\\u001B[2J", "a\\u001B[2J", "a\\u001b[2J", "a\\u001B[2J"},
        {"q\"b\\s", "q\"b\\s", "q\"b\\\\s", "q\\\"b\\\\s", "q\\\"b\\\\s"},
        {"t\tn\n", "t\\u0009n\\u000A", "t\\u0009n\\u000A", "t\\tn\\n", "t\\tn\\n"},
        {"x\xe2\x80\xaegpj", "x\\u202Egpj", "x\\u202Egpj", "x\\u202egpj", "x\\u202Egpj"},
        {"l\xe2\x80\xa8s", "l\\u2028s", "l\\u2028s", "l\\u2028s", "l\\u2028s"},
        {"t" + Utf8(0xE0041) + "g", "t\\uDB40\\uDC41g", "t\\uDB40\\uDC41g", "t\\udb40\\udc41g", "t\\U000E0041g"},
        {"lo\xed\xa0\x80ne", "lo\\uD800ne", "lo\\uD800ne", "lo\\ud800ne", "lo\\uFFFDne"},
        {"cut\xc3", "cut\\xC3", "cut\\xC3", "cut\\ufffd", "cut\\uFFFD"},
    };
    // The rows have no description of their own, so the expected Message text labels a failure of
    // any form.
    for (const Case &c : cases) {
        EXPECT_EQ(Escaped(c.text, EscapeForm::Message), c.message) << c.message;
        EXPECT_EQ(Escaped(c.text, EscapeForm::Name), c.name) << c.message;
        EXPECT_EQ(Escaped(c.text, EscapeForm::Json), c.json) << c.message;
        EXPECT_EQ(Escaped(c.text, EscapeForm::Toml), c.toml) << c.message;
    }
}

// A zero-width joiner or a variation selector belongs to an emoji only
// right after a pictograph (or after its skin tone or its own selector);
// anywhere else it is escaped.
TEST(HiddenSet, JoinersAndSelectorsStayInsideEmojiAndAreEscapedElsewhere) {
    const std::string zwj = Utf8(0x200D), vs16 = Utf8(0xFE0F);
    const std::string man = Utf8(0x1F468), woman = Utf8(0x1F469), girl = Utf8(0x1F467);
    const std::string heart = Utf8(0x2764), fire = Utf8(0x1F525), tone = Utf8(0x1F3FD), laptop = Utf8(0x1F4BB);
    // One expected text serves both Message and TOML, since the code points escaped here lie below
    // U+10000 and have no short escape in TOML. JSON is left out because its hex digits are lower
    // case.
    struct Case {
        std::string text;
        std::string shown;
        const char *what;
    };
    // What comes directly before decides: in man, joiner, joiner, woman the first joiner follows a
    // pictograph and stays, while the second follows a joiner and is escaped. A selector after the
    // heart does not break the link, so the joiner after it stays as well.
    const std::vector<Case> cases = {
        {man + zwj + woman + zwj + girl, man + zwj + woman + zwj + girl, "a family"},
        {heart + vs16, heart + vs16, "a heart in emoji style"},
        {heart + vs16 + zwj + fire, heart + vs16 + zwj + fire, "a heart on fire"},
        {man + tone + zwj + laptop, man + tone + zwj + laptop, "a technologist with a skin tone"},
        {"a" + zwj + "b", "a\\u200Db", "a joiner between letters"},
        {zwj + man, "\\u200D" + man, "a joiner before any pictograph"},
        {man + zwj + zwj + woman, man + zwj + "\\u200D" + woman, "a second joiner"},
        {"1" + vs16, "1\\uFE0F", "a selector after a digit"},
        {man + "\x1b" + zwj, man + "\\u001B\\u200D", "a joiner after a control"},
        {tone + zwj, tone + "\\u200D", "a skin tone alone"},
        {man + Utf8(0x2060) + woman, man + "\\u2060" + woman, "a word joiner, which no emoji holds"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Escaped(c.text, EscapeForm::Message), c.shown) << c.what;
        EXPECT_EQ(Escaped(c.text, EscapeForm::Toml), c.shown) << c.what;
    }
}

// Malformed text and surrogates are told apart here. ED BF BF decodes to U+DFFF, the last
// surrogate, and counts although nothing surrounds it. U+1F600 and U+E0041 need a surrogate pair
// in UTF-16, but their four UTF-8 bytes hold none. A cut sequence is broken without being a
// surrogate, and empty text has nothing to find.
TEST(HiddenSet, OnlyALoneSurrogateIsOneThatTomlCannotHold) {
    EXPECT_TRUE(HasLoneSurrogate("lo\xed\xa0\x80ne"));
    EXPECT_TRUE(HasLoneSurrogate("\xed\xbf\xbf"));
    EXPECT_FALSE(HasLoneSurrogate("x" + Utf8(0x1F600) + Utf8(0xE0041)));
    EXPECT_FALSE(HasLoneSurrogate("cut\xc3"));
    EXPECT_FALSE(HasLoneSurrogate(""));
}

}  // namespace

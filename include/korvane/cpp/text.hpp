// Korvane for C++: UTF-8 and UTF-16, the one conversion that the C++ API,
// the korvane tool and the reference manager use, and Text, a name or
// password as the C interface takes it. Part of korvane/korvane.hpp.
#ifndef KORVANE_CPP_TEXT_HPP
#define KORVANE_CPP_TEXT_HPP

#include <korvane/cpp/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvane {

// The two halves of a UTF-16 surrogate pair: a high unit, then a low one.
inline constexpr bool is_high_surrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
inline constexpr bool is_low_surrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

namespace detail {

// Overwrites a buffer that held a secret; the volatile access keeps the
// compiler from dropping the stores.
inline void wipe(void *data, std::size_t size) noexcept {
    volatile unsigned char *p = static_cast<volatile unsigned char *>(data);
    for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

inline void append_utf8(std::string &out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// What is wrong with a UTF-8 text, and where: "invalid UTF-8 at byte 3".
// An empty problem is no fault.
struct Utf8Fault {
    std::string problem;
    explicit operator bool() const noexcept { return !problem.empty(); }
};

inline std::string at_byte(const char *what, std::size_t index) {
    std::string text = what;
    text += " at byte ";
    text += std::to_string(index);
    return text;
}

// What decode_utf8 found at a position.
enum class Utf8Step {
    ok,
    surrogate,  // the three-byte form of a surrogate (ED A0..BF xx): WTF-8, no UTF-8
    invalid,    // a byte that starts no sequence, or a missing continuation byte
    truncated,  // the text ends inside the sequence
    overlong,
    beyond,  // a value above U+10FFFF
};

struct Utf8Decoded {
    Utf8Step step = Utf8Step::invalid;
    char32_t code_point = 0;   // for ok and surrogate
    std::size_t length = 0;    // the bytes read, for ok and surrogate
    std::size_t fault_at = 0;  // the byte the fault is at, for the others
};

// The one UTF-8 decoder of the C++ API, the korvane tool and the reference
// manager: the sequence that starts at text[at]. A surrogate's three-byte
// form is decoded and marked as such, so that the strict readers refuse it
// and the WTF-8 readers (texts that keep lone surrogates) take it.
inline Utf8Decoded decode_utf8(std::string_view text, std::size_t at) {
    Utf8Decoded out;
    out.fault_at = at;
    const auto b0 = static_cast<unsigned char>(text[at]);
    std::size_t length;
    char32_t cp;
    if (b0 < 0x80) {
        length = 1;
        cp = b0;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
        cp = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        cp = b0 & 0x0Fu;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        cp = b0 & 0x07u;
    } else {
        return out;
    }
    if (text.size() - at < length) {
        out.step = Utf8Step::truncated;
        return out;
    }
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(text[at + k]);
        if ((b & 0xC0u) != 0x80u) {
            out.fault_at = at + k;
            return out;
        }
        cp = (cp << 6) | (b & 0x3Fu);
    }
    if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000))
        out.step = Utf8Step::overlong;
    else if (cp > 0x10FFFF)
        out.step = Utf8Step::beyond;
    else {
        out.step = cp >= 0xD800 && cp <= 0xDFFF ? Utf8Step::surrogate : Utf8Step::ok;
        out.code_point = cp;
        out.length = length;
    }
    return out;
}

// The UTF-16 units of a code point (one, or a surrogate pair).
template <class Units>
inline void append_units(Units &out, char32_t cp) {
    using Unit = typename Units::value_type;
    if (cp < 0x10000) {
        out.push_back(static_cast<Unit>(cp));
    } else {
        cp -= 0x10000;
        out.push_back(static_cast<Unit>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<Unit>(0xDC00 + (cp & 0x3FF)));
    }
}

// Appends the UTF-16 form of utf8 to out (reserved first, so the converted
// text never moves); on a fault out keeps what was converted before it.
inline Utf8Fault convert_utf8(std::u16string &out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const Utf8Decoded next = decode_utf8(utf8, i);
        switch (next.step) {
        case Utf8Step::ok:
            break;
        case Utf8Step::surrogate:
            return {at_byte("UTF-8 encodes a surrogate", i)};
        case Utf8Step::invalid:
            return {at_byte("invalid UTF-8", next.fault_at)};
        case Utf8Step::truncated:
            return {at_byte("truncated UTF-8", i)};
        case Utf8Step::overlong:
            return {at_byte("overlong UTF-8", i)};
        case Utf8Step::beyond:
            return {at_byte("UTF-8 beyond U+10FFFF", i)};
        }
        append_units(out, next.code_point);
        i += next.length;
    }
    return {};
}

// WTF-8 (UTF-8 in which a lone surrogate may stand as its three bytes) to
// UTF-16 units of any 16-bit type, each such surrogate back as the unit it
// was; false, with out cleared, for bytes that are no such text.
template <class Units>
inline bool wtf8_to_units(std::string_view text, Units &out) {
    out.clear();
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Decoded next = decode_utf8(text, i);
        if (next.step != Utf8Step::ok && next.step != Utf8Step::surrogate) {
            out.clear();
            return false;
        }
        append_units(out, next.code_point);
        i += next.length;
    }
    return true;
}

// UTF-16 to UTF-8, appended to out: a surrogate pair becomes one 4-byte
// sequence, and a lone surrogate is written as lone_as would have it: its own
// three bytes (keep, WTF-8) or U+FFFD. The index of the first lone surrogate,
// or npos when there is none.
enum class LoneSurrogate { keep, replace };
inline std::size_t append_utf8_of(std::string &out, std::u16string_view utf16, LoneSurrogate lone_as) {
    std::size_t first_lone = std::u16string_view::npos;
    out.reserve(out.size() + utf16.size() * 3);
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        if (is_high_surrogate(unit) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
            append_utf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<char32_t>(utf16[i + 1]) - 0xDC00));
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            if (first_lone == std::u16string_view::npos) first_lone = i;
            append_utf8(out, lone_as == LoneSurrogate::keep ? unit : char32_t{0xFFFD});
        } else {
            append_utf8(out, unit);
        }
    }
    return first_lone;
}

// UTF-16 to WTF-8: a lone surrogate kept as its code point's three bytes.
inline std::string to_wtf8(std::u16string_view utf16) {
    std::string out;
    append_utf8_of(out, utf16, LoneSurrogate::keep);
    return out;
}

} // namespace detail

// UTF-8 to UTF-16, appended to `out`, which is reserved first, so the
// converted text never moves. Invalid UTF-8 (a stray or missing continuation
// byte, an overlong form, an encoded surrogate, a value above U+10FFFF)
// throws an ArgumentError with ERR_INVALID_ARGUMENT whose context says
// where; the std::error_code form sets that code instead and returns false.
inline void append_utf16(std::u16string &out, std::string_view utf8) {
    if (detail::Utf8Fault fault = detail::convert_utf8(out, utf8)) detail::throw_invalid("the UTF-8 text", fault.problem);
}

inline bool append_utf16(std::u16string &out, std::string_view utf8, std::error_code &ec) {
    if (detail::convert_utf8(out, utf8)) {
        ec = make_error_code(ERR_INVALID_ARGUMENT, ErrorSource::api);
        return false;
    }
    ec.clear();
    return true;
}

inline std::u16string to_utf16(std::string_view utf8) {
    std::u16string out;
    append_utf16(out, utf8);
    return out;
}

// How to_utf8 treats a lone surrogate, which has no UTF-8 form.
enum class Conversion {
    strict,  // throw an ArgumentError with ERR_INVALID_ARGUMENT
    replace, // write U+FFFD in its place
};

// UTF-16 to UTF-8: surrogate pairs become one 4-byte sequence.
inline std::string to_utf8(std::u16string_view utf16, Conversion mode = Conversion::strict) {
    std::string out;
    const std::size_t lone = detail::append_utf8_of(out, utf16, detail::LoneSurrogate::replace);
    if (lone != std::u16string_view::npos && mode == Conversion::strict) {
        std::string problem = "lone UTF-16 surrogate at unit ";
        problem += std::to_string(lone);
        detail::throw_invalid("the UTF-16 text", problem);
    }
    return out;
}

// A name or password as the caller gives it, held as UTF-16 units. It converts
// implicitly from UTF-8 (std::string, const char *) and UTF-16 texts, and wipes
// its copy when it goes away, so a password leaves no copy behind in this layer.
// UTF-8 that is not valid does not throw here: the Text keeps what is wrong
// (fault()), and the call it is given to refuses it with an ArgumentError that
// names the argument, or sets its std::error_code.
class Text {
public:
    Text(std::u16string_view utf16) : units_(utf16) {}
    Text(const char16_t *utf16) : units_(utf16 ? std::u16string_view(utf16) : std::u16string_view()) {}
    Text(const std::u16string &utf16) : units_(utf16) {}
    // UTF-8 is converted straight into this Text's own storage, so no
    // intermediate copy of a password is left behind.
    Text(std::string_view utf8) { convert(utf8); }
    Text(const char *utf8) { convert(utf8 ? std::string_view(utf8) : std::string_view()); }
    Text(const std::string &utf8) { convert(utf8); }
    Text(const Text &other) : units_(other.units_), fault_(other.fault_) {}
    Text &operator=(const Text &other) {
        if (this != &other) {
            detail::wipe(units_.data(), units_.size() * sizeof(char16_t));
            units_ = other.units_;
            fault_ = other.fault_;
        }
        return *this;
    }
    ~Text() { detail::wipe(units_.data(), units_.size() * sizeof(char16_t)); }

    std::u16string_view units() const noexcept { return units_; }
    std::size_t size() const noexcept { return units_.size(); }
    // NUL-terminated, for the C interface.
    const char16_t *c_str() const noexcept { return units_.c_str(); }
    bool contains_nul() const noexcept { return units_.find(u'\0') != std::u16string::npos; }
    // What is wrong with the UTF-8 this Text was made from ("" when nothing).
    const std::string &fault() const noexcept { return fault_; }

private:
    void convert(std::string_view utf8) {
        if (detail::Utf8Fault fault = detail::convert_utf8(units_, utf8)) {
            detail::wipe(units_.data(), units_.size() * sizeof(char16_t));
            units_.clear();
            fault_ = std::move(fault.problem);
        }
    }

    std::u16string units_;
    std::string fault_;
};

} // namespace korvane

#endif // KORVANE_CPP_TEXT_HPP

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

// Appends the UTF-16 form of utf8 to out (reserved first, so the converted
// text never moves); on a fault out keeps what was converted before it.
inline Utf8Fault convert_utf8(std::u16string &out, std::string_view utf8) {
    out.reserve(out.size() + utf8.size());
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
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
            return {at_byte("invalid UTF-8", i)};
        }
        if (utf8.size() - i < length) return {at_byte("truncated UTF-8", i)};
        for (std::size_t k = 1; k < length; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + k]);
            if ((b & 0xC0u) != 0x80u) return {at_byte("invalid UTF-8", i + k)};
            cp = (cp << 6) | (b & 0x3Fu);
        }
        if ((length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000)) return {at_byte("overlong UTF-8", i)};
        if (cp >= 0xD800 && cp <= 0xDFFF) return {at_byte("UTF-8 encodes a surrogate", i)};
        if (cp > 0x10FFFF) return {at_byte("UTF-8 beyond U+10FFFF", i)};
        if (cp < 0x10000) {
            out.push_back(static_cast<char16_t>(cp));
        } else {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        }
        i += length;
    }
    return {};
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

// The two halves of a UTF-16 surrogate pair: a high unit, then a low one.
inline constexpr bool is_high_surrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline constexpr bool is_low_surrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// How to_utf8 treats a lone surrogate, which has no UTF-8 form.
enum class Conversion {
    strict,  // throw an ArgumentError with ERR_INVALID_ARGUMENT
    replace, // write U+FFFD in its place
};

// UTF-16 to UTF-8: surrogate pairs become one 4-byte sequence.
inline std::string to_utf8(std::u16string_view utf16, Conversion mode = Conversion::strict) {
    std::string out;
    out.reserve(utf16.size() * 3);
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        const char16_t unit = utf16[i];
        if (is_high_surrogate(unit) && i + 1 < utf16.size() && is_low_surrogate(utf16[i + 1])) {
            const char32_t cp = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                                (static_cast<char32_t>(utf16[i + 1]) - 0xDC00);
            detail::append_utf8(out, cp);
            ++i;
        } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
            if (mode == Conversion::strict) {
                std::string problem = "lone UTF-16 surrogate at unit ";
                problem += std::to_string(i);
                detail::throw_invalid("the UTF-16 text", problem);
            }
            detail::append_utf8(out, 0xFFFD);
        } else {
            detail::append_utf8(out, unit);
        }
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

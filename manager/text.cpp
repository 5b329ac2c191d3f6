// Small conversions of the manager.
#include "text.h"

#include <cstring>

#include "wire/frame.h"

namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void AppendUtf8(uint32_t point, std::string *out) {
    if (point < 0x80) {
        out->push_back(static_cast<char>(point));
    } else if (point < 0x800) {
        out->push_back(static_cast<char>(0xC0 | point >> 6));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else if (point < 0x10000) {
        out->push_back(static_cast<char>(0xE0 | point >> 12));
        out->push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xF0 | point >> 18));
        out->push_back(static_cast<char>(0x80 | (point >> 12 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (point >> 6 & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (point & 0x3F)));
    }
}

}  // namespace

std::string HexText(const uint8_t *bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

bool ParseHex(std::string_view text, std::vector<uint8_t> *bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexDigit(text[i]);
        const int low = HexDigit(text[i + 1]);
        if (high < 0 || low < 0) {
            return false;
        }
        bytes->push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return true;
}

bool ParseDecimal(std::string_view text, uint32_t max, uint32_t *value) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    if (number > max) {
        return false;
    }
    *value = static_cast<uint32_t>(number);
    return true;
}

bool Utf8ToUnits(std::string_view text, std::u16string *units) {
    units->clear();
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<uint8_t>(text[i]);
        uint32_t point = 0;
        size_t extra = 0;
        if (lead < 0x80) {
            point = lead;
        } else if ((lead & 0xE0) == 0xC0) {
            point = lead & 0x1F;
            extra = 1;
        } else if ((lead & 0xF0) == 0xE0) {
            point = lead & 0x0F;
            extra = 2;
        } else if ((lead & 0xF8) == 0xF0) {
            point = lead & 0x07;
            extra = 3;
        } else {
            return false;
        }
        if (i + extra >= text.size()) {
            return false;
        }
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<uint8_t>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            point = point << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are malformed.
        static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (point < minimum[extra] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF) || point == 0) {
            return false;
        }
        if (point >= 0x10000) {
            point -= 0x10000;
            units->push_back(static_cast<char16_t>(0xD800 | point >> 10));
            units->push_back(static_cast<char16_t>(0xDC00 | (point & 0x3FF)));
        } else {
            units->push_back(static_cast<char16_t>(point));
        }
        i += extra + 1;
    }
    return true;
}

std::string UnitsToUtf8(const std::u16string &units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        const uint32_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00u), &out);
            ++i;
        } else if (unit >= 0xD800 && unit <= 0xDFFF) {
            AppendUtf8(0xFFFD, &out);
        } else {
            AppendUtf8(unit, &out);
        }
    }
    return out;
}

bool NameKeyFromField(const uint8_t *field, NameKey *key) {
    size_t units = 0;
    while (units < NAME_UNITS && (field[2 * units] != 0 || field[2 * units + 1] != 0)) {
        ++units;
    }
    if (units == 0) {
        return false;
    }
    for (size_t i = 2 * units; i < NAME_FIELD_SIZE; ++i) {
        if (field[i] != 0) {
            return false;
        }
    }
    key->assign(field, field + 2 * units);
    return true;
}

void NameFieldFromKey(const NameKey &key, uint8_t *field) {
    std::memset(field, 0, NAME_FIELD_SIZE);
    if (!key.empty()) {
        std::memcpy(field, key.data(), key.size() < NAME_FIELD_SIZE ? key.size() : NAME_FIELD_SIZE);
    }
}

bool NameKeyFromUnits(const std::u16string &units, NameKey *key) {
    if (units.empty() || units.size() > NAME_UNITS) {
        return false;
    }
    key->clear();
    for (char16_t unit : units) {
        if (unit == 0) {
            return false;
        }
        key->push_back(static_cast<uint8_t>(unit >> 8));
        key->push_back(static_cast<uint8_t>(unit & 0xFF));
    }
    return true;
}

std::u16string UnitsFromNameKey(const NameKey &key) {
    std::u16string units;
    for (size_t i = 0; i + 1 < key.size(); i += 2) {
        units.push_back(static_cast<char16_t>(key[i] << 8 | key[i + 1]));
    }
    return units;
}

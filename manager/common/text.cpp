// Small conversions of the manager, on the shared hex helpers, the wire's
// name field encoding and the UTF-8 conversion of the C++ API.
#include "common/text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <korvane/korvane.hpp>

#include "support/hex.h"
#include "wire/frame.h"
#include "wire/name_field.h"

bool IsZero(const uint8_t *bytes, size_t length) {
    return std::all_of(bytes, bytes + length, [](uint8_t b) { return b == 0; });
}

bool ParseHex(std::string_view text, std::vector<uint8_t> *bytes) {
    if (text.size() % 2 != 0) {
        return false;
    }
    bytes->assign(text.size() / 2, 0);
    return ParseHexBytes(text.data(), bytes->size(), bytes->data());
}

bool ParseIpv4(const std::string &text, uint8_t out[4]) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1) {
        return false;
    }
    std::memcpy(out, &address, 4);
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
    // U+0000 has one UTF-8 form, the zero byte (longer forms are malformed).
    if (text.find('\0') != std::string_view::npos) {
        return false;
    }
    try {
        // Converted straight into *units, so that a password leaves no
        // copy that its caller cannot wipe.
        korvane::append_utf16(*units, text);
    } catch (const korvane::ArgumentError &) {
        return false;
    }
    return true;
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
    if (units.empty() || units.size() > NAME_UNITS || units.find(u'\0') != std::u16string::npos) {
        return false;
    }
    uint8_t field[NAME_FIELD_SIZE];
    EncodeName(units.c_str(), field);
    key->assign(field, field + 2 * units.size());
    return true;
}

std::u16string UnitsFromNameKey(const NameKey &key) {
    std::u16string units;
    for (size_t i = 0; i + 1 < key.size(); i += 2) {
        units.push_back(static_cast<char16_t>(key[i] << 8 | key[i + 1]));
    }
    return units;
}

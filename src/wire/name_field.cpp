// Name fields and text widening.
#include "wire/name_field.h"

#include <bit>
#include <cstring>

#include "platform/platform.h"

size_t CountUnits(const char16_t *text, size_t limit) {
    size_t count = 0;
    while (count < limit && text[count] != 0) {
        ++count;
    }
    return count;
}

bool IsValidName(const char16_t *name) {
    if (name == nullptr) {
        return false;
    }
    const size_t units = CountUnits(name, NAME_UNITS + 1);
    return units >= 1 && units <= NAME_UNITS;
}

void EncodeName(const void *source, uint8_t *field) {
    // Units are read byte-wise through memcpy so that the source may be the
    // field itself; each unit is read before its two bytes are written.
    const auto *bytes = static_cast<const uint8_t *>(source);
    bool ended = false;
    for (size_t i = 0; i < NAME_UNITS; ++i) {
        char16_t unit = 0;
        if (!ended) {
            std::memcpy(&unit, bytes + 2 * i, sizeof unit);
            ended = unit == 0;
        }
        field[2 * i] = static_cast<uint8_t>(unit >> 8);
        field[2 * i + 1] = static_cast<uint8_t>(unit & 0xFF);
    }
}

void DecodeName(const uint8_t *field, char16_t *destination) {
    if constexpr (std::endian::native == std::endian::little) {
        // Eight bytes at a time, the two bytes of each unit swapped within the
        // word: four words at bytes 0, 8, 16 and 22, the last overlapping the
        // third by one unit, which it writes again with the same value. Every
        // list node goes through here, and a unit at a time the loop is most
        // of a node's own work where the compiler does not vectorise it (-O2).
        static_assert(NAME_FIELD_SIZE == 30);
        constexpr uint64_t LOW_BYTES = 0x00FF00FF00FF00FFu;
        auto *out = reinterpret_cast<uint8_t *>(destination);
        for (const size_t offset : {size_t{0}, size_t{8}, size_t{16}, size_t{22}}) {
            uint64_t word = 0;
            std::memcpy(&word, field + offset, sizeof word);
            word = (word >> 8 & LOW_BYTES) | (word & LOW_BYTES) << 8;
            std::memcpy(out + offset, &word, sizeof word);
        }
    } else {
        for (size_t i = 0; i < NAME_UNITS; ++i) {
            const auto unit = static_cast<char16_t>(field[2 * i] << 8 | field[2 * i + 1]);
            std::memcpy(destination + i, &unit, sizeof unit);
        }
    }
}

int32_t WidenAnsiText(const char *text, char16_t *destination) {
    constexpr size_t WIDEN_LIMIT = 30;
    const size_t length = std::strlen(text);
    if (length == 0 || length > WIDEN_LIMIT) {
        return 0;
    }
    return static_cast<int32_t>(PlatformWidenAnsi(text, length, destination, WIDEN_LIMIT));
}

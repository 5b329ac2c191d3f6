// Small conversions of the manager: hex, decimal and IPv4 text, UTF-8 text of
// names and passwords, name fields and the store's name keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

// True when all length bytes are zero.
bool IsZero(const uint8_t *bytes, size_t length);
// Hex digits, two per byte, either case; false on anything else.
bool ParseHex(std::string_view text, std::vector<uint8_t> *bytes);
// A decimal number without sign, at most max.
bool ParseDecimal(std::string_view text, uint32_t max, uint32_t *value);
// A dotted IPv4 address (inet_pton's form) into 4 bytes, network order.
bool ParseIpv4(const std::string &text, uint8_t out[4]);

// UTF-8 to UTF-16 units, appended to *units after clearing it; false on
// malformed UTF-8 or an encoded NUL. On false, *units may hold the units
// converted before the fault, for the caller to wipe.
bool Utf8ToUnits(std::string_view text, std::u16string *units);

// The key of a 30-byte name field: false when the field holds no name (first
// unit zero) or a non-zero unit follows a zero unit.
bool NameKeyFromField(const uint8_t *field, NameKey *key);
// Writes the 30-byte name field of a key.
void NameFieldFromKey(const NameKey &key, uint8_t *field);
// Keys of caller text: 1 to 15 units.
bool NameKeyFromUnits(const std::u16string &units, NameKey *key);
std::u16string UnitsFromNameKey(const NameKey &key);

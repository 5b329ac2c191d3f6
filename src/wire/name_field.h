// Names on the wire: the 30-byte NameField of a user or administrator name,
// and the widening of the library's own 8-bit texts into UTF-16 units.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/frame.h"

// True when name holds 1 to 15 units before its terminator; reads at most 16.
bool IsValidName(const char16_t *name);

// Counts the units before the terminator, looking at no more than limit.
size_t CountUnits(const char16_t *text, size_t limit);

// Writes the 30-byte big-endian NameField of source (host-order units, read to
// its terminator or its 15th unit). Source and field may be the same buffer.
void EncodeName(const void *source, uint8_t *field);

// Writes exactly 15 host-order units decoded from a NameField; no terminator.
void DecodeName(const uint8_t *field, char16_t *destination);

// Widens an 8-bit text from the process's ANSI code page into UTF-16 units
// (on POSIX one unit per byte of the same value, bytes above 0x7F as
// Latin-1; on Windows MultiByteToWideChar). Writes no terminator.
// Returns the count written; 0 for an empty text or one longer than 30.
int32_t WidenAnsiText(const char *text, char16_t *destination);

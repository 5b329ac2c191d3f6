// Hexadecimal text: the one reader and writer of hex digits for the library,
// the manager, the tool, the tests and the benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The value of one hex digit (either case), or -1 for any other character.
int HexDigitValue(char c);

// Reads 2 * count hex digits into count bytes. Returns false at the first
// character that is no digit; the bytes before it are written.
bool ParseHexBytes(const char *digits, size_t count, uint8_t *bytes);

// Writes 2 * count lower-case hex digits of bytes, and no terminator.
void WriteHexDigits(const uint8_t *bytes, size_t count, char *digits);

// The 2 * count lower-case hex digits of bytes as a string, for the programs.
std::string HexText(const uint8_t *bytes, size_t count);

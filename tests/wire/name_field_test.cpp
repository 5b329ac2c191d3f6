// Name fields and text widening: what a caller's name becomes on the wire and
// back, and that no routine reads past the units it may look at.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "wire/name_field.h"
#include "session/guard_page.h"
#include "support/fake_manager.h"

namespace {

using fake::Bytes;
using fake::Hex;
using fake::ToHex;

// The field starts as 0xEE bytes, so a byte that EncodeName leaves unwritten shows up in a
// comparison instead of passing for zero padding. The name must end in a zero unit unless it has
// all fifteen units.
Bytes Encode(const char16_t *name) {
    Bytes field(NAME_FIELD_SIZE, 0xEE);
    EncodeName(name, field.data());
    return field;
}

TEST(IsValidName, AcceptsOneToFifteenUnits) {
    struct Row {
        const char16_t *name;
        bool valid;
    };
    // Only the number of units decides: null and empty are refused, 15 is the last length
    // accepted, and the final row shows that unusual unit values do not matter.
    const Row rows[] = {
        {nullptr, false},
        {u"", false},
        {u"a", true},
        {u"admin", true},
        {u"abcdefghijklmno", true},    // 15
        {u"abcdefghijklmnop", false},  // 16
        {u"abcdefghijklmnopqrstuvwxyz", false},
        {u"\x1234\xFFFF", true},
    };
    for (const Row &row : rows) {
        // The null row needs its own branch here, because building a u16string from a null pointer
        // is undefined.
        EXPECT_EQ(IsValidName(row.name), row.valid)
            << (row.name ? std::u16string(row.name).size() : 0) << " units";
    }
}

TEST(IsValidName, ReadsNoSeventeenthUnit) {
    // Sixteen non-zero units right before a guard page: a 17th read faults.
    GuardedUnits sixteen(16, u'x');
    // With no terminator in reach, the refusal has to be settled by the sixteenth unit alone.
    EXPECT_FALSE(IsValidName(sixteen.get()));
    GuardedUnits fifteenThenZero(16, u'x');
    // Index 15 is the last readable unit. A zero there makes a valid fifteen-unit name, so that
    // unit must be read, but nothing after it.
    fifteenThenZero.get()[15] = 0;
    EXPECT_TRUE(IsValidName(fifteenThenZero.get()));
}

TEST(EncodeName, AdminGivesBigEndianUnitsThenZeros) {
    // Whatever follows the terminator in the caller's buffer stays out.
    char16_t buffer[16] = {u'a', u'd', u'm', u'i', u'n', 0, u'X', u'Y', u'Z', 0x1234};
    // Five units take 10 bytes and the 40 zero digits stand for the other 20 of the 30-byte field.
    // A copy of the whole buffer would show X, Y and Z from byte 12 on.
    EXPECT_EQ(ToHex(Encode(buffer)),
              ToHex(Hex("00 61 00 64 00 6D 00 69 00 6E" + std::string(40, '0'))));
}

TEST(EncodeName, FifteenUnitsFillTheFieldWithoutZeroUnit) {
    Bytes field = Encode(u"ABCDEFGHIJKLMNO");
    for (size_t i = 0; i < NAME_UNITS; ++i) {
        EXPECT_EQ(field[2 * i], 0);
        // The low bytes run from 'A' at byte 1 to 'O' at byte 29, the last of the field, so a name
        // of full length has no terminator on the wire.
        EXPECT_EQ(field[2 * i + 1], 'A' + i) << "unit " << i;
    }
}

TEST(EncodeName, UnitsAbove255KeepBothBytesHighFirst) {
    // 0x00FF and 0x0100 lie on either side of the one-byte limit. Four units give 8 bytes, and 44
    // zero digits fill the remaining 22.
    EXPECT_EQ(ToHex(Encode(u"\x1234\xABCD\x00FF\x0100")),
              ToHex(Hex("12 34 AB CD 00 FF 01 00" + std::string(44, '0'))));
}

TEST(EncodeName, ReadsNoFurtherThanTheFifteenthUnit) {
    // Fifteen units and no terminator, right before a guard page.
    GuardedUnits fifteen(15, u'q');
    Bytes field(NAME_FIELD_SIZE, 0);
    EncodeName(fifteen.get(), field.data());
    for (size_t i = 0; i < NAME_UNITS; ++i) {
        EXPECT_EQ(field[2 * i + 1], 'q');
    }
}

TEST(EncodeName, InPlaceGivesTheSameBytesAsASeparateField) {
    const char16_t *names[] = {u"admin", u"ABCDEFGHIJKLMNO", u"\x1234x\xFF00", u"a"};
    for (const char16_t *name : names) {
        Bytes separate = Encode(name);
        // A 30-byte buffer that holds the name, with junk after its terminator.
        char16_t inPlace[NAME_UNITS];
        for (size_t i = 0; i < NAME_UNITS; ++i) {
            // The junk is not zero, so the padding has to be written and cannot merely be found
            // there. For "admin", units 6 to 14 still hold 0x7706 to 0x770E before the call.
            inPlace[i] = static_cast<char16_t>(0x7700 + i);
        }
        std::u16string text(name);
        std::memcpy(inPlace, text.data(), text.size() * 2);
        // A fifteen-unit name fills the buffer, and a terminator would land past the end of the
        // array.
        if (text.size() < NAME_UNITS) {
            inPlace[text.size()] = 0;
        }
        // Source and field are the same memory, so each unit has to be read before its two bytes
        // are overwritten, and the end of the name has to be remembered once it is met, or the
        // junk behind it would be encoded too.
        EncodeName(inPlace, reinterpret_cast<uint8_t *>(inPlace));
        Bytes result(reinterpret_cast<uint8_t *>(inPlace), reinterpret_cast<uint8_t *>(inPlace) + NAME_FIELD_SIZE);
        EXPECT_EQ(ToHex(result), ToHex(separate)) << text.size() << " units";
    }
}

TEST(DecodeName, RoundTripWritesExactlyFifteenUnits) {
    Bytes field = Encode(u"Zo\x4E2D");
    // Two units more than a field holds, kept as sentinels for a write past the fifteenth.
    char16_t destination[17];
    for (char16_t &unit : destination) {
        unit = 0xBEEF;
    }
    DecodeName(field.data(), destination);
    EXPECT_EQ(std::u16string(destination, 3), u"Zo\x4E2D");
    for (size_t i = 3; i < NAME_UNITS; ++i) {
        EXPECT_EQ(destination[i], 0) << "unit " << i;
    }
    // No sixteenth unit is written. A shorter name ends in the field's own zero padding, but a
    // fifteen-unit name comes back without a terminator.
    EXPECT_EQ(destination[15], 0xBEEF);
    EXPECT_EQ(destination[16], 0xBEEF);
}

TEST(DecodeName, CopiesEveryUnitOfTheField) {
    // Units after a zero unit are copied too: the field is taken whole.
    Bytes field = Hex("00 41 00 00 12 34 FF FF" + std::string(44, '0'));
    // Bytes 28 and 29 are the fifteenth unit, high byte first, so a decoder that stopped at the
    // zero in unit 1 would miss 0xABCD.
    field[28] = 0xAB;
    field[29] = 0xCD;
    char16_t destination[NAME_UNITS];
    DecodeName(field.data(), destination);
    EXPECT_EQ(destination[0], u'A');
    EXPECT_EQ(destination[1], 0);
    EXPECT_EQ(destination[2], 0x1234);
    EXPECT_EQ(destination[3], 0xFFFF);
    EXPECT_EQ(destination[14], 0xABCD);
}

TEST(DecodeName, ReadsOnlyTheThirtyBytesOfTheField) {
    GuardedBytes field(NAME_FIELD_SIZE);
    std::memset(field.data(), 0x41, NAME_FIELD_SIZE);
    char16_t destination[NAME_UNITS];
    DecodeName(field.data(), destination);
    // Both bytes are 0x41, so the value is the same in either byte order; this only shows that the
    // last unit was read.
    EXPECT_EQ(destination[14], 0x4141);
}

TEST(WidenAnsiText, AdminWritesFiveUnitsAndNoTerminator) {
    char16_t destination[8];
    for (char16_t &unit : destination) {
        unit = 0xBEEF;
    }
    // The result is the number of units written, and the caller needs it because no terminator
    // marks the end.
    EXPECT_EQ(WidenAnsiText("admin", destination), 5);
    EXPECT_EQ(std::u16string(destination, 5), u"admin");
    EXPECT_EQ(destination[5], 0xBEEF);
}

TEST(WidenAnsiText, LengthLimits) {
    char16_t destination[40];
    for (char16_t &unit : destination) {
        unit = 0xBEEF;
    }
    EXPECT_EQ(WidenAnsiText("", destination), 0);
    EXPECT_EQ(destination[0], 0xBEEF);

    const std::string thirty(30, '7');
    EXPECT_EQ(WidenAnsiText(thirty.c_str(), destination), 30);
    EXPECT_EQ(destination[29], u'7');
    EXPECT_EQ(destination[30], 0xBEEF);

    const std::string thirtyOne(31, '7');
    // Text over the limit is not cut to 30 units but gives 0, the same result as empty text, so 0
    // alone does not tell the two apart.
    EXPECT_EQ(WidenAnsiText(thirtyOne.c_str(), destination), 0);
}

TEST(WidenAnsiText, AsciiMapsToTheSameValue) {
    char text[96];
    for (int i = 0; i < 95; ++i) {
        // Printable ASCII, from the space (32) to the tilde (126).
        text[i] = static_cast<char>(32 + i);
    }
    // In pieces of 30, the most one call converts.
    for (int start = 0; start < 95; start += 30) {
        char piece[31] = {};
        // The pieces start at 0, 30, 60 and 90; the last one has 95 - 90 = 5 characters. The
        // zero-filled 31st byte of piece ends even a full one.
        const int count = start + 30 <= 95 ? 30 : 95 - start;
        std::memcpy(piece, text + start, static_cast<size_t>(count));
        char16_t destination[30];
        ASSERT_EQ(WidenAnsiText(piece, destination), count);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(destination[i], static_cast<char16_t>(32 + start + i));
        }
    }
}

}  // namespace

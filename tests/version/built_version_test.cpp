// The library's own FileVersion text as the build generates it, read through
// the real platform layer: the project version 1.0.5 gives "1.0(5)", which
// GetApiVersion hands out as 1.0.0.5.
#include <gtest/gtest.h>

#include <string>

#include "korvane/korvane.h"

TEST(BuiltVersion, IsOnePointZeroPointZeroPointFive) {
    char16_t buffer[8];
    uint32_t capacity = 7;
    EXPECT_EQ(GetApiVersion(buffer, &capacity), 0);
    EXPECT_EQ(MatrixGetLastError(), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(capacity, 8u);
    EXPECT_EQ(GetApiVersion(buffer, &capacity), 1);
    EXPECT_EQ(MatrixGetLastError(), ERR_SUCCESS);
    EXPECT_EQ(std::u16string(buffer), u"1.0.0.5");
    EXPECT_EQ(capacity, 8u);
}

/*
 * Checks that concat_wide joins slices in order into the caller's buffer, needs no room beyond the
 * text itself, and tells failure by its result.
 */
#include "src/common/wide_slice.h"

#include <gtest/gtest.h>

#include "host_fixture.h"

TEST(ConcatWide, AppendsPartsInOrderAndFillsExactCapacity) {
    std::u16string a = u"ab", b = u"", c = u"cde";
    WideSlice parts[] = {slice_of(a), slice_of(b), slice_of(c)};
    char16_t buffer[5];
    // A value that no correct result here equals, so a count left unwritten shows.
    size_t filled = 99;
    ASSERT_TRUE(concat_wide(parts, 3, buffer, 5, &filled));
    EXPECT_EQ(text_of(WideSlice{buffer, filled}), u"abcde");
}

TEST(ConcatWide, FailsWhenAPartIsLongerThanTheRoomLeft) {
    std::u16string a = u"ab", c = u"cde";
    WideSlice parts[] = {slice_of(a), slice_of(c)};
    // After "ab" two units are left for the three of "cde".
    char16_t buffer[4];
    size_t filled = 99;
    EXPECT_FALSE(concat_wide(parts, 2, buffer, 4, &filled));
    EXPECT_EQ(filled, 99u);
    char16_t none[1];
    EXPECT_FALSE(concat_wide(parts, 1, none, 1, &filled));
}

TEST(ConcatWide, NoPartsGiveTheEmptyPrefix) {
    char16_t buffer[1];
    size_t filled = 99;
    ASSERT_TRUE(concat_wide(nullptr, 0, buffer, 0, &filled));
    EXPECT_EQ(filled, 0u);
}

#include "common/wide_slice.h"

#include <gtest/gtest.h>

#include "host_fixture.h"

TEST(ConcatWide, AppendsPartsInOrderAndFillsExactCapacity) {
    std::u16string a = u"ab", b = u"", c = u"cde";
    WideSlice parts[] = {slice_of(a), slice_of(b), slice_of(c)};
    char16_t buffer[5];
    WideSlice result{nullptr, 99};
    ASSERT_TRUE(concat_wide(parts, 3, buffer, 5, &result));
    EXPECT_EQ(result.units, buffer);
    EXPECT_EQ(text_of(result), u"abcde");
}

TEST(ConcatWide, FailsWhenAPartIsLongerThanTheRoomLeft) {
    std::u16string a = u"ab", c = u"cde";
    WideSlice parts[] = {slice_of(a), slice_of(c)};
    char16_t buffer[4];
    WideSlice result{nullptr, 99};
    EXPECT_FALSE(concat_wide(parts, 2, buffer, 4, &result));
    EXPECT_EQ(result.count, 99u);
    char16_t none[1];
    EXPECT_FALSE(concat_wide(parts, 1, none, 1, &result));
}

TEST(ConcatWide, NoPartsGiveTheEmptyPrefix) {
    char16_t buffer[1];
    WideSlice result{nullptr, 99};
    ASSERT_TRUE(concat_wide(nullptr, 0, buffer, 0, &result));
    EXPECT_EQ(result.count, 0u);
}

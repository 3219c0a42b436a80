#include <gtest/gtest.h>

#include <string>

#include "common/ascii_fold.h"
#include "common/utf16le.h"

TEST(AsciiLower, FoldsOnlyTheAsciiCapitals) {
    struct Case {
        char16_t unit;
        char16_t folded;
    } cases[] = {
        {u'A', u'a'},     {u'Z', u'z'}, {u'a', u'a'},
        {u'@', u'@'},     {u'[', u'['}, {u'\u00C9', u'\u00C9'},  // É stays
        {0x0141, 0x0141},  // Ł: its low byte is 'A', and it stays
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ascii_lower(c.unit), c.folded) << static_cast<unsigned>(c.unit);
        if (c.unit < 0x80) {
            EXPECT_EQ(ascii_lower(static_cast<char>(c.unit)), static_cast<char>(c.folded));
        }
    }
}

TEST(Utf16leBytes, WritesEachUnitLowByteFirst) {
    EXPECT_EQ(utf16le_bytes(u""), "");
    EXPECT_EQ(utf16le_bytes(u"A\u00e9\u4e2d\U0001F600"),
              std::string("A\0\xe9\0\x2d\x4e\x3d\xd8\x00\xde", 10));
    EXPECT_EQ(utf16le_bytes(std::u16string(1, u'\0')), std::string(2, '\0'));
}

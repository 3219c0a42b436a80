/*
 * Holds the text helpers to fixed results for case folding, UTF-16LE bytes, endings, and hex and
 * quoted forms. Two inputs, U+0141 and U+0145, have an ASCII capital as their low byte, so folding
 * that looked at the low byte alone would fail.
 */
#include "lib/text/text_helpers.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/text/utf16le.h"
#include "src/common/ascii_fold.h"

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
        // Above 0x7F the cast to char would test another character: 0x0141 becomes 0x41, 'A',
        // which does fold.
        if (c.unit < 0x80) {
            EXPECT_EQ(ascii_lower(static_cast<char>(c.unit)), static_cast<char>(c.folded));
        }
    }
}

TEST(Utf16leBytes, WritesEachUnitLowByteFirst) {
    EXPECT_EQ(utf16le_bytes(u""), "");
    // The surrogate pair counts as two units, D83D and DE00, so five units give ten bytes; the
    // explicit length keeps the NUL bytes in the expected string.
    EXPECT_EQ(utf16le_bytes(u"A\u00e9\u4e2d\U0001F600"),
              std::string("A\0\xe9\0\x2d\x4e\x3d\xd8\x00\xde", 10));
    EXPECT_EQ(utf16le_bytes(std::u16string(1, u'\0')), std::string(2, '\0'));
}

TEST(EndsWithIgnoringCase, FoldsOnlyAsciiAndNeedsTheWholeEnding) {
    struct Case {
        const char* name;
        std::u16string text;
        bool ends;
    } cases[] = {
        {"same case", u"tool.exe", true},
        {"other case", u"TOOL.ExE", true},
        {"the ending alone", u".exe", true},
        {"shorter than the ending", u"exe", false},
        {"another ending", u"tool.exf", false},
        {"a unit whose low byte is E", u"tool.\u0145xe", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ends_with_ignoring_case(std::u16string_view(c.text), ".exe"), c.ends) << c.name;
        // Narrowing keeps only the low byte, so U+0145 would turn into 'E' and the text would then
        // end in ".Exe".
        if (c.text.find(u'\u0145') == std::u16string::npos) {
            std::string narrow(c.text.begin(), c.text.end());
            EXPECT_EQ(ends_with_ignoring_case(narrow, ".exe"), c.ends) << c.name;
        }
    }
}

TEST(HexForms, EachStyleAsItsReadersExpect) {
    EXPECT_EQ(hex_of(0x22, 4), "0x0022");
    EXPECT_EQ(hex_of(0xAB36, 4), "0xAB36");
    // The digit count is a minimum: 0xAB3 keeps its three digits though one was asked for.
    EXPECT_EQ(hex_of(0xAB3, 1), "0xAB3");
    EXPECT_EQ(unit_name(0x1F), "U+001F");
    EXPECT_EQ(record_hex(uint64_t{0}), "0x0");
    EXPECT_EQ(record_hex(0x120089ab), "0x120089ab");
    EXPECT_EQ(record_hex(reinterpret_cast<const void*>(0xffffffffULL)), "0xffffffff");
    EXPECT_EQ(in_quotes("con"), "'con'");
}

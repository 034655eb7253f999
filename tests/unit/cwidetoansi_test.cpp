/*
 * Runs a table of UTF-16 strings through the converter and compares text and byte count. The cases
 * cover one- to four-byte sequences, unpaired surrogates, which become U+FFFD, and lengths on both
 * sides of the inline buffer.
 */
#include <gtest/gtest.h>

#include <string>

#include "CWideToAnsi.h"

namespace {

TEST(WideToAnsi, ConvertsUtf16ToTerminatedUtf8) {
    struct Case {
        std::u16string wide;
        std::string narrow;
    };
    // Lone surrogates are built from char16_t values because a universal character name may not
    // denote them. The 100 two-byte characters become 200 bytes, so growth must follow the output
    // size, not the input length.
    const Case cases[] = {
        {u"", ""},
        {u"plain", "plain"},
        {u"caf\u00e9 \u20ac", "caf\xc3\xa9 \xe2\x82\xac"},
        {u"\U0001F600", "\xf0\x9f\x98\x80"},
        {std::u16string(1, char16_t(0xD800)) + u"x", "\xef\xbf\xbdx"},  // lone high surrogate
        {std::u16string(1, char16_t(0xDC00)), "\xef\xbf\xbd"},          // lone low surrogate
        {std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd"},          // high surrogate at the end
        {std::u16string(127, u'a'), std::string(127, 'a')},              // inline buffer, full
        {std::u16string(128, u'a'), std::string(128, 'a')},              // first heap size
        {std::u16string(100, u'\u00e9'), [] {                            // grows past the inline buffer
             std::string s;
             for (int i = 0; i < 100; ++i)
                 s += "\xc3\xa9";
             return s;
         }()},
    };
    for (const Case& c : cases) {
        CWideToAnsi narrow(c.wide.c_str());
        EXPECT_EQ(std::string(narrow.c_str()), c.narrow);
        EXPECT_EQ(narrow.length(), c.narrow.size());
    }
    // A null pointer must convert to empty text.
    CWideToAnsi none(nullptr);
    EXPECT_STREQ(none, "");
}

}  // namespace

#include <gtest/gtest.h>

#include <string>

#include "kovplatform/printable_text.h"

using kovplatform::printable_text;

namespace {

TEST(PrintableText, ControlCharactersCannotEndOrForgeALine) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain text, unchanged: é ü", "plain text, unchanged: é ü"},
        {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
        {std::string("nul\0bell\a esc\x1b[2J del\x7f", 22), "nul\\x00bell\\x07 esc\\x1B[2J del\\x7F"},
        {"back\\slash\\n", "back\\\\slash\\\\n"},  // an escaped-looking text stays distinguishable
        // In UTF-8: the C1 controls (next line, the command introducer) and
        // the line and paragraph separators; other characters stay.
        {"nel\xC2\x85ls\xE2\x80\xA8ps\xE2\x80\xA9" "csi\xC2\x9B", "nel\\u0085ls\\u2028ps\\u2029csi\\u009B"},
        {"nbsp\xC2\xA0 dash\xE2\x80\x93 euro\xE2\x82\xAC", "nbsp\xC2\xA0 dash\xE2\x80\x93 euro\xE2\x82\xAC"},
        // The bidirectional embeddings, overrides and isolates, one a row;
        // the characters on either side of their ranges stay.
        {"lre\xE2\x80\xAA", "lre\\u202A"},
        {"rle\xE2\x80\xAB", "rle\\u202B"},
        {"pdf\xE2\x80\xAC", "pdf\\u202C"},
        {"lro\xE2\x80\xAD", "lro\\u202D"},
        {"rlo\xE2\x80\xAE" "gnp.exe", "rlo\\u202Egnp.exe"},
        {"lri\xE2\x81\xA6", "lri\\u2066"},
        {"rli\xE2\x81\xA7", "rli\\u2067"},
        {"fsi\xE2\x81\xA8", "fsi\\u2068"},
        {"pdi\xE2\x81\xA9", "pdi\\u2069"},
        {"\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA4 \xE2\x81\xAA", "\xE2\x80\xA7 \xE2\x80\xAF \xE2\x81\xA4 \xE2\x81\xAA"},
        // A text ending in the first bytes of a separator or an isolate: a
        // neighbour's text cannot complete it.
        {"cut\xE2\x80", "cut\\xE2\\x80"},
        {"cut\xE2\x81", "cut\\xE2\\x81"},
        // A byte of 0x80 to 0x9F that begins no UTF-8 character (text in
        // another encoding) is a C1 control to an 8-bit terminal; inside a
        // UTF-8 character it stays.
        {"csi\x9B" "2J nel\x85 \x80\x9F", "csi\\x9B2J nel\\x85 \\x80\\x9F"},
        {"euro\xE2\x82\xAC \xC4\x80 \xF0\x9F\x98\x80 caf\xE9", "euro\xE2\x82\xAC \xC4\x80 \xF0\x9F\x98\x80 caf\xE9"},
        {"overlong\xC0\x80 surrogate\xED\xA0\x80 cut\xF0\x9F", "overlong\xC0\\x80 surrogate\xED\xA0\\x80 cut\xF0\\x9F"},
        {"cut\xC2", "cut\\xC2"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(printable_text(text), shown) << shown;
    EXPECT_EQ(printable_text("abcdef", 3), "abc...");
    EXPECT_EQ(printable_text("abc", 3), "abc");
}

// The layout's line breaks between elements stay; a line break in a text or
// a tag is escaped.
TEST(PrintableText, XmlKeepsItsLayoutButNotTheTextsLineBreaks) {
    const std::pair<std::string, std::string> cases[] = {
        {"<a>\n  <b>x</b>\n</a>\n", "<a>\n  <b>x</b>\n</a>\n"},
        {"<a>\n  <error>bad\n(T1) forged</error>\n</a>", "<a>\n  <error>bad\\n(T1) forged</error>\n</a>"},
        {"<a v=\"x\ny\">\r\n</a>", "<a v=\"x\\ny\">\\r\\n</a>"},
        {"text\nonly", "text\\nonly"},
        {"<unclosed\ntag", "<unclosed\\ntag"},
        {"", ""},
    };
    for (const auto& [xml, shown] : cases)
        EXPECT_EQ(kovplatform::printable_xml(xml), shown) << shown;
}

}  // namespace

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
        {"", ""},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(printable_text(text), shown) << shown;
    EXPECT_EQ(printable_text("abcdef", 3), "abc...");
    EXPECT_EQ(printable_text("abc", 3), "abc");
}

}  // namespace

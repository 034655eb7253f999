// Outside text as the log shows it: secrets masked, then control
// characters escaped, so that nothing of it ends its line or starts one.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kov_log_text.h"
#include "log_capture.h"

namespace {

TEST(LogText, SecretsAreMaskedAndNoLineIsForged) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"ok\n01/01/26 00:00:00:000 (T1) Error(  1): forged", "ok\\n01/01/26 00:00:00:000 (T1) Error(  1): forged"},
        {"a\r\nb\tc\x1b[2J", "a\\r\\nb\\tc\\x1B[2J"},
        {"user=bob&passwd=hunter2\nnext", "user=bob&passwd=******\\nnext"},
        {"<portal-userauthcookie>c00k1e\nforged</portal-userauthcookie>",
         "<portal-userauthcookie>******</portal-userauthcookie>"},
        // A header's value ends at its own line end: the next line shows.
        {"Cookie: SESSION=abc\nforged line", "Cookie: ******\\nforged line"},
        {"", ""},
    };
    for (const auto& [text, shown] : cases)
        EXPECT_EQ(kov_log_text(text), shown) << shown;
    EXPECT_EQ(kov_log_text(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(kov_log_text("abcdef", 3), "abc...");
}

TEST(LogText, XmlDumpKeepsItsLayout) {
    EXPECT_EQ(kov_log_xml("<a>\n  <msg>x\nforged</msg>\n  <prelogin-cookie>p\n</prelogin-cookie>\n</a>\n"),
              "<a>\n  <msg>x\\nforged</msg>\n  <prelogin-cookie>******</prelogin-cookie>\n</a>\n");
}

// The dump as rows of the log: one per line of the answer, the layout as it
// was, a server's line break escaped inside its row, and a long row cut
// into pieces whose continuations cannot pass for a line of the log.
TEST(LogText, XmlRowsKeepTheLayoutAndCutLongRows) {
    kovtest::LogCapture log;
    const std::string r(2000, 'r');
    kov_log_xml_rows("<a>\n  <msg>x\n(T9) forged</msg>\n\n<b>" + r + "</b>\n</a>");
    const std::vector<std::string> rows = {
        "<a>\n", "  <msg>x\\n(T9) forged</msg>\n", "\n", "<b>" + r.substr(0, 957) + "\n",
        "... " + r.substr(0, 960) + "\n", "... " + r.substr(0, 83) + "</b>\n", "</a>\n",
    };
    EXPECT_EQ(log.messages(), rows);
}

}  // namespace

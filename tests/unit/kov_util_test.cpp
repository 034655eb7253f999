/*
 * Exercises helpers for bounded text, URL, hex and XML encoding, held strings, wiping and files,
 * mostly at their limits. The tests share no state and can run in any order. Arrays returned by
 * kov_util_normalize_url and kov_str2val belong to the caller, who frees them with delete[].
 * kov_util_set_string instead replaces the string behind the pointer it is given and keeps count
 * in the stats of what it allocates and frees.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "kov_util.h"
#include "test_support.h"

namespace {

TEST(Util, BoundedCopyAndAppend) {
    char buf[8];
    // The result is the length of the whole source, not of what was copied: 6 here, while a size
    // of 4 holds "abc" and the NUL. A result not below the size therefore means a cut.
    EXPECT_EQ(kov_strlcpy(buf, "abcdef", 4), 6u);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(kov_strlcpy(nullptr, "abc", 4), 0u);
    strcpy(buf, "abc");
    // 3 characters held plus 3 to add give 6; a size of 5 leaves room for one of the new ones.
    EXPECT_EQ(kov_strlcat(buf, "def", 5), 6u);
    EXPECT_STREQ(buf, "abcd");
    buf[0] = 'x';
    EXPECT_EQ(kov_strlcpy(buf, "abc", 0), 3u);
    EXPECT_EQ(buf[0], 'x');
}

TEST(Util, SnprintfMeasuresAndReportsCuts) {
    EXPECT_EQ(kov_snprintf(nullptr, 0, "%s-%d", "ab", 12), 5);
    char buf[4];
    // A cut gives -1, not the length needed as snprintf would. The buffer still holds the first 3
    // characters and a NUL.
    EXPECT_EQ(kov_snprintf(buf, sizeof buf, "%s-%d", "ab", 12), -1);
    EXPECT_STREQ(buf, "ab-");
    char big[16];
    EXPECT_EQ(kov_snprintf(big, sizeof big, "%s-%d", "ab", 12), 5);
}

TEST(Util, UrlEncoding) {
    char* out = nullptr;
    ASSERT_EQ(kov_util_normalize_url("a b&c/~", &out), 0);
    EXPECT_STREQ(out, "a+b%26c%2f~");
    delete[] out;
    EXPECT_EQ(kov_util_normalize_url(nullptr, &out), -1);
    // Worst case: every byte becomes three.
    std::string all(255, '\0');
    for (int i = 0; i < 255; ++i) all[i] = static_cast<char>(i + 1);
    ASSERT_EQ(kov_util_normalize_url(all.c_str(), &out), 0);
    EXPECT_LE(strlen(out), 3 * all.size());
    delete[] out;
    EXPECT_EQ(kov_util_is_urlencoded("a%20b=c&d", 9), 1);
    EXPECT_EQ(kov_util_is_urlencoded("a b", 3), 0);
}

// The form encoding both entry points share: what stays, what becomes '+',
// and that every other byte is "%xx" in lower-case hex.
TEST(Util, UrlEncodingTable) {
    struct Case { std::string text; const char* encoded; };
    const Case cases[] = {
        {"", ""},
        {"AZaz09.-_~", "AZaz09.-_~"},
        {"a b  c", "a+b++c"},
        {"!*'();:@&=+$,/?#[]", "%21%2a%27%28%29%3b%3a%40%26%3d%2b%24%2c%2f%3f%23%5b%5d"},
        {"%25", "%2525"},
        {"\x01\t\n\r\x7f", "%01%09%0a%0d%7f"},
        {"\xc3\xa9\x80\xff", "%c3%a9%80%ff"},
        {"p@ss w&rd=1%", "p%40ss+w%26rd%3d1%25"},  // a password as a form field carries it
        {"domain\\user", "domain%5cuser"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kov_url_encoded(c.text.c_str()), c.encoded);
        char* out = nullptr;
        ASSERT_EQ(kov_util_normalize_url(c.text.c_str(), &out), 0);
        EXPECT_STREQ(out, c.encoded);
        delete[] out;
    }
    EXPECT_EQ(kov_url_encoded(nullptr), "");
    // Every byte value once: 62 letters and digits, ".-_~" and the blank
    // take one byte, all the others three.
    std::string all(255, '\0');
    for (int i = 0; i < 255; ++i) all[i] = static_cast<char>(i + 1);
    std::string encoded = kov_url_encoded(all.c_str());
    // 765 bytes if all were escaped, less 2 for each of the 67 that stay single: 631.
    EXPECT_EQ(encoded.size(), 3u * 255 - 2 * 67);
    EXPECT_EQ(encoded.substr(encoded.size() - 6), "%fe%ff");
    // Only escapes: the room taken up front is filled exactly.
    EXPECT_EQ(kov_url_encoded(std::string(255, '&').c_str()).size(), 3u * 255);
}

TEST(Util, HexDecoding) {
    // Null bytes stand for a refused text: an odd number of digits, a character that is not hex,
    // or no digits at all. Blanks, tabs and line feeds around the digits are skipped. Decoded data
    // may hold a 0, so it is compared by its count.
    struct Case { const char* text; int count; const char* bytes; };
    const Case cases[] = {
        {"0a 1B", 2, "\x0a\x1b"}, {"abc", 0, nullptr}, {"0g", 0, nullptr},
        {"", 0, nullptr},         {"  ", 0, nullptr},  {"\tff\n00", 2, "\xff\x00"},
    };
    for (const Case& c : cases) {
        int count = -1;
        std::unique_ptr<unsigned char[]> out(kov_str2val(c.text, &count));
        if (!c.bytes) {
            EXPECT_EQ(out, nullptr) << c.text;
            continue;
        }
        ASSERT_NE(out, nullptr) << c.text;
        ASSERT_EQ(count, c.count);
        EXPECT_EQ(memcmp(out.get(), c.bytes, c.count), 0);
    }
}

TEST(Util, SearchAndCase) {
    const char* text = "Hello World";
    EXPECT_EQ(kov_util_stristr(text, "WORLD"), text + 6);
    EXPECT_EQ(kov_util_stristr(text, "worlds!"), nullptr);
    EXPECT_EQ(kov_util_stristr("ab", "abc"), nullptr);
    char lower[] = "MiXeD";
    EXPECT_STREQ(kov_util_str_tolower(lower), "mixed");
}

TEST(Util, SetStringHonoursItsLimit) {
    kov_mem_stats stats{};
    char* held = nullptr;
    ASSERT_EQ(kov_util_set_string(&stats, &held, "old", 128), 0);
    std::string long128(128, 'x');
    // The limit counts the NUL: 128 characters need 129 bytes and are refused with the old text
    // kept, while 127 fit.
    EXPECT_EQ(kov_util_set_string(&stats, &held, long128.c_str(), 128), -1);
    EXPECT_STREQ(held, "old");
    std::string long127(127, 'y');
    EXPECT_EQ(kov_util_set_string(&stats, &held, long127.c_str(), 128), 0);
    EXPECT_EQ(std::string(held), long127);
    EXPECT_EQ(kov_util_set_string(&stats, &held, nullptr, 128), 0);
    EXPECT_EQ(held, nullptr);
    // Setting null has freed the last string, so both counts must agree; a replaced string that
    // was not freed would show here.
    EXPECT_EQ(stats.allocated, stats.freed);
}

TEST(Util, XmlEscape) {
    EXPECT_EQ(kov_util_xml_escape("a<b>&\"c'"), "a&lt;b&gt;&amp;&quot;c'");
    // A quote becomes 6 characters, so four of them and the NUL take 25 bytes, which the caller
    // has to provide.
    char out[6 * 4 + 1];
    EXPECT_STREQ(kov_util_xml_escape("\"\"\"\"", out), "&quot;&quot;&quot;&quot;");
}

TEST(Util, WipeOverwritesEveryByteUpToTheNul) {
    char secret[] = "correct horse";
    char copy[sizeof secret];
    memcpy(copy, secret, sizeof secret);
    kov_wipe_string(secret);
    EXPECT_EQ(secret[sizeof secret - 1], '\0');
    int same = 0;
    for (size_t i = 0; i + 1 < sizeof secret; ++i) same += secret[i] == copy[i];
    // A byte of the overwrite may happen to equal the old one, so up to 2 of the 13 may match.
    EXPECT_LT(same, 3);
}

TEST(Util, FilesAreWrittenWholeAndCopied) {
    kovtest::TempDir dir;
    std::string data(20000, 'q');
    // A NUL within the data shows that the given size decides how much is written, not the first
    // NUL.
    data[100] = '\0';
    std::string a = dir.file("a.bin"), b = dir.file("b.bin");
    ASSERT_EQ(kov_util_buf_to_file(a.c_str(), data.data(), data.size(), "wb"), 0);
    EXPECT_EQ(kovtest::read_file(a), data);
    EXPECT_FALSE(kovtest::file_exists(a + ".tmp"));
    ASSERT_EQ(kov_util_buf_to_file(a.c_str(), "tail", 4, "ab"), 0);
    ASSERT_EQ(kov_util_copy_file(a.c_str(), b.c_str()), 0);
    EXPECT_EQ(kovtest::read_file(b), data + "tail");
    EXPECT_EQ(kov_util_copy_file(dir.file("missing").c_str(), b.c_str()), -1);
    EXPECT_EQ(kov_util_buf_to_file(dir.file("no/such/dir").c_str(), "x", 1, "wb"), -1);
    // A directory opens for reading but fails at the first read.
    EXPECT_EQ(kov_util_copy_file(dir.path().c_str(), b.c_str()), -1);
}

TEST(Util, OsTypeNames) {
    EXPECT_STREQ(kov_util_os_type_name(15), "Windows UWP");
    EXPECT_STREQ(kov_util_os_type_name(21), "Linux");
    for (int code : {0, 11, 13, 19, 22, -1})
        EXPECT_STREQ(kov_util_os_type_name(code), "Unknown OS") << code;
}

}  // namespace

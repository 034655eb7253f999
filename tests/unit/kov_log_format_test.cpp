#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <wchar.h>
#include <sys/types.h>

#include "kov_log_format.h"

namespace {

struct Result {
    std::string text;
    size_t length;
};

Result ours(size_t size, size_t used, const char* format, ...) {
    std::string buffer(size, '#');
    memset(buffer.data(), 'P', used);
    va_list args;
    va_start(args, format);
    size_t length = kov_log_format_append(buffer.data(), size, used, format, args);
    va_end(args);
    return {std::string(buffer.c_str()), length};
}

std::string library(size_t size, size_t used, const char* format, ...) {
    std::string buffer(size, '#');
    memset(buffer.data(), 'P', used);
    va_list args;
    va_start(args, format);
    vsnprintf(buffer.data() + used, size - used, format, args);
    va_end(args);
    return std::string(buffer.c_str());
}

// The text (up to its first NUL) and the returned length equal the C
// library's, in a roomy buffer, in one that cuts the text, behind a prefix,
// and in a buffer that holds only the NUL.
template <typename... Args>
void expect_like_library(const char* format, Args... args) {
    struct Size {
        size_t size;
        size_t used;
    };
    for (Size s : {Size{256, 0}, Size{2048, 60}, Size{9, 0}, Size{12, 5}, Size{1, 0}, Size{7, 6}}) {
        Result got = ours(s.size, s.used, format, args...);
        std::string expected = library(s.size, s.used, format, args...);
        EXPECT_EQ(got.text, expected) << "format \"" << format << "\" size " << s.size << " used " << s.used;
        EXPECT_EQ(got.length, expected.size()) << "format \"" << format << "\" size " << s.size;
    }
}

TEST(LogFormat, IntegersMatchTheLibraryForEveryFlagWidthAndPrecision) {
    const char* const formats[] = {
        "%d",     "%i",     "%5d",    "%-5d|",  "%05d",   "%+d",    "% d",    "%+ d",   "%.3d",    "%8.3d",
        "%-8.3d|", "%08.3d", "%.0d",  "%5.0d",  "%+.0d",  "%u",     "%x",     "%X",     "%#x",     "%#X",
        "%#o",    "%o",     "%#.0o",  "%#.0x",  "%#08x",  "%-#8x|", "%+u",    "% u",    "%0-6d|",  "%#5.3o",
        "%010d",  "%-010d|", "%1d",   "%+05d",  "% 05d",  "%#10.6x",
    };
    const int values[] = {0, 1, -1, 7, 42, -42, 255, 4096, INT_MAX, INT_MIN, 123456789};
    for (const char* format : formats)
        for (int value : values)
            expect_like_library(format, value);
}

TEST(LogFormat, LengthModifiersReadTheirOwnTypes) {
    expect_like_library("%hhd %hhu %hhx", 300, 300, -1);
    expect_like_library("%hd %hu %hx", 70000, 70000, -1);
    expect_like_library("%ld %lu %lx", LONG_MIN, ULONG_MAX, 0xdeadbeefcafeUL);
    expect_like_library("%lld %llu %llX %llo", LLONG_MIN, ULLONG_MAX, 0x1234abcdULL, ULLONG_MAX);
    expect_like_library("%qd %Lu", -5LL, 6ULL);
    expect_like_library("%jd %ju", INTMAX_MIN, UINTMAX_MAX);
    expect_like_library("%zu %zd %zx %Zu", SIZE_MAX, static_cast<ssize_t>(-3), size_t{48879}, size_t{9});
    expect_like_library("%td %tu", static_cast<ptrdiff_t>(-77), static_cast<ptrdiff_t>(77));
    expect_like_library("%d %ld %d", 1, 2L, 3);  // arguments stay aligned
}

TEST(LogFormat, TextsCharactersPointersAndPercent) {
    expect_like_library("%s|%10s|%-10s|%.3s|%10.2s|%-6.9s|", "hello", "hi", "left", "truncate", "ab", "x");
    expect_like_library("Received packet %u from %s, length %d, flags 0x%x\n", 17u, "192.0.2.10", 1400, 0x12u);
    expect_like_library("%c%c%3c%-3c|", 'a', 'Z', 'q', 'r');
    expect_like_library("100%% %s%%", "done");
    expect_like_library("%p %p", reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(~uintptr_t{0}));
    expect_like_library("%*d|%-*d|%.*d|%*.*s|", 6, 5, 6, 5, 4, 5, 8, 3, "abcdef");
    expect_like_library("%*d|%.*s|%.*d", -6, 5, -1, "all", -3, 9);
    expect_like_library("plain text without conversions\n");
    expect_like_library("");
}

TEST(LogFormat, FormsLeftToTheLibraryComeOutAsItsOwn) {
    expect_like_library("%s and %p", static_cast<const char*>(nullptr), static_cast<void*>(nullptr));
    expect_like_library("%.3s|%.10s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
    expect_like_library("%f %.2e %g %a", 3.25, 1e10, 0.0001, 1.5);
    expect_like_library("%d %5.1f %s", 1, 2.5, "three");
    expect_like_library("%2$s %1$s", "world", "hello");
    expect_like_library("%05s|%+s|%#p|%10p|%5%|%lc|%ls", "z", "y", reinterpret_cast<void*>(16),
                        reinterpret_cast<void*>(16), L'w', L"wide");
    expect_like_library("%'d", 1234567);
    expect_like_library("%y %k trailing %");
    expect_like_library("%", 1);
    errno = ENOENT;
    Result got = ours(128, 0, "open failed: %m");
    EXPECT_EQ(got.text, "open failed: " + std::string(strerror(ENOENT)));
}

// An argument's text can neither end its line nor start another one: its
// control characters are escaped as it goes into the line, whatever the
// conversion, while the format's own line breaks stay. A line feed that
// ends an argument which ends the format ends the message where it ends
// anyway, so it stays; anywhere else it is escaped.
TEST(LogFormat, ArgumentsCannotBreakTheLine) {
    const char* planted = "ZZ\n12/17/26 06:00:00:000 (T1) Error(  1): forged\r\x1b[2J\x7f\t";
    const std::string escaped = "ZZ\\n12/17/26 06:00:00:000 (T1) Error(  1): forged\\r\\x1B[2J\\x7F\\t";
    const char* ab = "a\nb";
    const std::pair<Result, std::string> cases[] = {
        {ours(256, 0, "region %s\n", planted), "region " + escaped + "\n"},
        {ours(256, 0, "%s", planted), escaped},
        {ours(256, 0, "%s|%s\n", ab, "ok"), "a\\nb|ok\n"},
        {ours(256, 0, "%8s|\n", ab), "    a\\nb|\n"},
        {ours(256, 0, "%-8s|\n", ab), "a\\nb    |\n"},
        {ours(256, 0, "%.3s|\n", "a\nbcd"), "a\\nb|\n"},
        {ours(256, 0, "%c%c|\n", '\n', 0), "\\n\\x00|\n"},
        {ours(256, 0, "%ls|%lc|\n", L"w\nx", static_cast<wint_t>(L'\t')), "w\\nx|\\t|\n"},
        {ours(256, 0, "%2$s %1$s\n", "ok", ab), "a\\nb ok\n"},  // positional: the library's text, escaped
        {ours(256, 0, "%s %5.1f\n", ab, 2.5), "a\\nb   2.5\n"},
        {ours(256, 0, "line one\nline two %s\n", ab), "line one\nline two a\\nb\n"},
        // A whole line handed over as "%s" keeps its end; only there.
        {ours(256, 0, "%s", "ends its line\n"), "ends its line\n"},
        {ours(256, 0, "%s%s", "mid\n", "end\n"), "mid\\nend\n"},
        {ours(256, 0, "%s.\n", "end\n"), "end\\n.\n"},
        {ours(256, 0, "%-8s", "left\n"), "left\\n  "},
        // The C1 controls and the line and paragraph separators of UTF-8,
        // counted as their escapes for the width; neither argument can end
        // in the first bytes of one that the next would complete.
        {ours(256, 0, "%s\n", "x\xC2\x85y\xE2\x80\xA8z\xE2\x80\xA9"), "x\\u0085y\\u2028z\\u2029\n"},
        {ours(256, 0, "%8s|\n", "\xC2\x9B"), "  \\u009B|\n"},
        {ours(256, 0, "%s%s\n", "a\xE2\x80", "\xA8" "b"), "a\\xE2\\x80\xA8" "b\n"},
        {ours(256, 0, "%s\n", "dash\xE2\x80\x93"), "dash\xE2\x80\x93\n"},
        // The bidirectional embeddings, overrides and isolates alike.
        {ours(256, 0, "%s\n", "\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAE"),
         "\\u202A\\u202B\\u202C\\u202D\\u202E\n"},
        {ours(256, 0, "%s\n", "\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9"), "\\u2066\\u2067\\u2068\\u2069\n"},
        {ours(256, 0, "%s%s\n", "a\xE2\x81", "\xA6" "b"), "a\\xE2\\x81\xA6" "b\n"},
        // A byte of 0x80 to 0x9F that begins no UTF-8 character is a C1
        // control to an 8-bit terminal; in a UTF-8 character it stays.
        {ours(256, 0, "%s\n", "csi\x9B" "2J nel\x85 \x80"), "csi\\x9B2J nel\\x85 \\x80\n"},
        {ours(256, 0, "%6s|\n", "\x9B"), "  \\x9B|\n"},
        {ours(256, 0, "%s\n", "euro\xE2\x82\xAC \xC4\x80 \xF0\x9F\x98\x80 caf\xE9"),
         "euro\xE2\x82\xAC \xC4\x80 \xF0\x9F\x98\x80 caf\xE9\n"},
        {ours(256, 0, "%s\n", "overlong\xC0\x80 surrogate\xED\xA0\x80"),
         "overlong\xC0\\x80 surrogate\xED\xA0\\x80\n"},
        // Text escaped before (kov_log_text) goes through as it is.
        {ours(256, 0, "%s\n", "a\\\\nb \\\\x1B"), "a\\\\nb \\\\x1B\n"},
        // Cut where the buffer ends, escapes included.
        {ours(8, 0, "%s", ab), "a\\nb"},
        {ours(5, 0, "%s", ab), "a\\nb"},
        {ours(4, 0, "%s", ab), "a\\n"},
    };
    for (const auto& [got, shown] : cases) {
        EXPECT_EQ(got.text, shown);
        EXPECT_EQ(got.length, shown.size()) << shown;
    }
}

}  // namespace

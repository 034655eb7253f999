/*
 * Checks that a version number given as decimal text is split into four 16-bit fields behind a
 * family name, that the result is cut to its buffer, and that the layer's own version text is
 * fixed.
 */
#include <gtest/gtest.h>

#include <string>

#include "kov_os_version.h"
#include "kov_process_texts.h"

namespace {

TEST(OsVersion, FourSixteenBitFieldsMostSignificantFirst) {
    struct Case {
        const char* number;
        const char* text;
    };
    // The largest 64-bit number is clamped to the signed maximum, so its top field is 32767, not
    // 65535. Text that is no number counts as 0.
    const Case cases[] = {
        {"2814749847977989", "Windows.Desktop-10.0.1234.5"},  // 10, 0, 1234, 5
        {"0", "Windows.Desktop-0.0.0.0"},
        {"18446744073709551615", "Windows.Desktop-32767.65535.65535.65535"},  // clamped signed
        {"junk", "Windows.Desktop-0.0.0.0"},
    };
    for (const Case& c : cases) {
        char out[260];
        kov_format_os_version("Windows.Desktop", c.number, out, sizeof out);
        EXPECT_STREQ(out, c.text) << c.number;
    }
}

TEST(OsVersion, TheLayerSaysLinuxWithEveryChannelCall) {
    kov_init_os_version();
    EXPECT_STREQ(kov_os_version, "Linux-1.0.15063.0");
    // The text is global, so it is emptied again for the tests that follow.
    kov_os_version[0] = '\0';
}

TEST(OsVersion, ALongFamilyIsCutTo259Characters) {
    std::string family(400, 'f');
    char out[260];
    kov_format_os_version(family.c_str(), "0", out, sizeof out);
    // The family fills the 259 characters before the NUL, so nothing of the version is left.
    EXPECT_EQ(std::string(out), family.substr(0, 259));
}

}  // namespace

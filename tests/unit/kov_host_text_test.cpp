/*
 * Checks how host texts are sorted into IPv4, IPv6 and names, how brackets are stripped, and how a
 * host is brought to one standard spelling without its port.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kov_host_text.h"

namespace {

TEST(HostText, Classification) {
    struct Case {
        const char* text;
        bool ipv4, ipv6, fqdn;
    };
    const Case cases[] = {
        {"10.1.2.3", true, false, false},
        {"fe80::1", false, true, false},
        {"[2001:db8::1]:443", false, true, false},
        {"[gw]", false, true, false},
        {"gw.example.com", false, false, true},
        {"gw.example.com:443", false, false, true},
        {"10.1.2.3:443", false, false, true},
        {"1.2.3.4 [inet_ntoa error]", false, false, true},
        {"", false, false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kov_is_ipv4(c.text), c.ipv4) << c.text;
        EXPECT_EQ(kov_is_ipv6_address(c.text), c.ipv6) << c.text;
        EXPECT_EQ(kov_is_fqdn(c.text), c.fqdn) << c.text;
    }
    // Null belongs to no class, so a name is not simply whatever the other two checks reject.
    EXPECT_FALSE(kov_is_ipv4(nullptr));
    EXPECT_FALSE(kov_is_ipv6_address(nullptr));
    EXPECT_FALSE(kov_is_fqdn(nullptr));
    EXPECT_FALSE(kov_is_ipv6_fqdn(nullptr));
    EXPECT_FALSE(kov_is_ipv6_fqdn("127.0.0.1"));
}

TEST(HostText, StripBrackets) {
    // Only the brackets go and the port stays. The caller owns the result and releases it with
    // free.
    char* bare = kov_strip_ipv6_brackets("[fd00::1]:443");
    EXPECT_STREQ(bare, "fd00::1:443");
    free(bare);
    EXPECT_EQ(kov_strip_ipv6_brackets(nullptr), nullptr);
}

TEST(HostText, StandardizeIpv6Format) {
    struct Case {
        const char* host;
        const char* out;
        int result;
    };
    const Case cases[] = {
        {"[2001:db8::1]", "2001:DB8:0:0:0:0:0:1", 1},
        {"2001:0DB8:0:0:0:0:0:1", "2001:DB8:0:0:0:0:0:1", 1},
        {"[2001:db8::1]:443", "2001:DB8:0:0:0:0:0:1", 1},
        {"::ffff:10.0.0.1", "0:0:0:0:0:FFFF:A00:1", 1},
        {"gw.example.com:443", "gw.example.com", 0},
        {"10.1.2.3:443", "10.1.2.3", 0},
        {"gw.example.com", "gw.example.com", 0},
        {"fe80::zz", "fe80::zz", 0},
    };
    for (const Case& c : cases) {
        char out[KOV_STANDARD_HOST_SIZE];
        // The filler makes a missing terminator show up in the string comparison.
        memset(out, 'x', sizeof out);
        EXPECT_EQ(StandardizeIpv6Format(c.host, out), c.result) << c.host;
        EXPECT_STREQ(out, c.out) << c.host;
    }
    char out[KOV_STANDARD_HOST_SIZE];
    std::string long_name(400, 'n');
    EXPECT_EQ(StandardizeIpv6Format(long_name.c_str(), out), 0);
    EXPECT_EQ(strlen(out), 255u);
    // The buffer still holds 255 letters from the call before, so the empty string proves that
    // null input writes it.
    EXPECT_EQ(StandardizeIpv6Format(nullptr, out), 0);
    EXPECT_STREQ(out, "");
}

}  // namespace

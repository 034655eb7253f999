// Diagnostic server texts: URL, host and port, and the texts refused.
#include <gtest/gtest.h>

#include "periphery/kov_server_target.h"

namespace {

TEST(ServerTarget, Table) {
    struct Case {
        const char* text;
        bool ok;
        const char* url;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"speed.test", true, "https://speed.test", "speed.test", 443},
        {"speed.test/file", true, "https://speed.test/file", "speed.test", 443},
        {"http://speed.test:8080/f", true, "http://speed.test:8080/f", "speed.test", 8080},
        {"[2001:db8::1]:444/x", true, "https://[2001:db8::1]:444/x", "2001:db8::1", 444},
        {"[2001:db8::1]", true, "https://[2001:db8::1]", "2001:db8::1", 443},
        {"https://", false, "", "", 443},
        {"/only/path", false, "", "", 443},
        {"host:0", false, "", "", 443},
        {"host:65536", false, "", "", 443},
        {"host:", false, "", "", 443},
        {"[::1", false, "", "", 443},
        {"[::1]:x", false, "", "", 443},
    };
    for (const Case& c : cases) {
        KovServerTarget target;
        ASSERT_EQ(kov_parse_server_target(c.text, target), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(target.url, c.url) << c.text;
        EXPECT_EQ(target.host, c.host) << c.text;
        EXPECT_EQ(target.port, c.port) << c.text;
    }
}

}  // namespace

// PAC scripts evaluated by pacparser in a child process: the answer for a
// URL, the first usable entry of an answer, and scripts that fail, loop or
// are too large.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kovplatform/pac_script.h"

using kovplatform::pac_find_proxy;
using kovplatform::pac_first_choice;

namespace {

TEST(PacScript, EvaluatesFindProxyForUrl) {
    const std::string script =
        "function FindProxyForURL(url, host) {\n"
        "  if (dnsDomainIs(host, \".direct.test\") || shExpMatch(url, \"*/open/*\")) return \"DIRECT\";\n"
        "  return \"PROXY 127.0.0.1:3128; DIRECT\";\n"
        "}\n";
    EXPECT_EQ(pac_find_proxy(script, "https://portal.test/tavro/prelogin.esp", "portal.test"),
              "PROXY 127.0.0.1:3128; DIRECT");
    EXPECT_EQ(pac_find_proxy(script, "https://a.direct.test/x", "a.direct.test"), "DIRECT");
    EXPECT_EQ(pac_find_proxy(script, "https://p.test/open/x", "p.test"), "DIRECT");
}

TEST(PacScript, ScriptsThatGiveNoAnswer) {
    const std::string cases[] = {
        "",                                                            // empty
        "function FindProxyForURL(url, host) { return ",                // does not parse
        "function Other() { return \"DIRECT\"; }",                     // no FindProxyForURL
        "function FindProxyForURL(url, host) { throw 1; }",             // throws
        std::string("function FindProxyForURL(u, h) { return \"DIRECT\"; }") + std::string(1, '\0'),  // a NUL
        std::string(kovplatform::kMaxPacScriptBytes + 1, ' '),          // too large
    };
    for (const std::string& script : cases)
        EXPECT_FALSE(pac_find_proxy(script, "https://p.test/", "p.test")) << script.substr(0, 60);
    // A script that never ends is ended by the time-out.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(pac_find_proxy("function FindProxyForURL(u, h) { for (;;) {} }", "https://p.test/", "p.test",
                                std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(PacScript, FirstUsableChoice) {
    struct Case {
        const char* answer;
        bool usable;
        bool direct;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"DIRECT", true, true, "", 0},
        {"PROXY p.test:8080; DIRECT", true, false, "p.test", 8080},
        {"  proxy 10.0.0.1:3128 ", true, false, "10.0.0.1", 3128},
        {"SOCKS s.test:1080; HTTP h.test:80", true, false, "h.test", 80},
        {"PROXY [fd00::1]:8080", true, false, "fd00::1", 8080},
        {"PROXY p.test; DIRECT", true, true, "", 0},  // no port: passed over
        {"PROXY p.test:0; PROXY p.test:70000", false, false, "", 0},
        {"PROXY a b:1", false, false, "", 0},
        {"HTTPS h.test:443", false, false, "", 0},
        {"", false, false, "", 0},
    };
    for (const Case& c : cases) {
        auto choice = pac_first_choice(c.answer);
        ASSERT_EQ(choice.has_value(), c.usable) << c.answer;
        if (!choice)
            continue;
        EXPECT_EQ(choice->direct, c.direct) << c.answer;
        EXPECT_EQ(choice->host, c.host) << c.answer;
        EXPECT_EQ(choice->port, c.port) << c.answer;
    }
}

}  // namespace

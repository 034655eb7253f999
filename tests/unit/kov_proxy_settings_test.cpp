// The bypass list in libcurl's no-proxy form.
#include <gtest/gtest.h>

#include <string>

#include "portal/kov_proxy_settings.h"

namespace {

TEST(KovProxySettings, BypassListBecomesTheNoProxyList) {
    struct Case {
        const char* bypass;
        const char* no_proxy;
        const char* skipped;
    } cases[] = {
        {"", "", ""},
        {"a.test;b.test", "a.test,b.test", ""},
        {"a.test, b.test  c.test", "a.test,b.test,c.test", ""},
        {"*.corp.test;<local>", ".corp.test", "<local>"},
        {"http://p.test:8080;https://[fd00::1]:443;10.0.0.0/8", "p.test,fd00::1,10.0.0.0/8", ""},
        {"10.*;*", "*", "10.*"},
        {"a.test;\x01x", "a.test", "(unprintable)"},
    };
    for (const Case& c : cases) {
        std::string skipped;
        EXPECT_EQ(kov_proxy_bypass_to_no_proxy(c.bypass, &skipped), c.no_proxy) << c.bypass;
        EXPECT_EQ(skipped, c.skipped) << c.bypass;
    }
}

TEST(KovProxySettings, BypassedHostsMatchAsTheNoProxyListDoes) {
    const std::string bypass = "*.corp.test;Portal.Test;10.1.2.3;[fd00::1]:443";
    struct Case {
        const char* host;
        bool bypassed;
    } cases[] = {
        {"a.corp.test", true},  {"corp.test", true},     {"xcorp.test", false}, {"portal.test", true},
        {"PORTAL.TEST", true},  {"gw.portal.test", true}, {"10.1.2.3", true},   {"10.1.2.30", false},
        {"fd00::1", true},      {"[fd00::1]", true},      {"", false},          {"other.test", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(kov_proxy_bypassed(bypass, c.host), c.bypassed) << c.host;
    EXPECT_TRUE(kov_proxy_bypassed("*", "any.test"));
    EXPECT_FALSE(kov_proxy_bypassed("", "any.test"));
}

}  // namespace

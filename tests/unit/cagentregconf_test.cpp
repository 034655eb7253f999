// The agent settings table: defaults, stored values and name look-up.
#include <gtest/gtest.h>

#include <string>

#include "CAgentRegConf.h"
#include "service_test_support.h"

namespace {

TEST(CAgentRegConf, DefaultsWithAnEmptyContainer) {
    kovtest::ServiceStateDir dir;
    CAgentRegConf conf(nullptr, false);
    EXPECT_EQ(conf.GetCount(), 93);
    EXPECT_EQ(conf.LoadFromRegistry(), 0);
    char buffer[AGENT_REG_CONF_VALUE_SIZE];
    EXPECT_STREQ(conf.GetValue("save-user-credentials", buffer), "-1");
    EXPECT_STREQ(buffer, "-1");
    EXPECT_STREQ(conf.GetValue("mfa-listening-port", buffer), "4501");
    EXPECT_STREQ(conf.GetValue("connect-method", buffer), "user-logon");
    EXPECT_STREQ(conf.GetDefaultValue("connect-method"), "user-logon");
    EXPECT_EQ(conf.GetIndex("connect-method"), 0);
    EXPECT_EQ(conf.GetIndex("zoom-exclude-route-allow"), 92);
    EXPECT_EQ(conf.GetIndex("pre-vpn-connect\\command"), 24);
}

TEST(CAgentRegConf, StoredValuesAndUnknownNames) {
    kovtest::ServiceStateDir dir;
    kovtest::put_setting("Settings", "portal-timeout", "45");
    kovtest::put_setting("Settings", "use-sso", "");  // empty counts as absent
    kovtest::put_setting("Settings", "not-a-setting", "x");
    kovtest::put_setting("Settings", "client-upgrade", std::string(1500, 'c'));
    CAgentRegConf conf(nullptr, false);
    EXPECT_EQ(conf.LoadFromRegistry(), 2);
    char buffer[AGENT_REG_CONF_VALUE_SIZE];
    EXPECT_STREQ(conf.GetValue("portal-timeout", buffer), "45");
    EXPECT_STREQ(conf.GetValue("use-sso", buffer), "yes");
    EXPECT_EQ(conf.GetValue("not-a-setting", buffer), nullptr);
    EXPECT_EQ(conf.GetValue("portal-timeout", nullptr), nullptr);
    EXPECT_EQ(conf.GetIndex(nullptr), -1);
    EXPECT_EQ(conf.GetDefaultValue("nope"), nullptr);
    EXPECT_EQ(std::string(conf.GetValue("client-upgrade", buffer)).size(), 1023u);
    // Names are compared on their first 63 characters.
    std::string longName = "allow-traffic-blocking-notification-dismissal" + std::string(40, 'z');
    EXPECT_EQ(conf.GetIndex(longName.c_str()), -1);
}

}  // namespace

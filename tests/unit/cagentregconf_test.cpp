// The agent settings table: defaults, stored values and name look-up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov_util.h"

#include "CAgentRegConf.h"
#include "service_test_support.h"

namespace {

// With nothing stored, loading reports 0 values taken, yet each look-up below still answers,
// because a row without a stored value keeps its built-in default.
TEST(CAgentRegConf, DefaultsWithAnEmptyContainer) {
    // Declared first, so it is destroyed last and the state directory outlives the configuration
    // object that reads from it.
    kovtest::ServiceStateDir dir;
    CAgentRegConf conf(nullptr, false);
    EXPECT_EQ(conf.GetCount(), 93);
    EXPECT_EQ(conf.LoadFromRegistry(), 0);
    char buffer[AGENT_REG_CONF_VALUE_SIZE];
    // The value reaches the caller twice, as the return value and in the supplied buffer, so both
    // are compared.
    EXPECT_STREQ(conf.GetValue("save-user-credentials", buffer), "-1");
    EXPECT_STREQ(buffer, "-1");
    EXPECT_STREQ(conf.GetValue("mfa-listening-port", buffer), "4501");
    EXPECT_STREQ(conf.GetValue("connect-method", buffer), "user-logon");
    EXPECT_STREQ(conf.GetDefaultValue("connect-method"), "user-logon");
    // The index is the zero-based row in the table: 0 is the first setting and 92 the last of the
    // 93.
    EXPECT_EQ(conf.GetIndex("connect-method"), 0);
    EXPECT_EQ(conf.GetIndex("zoom-exclude-route-allow"), 92);
    // The backslash is part of the row's name. An event's command, context and time-out are
    // separate rows that share the text before it.
    EXPECT_EQ(conf.GetIndex("pre-vpn-connect\\command"), 24);
}

TEST(CAgentRegConf, StoredValuesAndUnknownNames) {
    kovtest::ServiceStateDir dir;
    kovtest::put_setting("Settings", "portal-timeout", "45");
    kovtest::put_setting("Settings", "use-sso", "");  // empty counts as absent
    kovtest::put_setting("Settings", "not-a-setting", "x");
    // Longer than a value may be, to show that loading still accepts and counts it and cuts the
    // text instead of dropping the row.
    kovtest::put_setting("Settings", "client-upgrade", std::string(1500, 'c'));
    CAgentRegConf conf(nullptr, false);
    // Of the four stored values two count, portal-timeout and client-upgrade. The empty use-sso
    // and the name that is not in the table are passed over without making the load fail.
    EXPECT_EQ(conf.LoadFromRegistry(), 2);
    char buffer[AGENT_REG_CONF_VALUE_SIZE];
    EXPECT_STREQ(conf.GetValue("portal-timeout", buffer), "45");
    // The empty stored text does not override the default, so a setting cannot be blanked by
    // storing an empty string.
    EXPECT_STREQ(conf.GetValue("use-sso", buffer), "yes");
    EXPECT_EQ(conf.GetValue("not-a-setting", buffer), nullptr);
    // A missing buffer gives null even though the name is known, so a null result does not by
    // itself mean an unknown setting.
    EXPECT_EQ(conf.GetValue("portal-timeout", nullptr), nullptr);
    EXPECT_EQ(conf.GetIndex(nullptr), -1);
    EXPECT_EQ(conf.GetDefaultValue("nope"), nullptr);
    // The 1500 stored characters come back as the first 1023.
    EXPECT_EQ(std::string(conf.GetValue("client-upgrade", buffer)).size(), 1023u);
    // Names are compared on their first 63 characters.
    std::string longName = "allow-traffic-blocking-notification-dismissal" + std::string(40, 'z');
    // The real name has 45 characters, so the first 63 of this one are that name plus 18 letters
    // z. The difference falls inside the compared part and the look-up fails.
    EXPECT_EQ(conf.GetIndex(longName.c_str()), -1);
}

TEST(CAgentRegConf, EveryRowRoundTripsThroughSaving) {
    kovtest::ServiceStateDir dir;
    CAgentRegConf conf(nullptr, false);
    conf.LoadFromRegistry();
    std::vector<AgentRegConfEntry> rows(AGENT_REG_CONF_ROWS);
    // Counts the filled rows at the front of the larger array. It is passed to SaveToRegistry, so
    // the unnamed rows behind them stay out of the save.
    int named = 0;
    char buffer[AGENT_REG_CONF_VALUE_SIZE];
    for (const char* name : {"connect-method", "pre-vpn-connect\\timeout", "post-vpn-connect\\error-msg",
                             "zoom-exclude-route-allow", "portal-timeout"}) {
        ASSERT_GE(conf.GetIndex(name), 0) << name;
        ASSERT_NE(conf.GetValue(name, buffer), nullptr);
    }
    // A null array and a count of zero are both refused with -1; saving nothing is an error here,
    // not a success.
    EXPECT_EQ(conf.SaveToRegistry(nullptr, 1), -1);
    EXPECT_EQ(conf.SaveToRegistry(rows.data(), 0), -1);
    kov_strlcpy(rows[0].name, "portal-timeout", sizeof rows[0].name);
    kov_strlcpy(rows[0].valueToWrite, "77", sizeof rows[0].valueToWrite);
    // Three of the pre-vpn-connect rows are filled, but just the command for post-vpn-connect, so
    // the event checks below can tell a full event from a minimal one.
    kov_strlcpy(rows[1].name, "pre-vpn-connect\\command", sizeof rows[1].name);
    kov_strlcpy(rows[1].valueToWrite, "run-me", sizeof rows[1].valueToWrite);
    kov_strlcpy(rows[2].name, "pre-vpn-connect\\context", sizeof rows[2].name);
    kov_strlcpy(rows[2].valueToWrite, "admin", sizeof rows[2].valueToWrite);
    kov_strlcpy(rows[3].name, "pre-vpn-connect\\timeout", sizeof rows[3].name);
    kov_strlcpy(rows[3].valueToWrite, "42", sizeof rows[3].valueToWrite);
    kov_strlcpy(rows[4].name, "post-vpn-connect\\command", sizeof rows[4].name);
    kov_strlcpy(rows[4].valueToWrite, "after", sizeof rows[4].valueToWrite);
    named = 5;
    ASSERT_EQ(conf.SaveToRegistry(rows.data(), named), 0);
    // Saving writes to the store and leaves the loaded table alone. The object still answers 30,
    // the default, until LoadFromRegistry runs again.
    EXPECT_STREQ(conf.GetValue("portal-timeout", buffer), "30") << "visible only after a reload";
    EXPECT_EQ(conf.LoadFromRegistry(), 5);
    EXPECT_STREQ(conf.GetValue("portal-timeout", buffer), "77");
    // The stored key is the full row name, backslash included, under the one section Settings; the
    // prefix does not become a section of its own.
    EXPECT_EQ(kovtest::get_setting("Settings", "pre-vpn-connect\\command"), "run-me");

    // The event is put together from the loaded rows that begin with its name, so the reload above
    // has to come first. The context "admin" turns into 1 and the text "42" into the number 42.
    CKovPortalCfgVpnEvent pre = conf.getVpnEventParamFromList("pre-vpn-connect");
    EXPECT_TRUE(pre.m_bDefined);
    EXPECT_EQ(pre.m_nAdminContext, 1);
    EXPECT_EQ(pre.m_nTimeout, 42);
    CKovPortalCfgVpnEvent post = conf.getVpnEventParamFromList("post-vpn-connect");
    // A command alone is enough to make an event defined, as no other post-vpn-connect row was
    // saved.
    EXPECT_TRUE(post.m_bDefined);
    EXPECT_EQ(post.m_nTimeout, 0) << "post-vpn-connect has no time-out row";
    EXPECT_FALSE(conf.getVpnEventParamFromList("pre-vpn-disconnect").m_bDefined);
    // A null event name gives a result with a fixed placeholder name, so the caller still receives
    // an object it can inspect.
    EXPECT_STREQ(conf.getVpnEventParamFromList(nullptr).m_strName.c_str(), "invalid-vpn-event-name");
    // An event without rows in the table keeps the name it was asked for and stays undefined.
    CKovPortalCfgVpnEvent other = conf.getVpnEventParamFromList("on-connect");
    EXPECT_STREQ(other.m_strName.c_str(), "on-connect");
    EXPECT_FALSE(other.m_bDefined);
}

TEST(CAgentRegConf, TheNinetyThreeDefaultsFromAnEmptyStore) {
    kovtest::ServiceStateDir dir;
    CAgentRegConf conf(nullptr, false);
    EXPECT_EQ(conf.LoadFromRegistry(), 0);
    // Every row: saved with its default, reloaded, read back unchanged.
    const char* names[] = {
        "connect-method", "refresh-config", "refresh-config-interval", "use-sso", "use-sso-macos", "use-sso-pin",
        "client-upgrade", "rediscover-network", "resubmit-host-info", "agent-user-override",
        "agent-user-override-timeout", "can-save-password", "enable-advanced-view", "max-agent-user-overrides",
        "show-agent-icon", "can-change-portal", "can-prompt-user-credential", "can-continue-if-portal-cert-invalid",
        "authentication-message", "enable-hide-welcome-page", "collect-hip-data", "certificate-store-lookup",
        "retain-connection-smartcard-removal", "disable-allowed", "pre-vpn-connect\\command",
        "pre-vpn-connect\\context", "pre-vpn-connect\\timeout", "pre-vpn-connect\\file",
        "pre-vpn-connect\\checksum", "pre-vpn-connect\\error-msg", "post-vpn-connect\\command",
        "post-vpn-connect\\context", "post-vpn-connect\\file", "post-vpn-connect\\checksum",
        "post-vpn-connect\\error-msg", "pre-vpn-disconnect\\command", "pre-vpn-disconnect\\context",
        "pre-vpn-disconnect\\timeout", "pre-vpn-disconnect\\file", "pre-vpn-disconnect\\checksum",
        "pre-vpn-disconnect\\error-msg", "save-gateway-password", "logout-remove-sso", "restart-qva",
        "fallback-ip-static-settings", "enforce-dns", "wsc-autodetect", "portal-timeout",
        "ext-key-usage-oid-for-client-cert", "krb-auth-fail-fallback", "connect-timeout", "receive-timeout",
        "retry-timeout", "proxy-multiple-autodetect", "save-user-credentials", "portal-2fa", "internal-gateway-2fa",
        "auto-discovery-external-gateway-2fa", "manual-only-gateway-2fa", "max-internal-gateway-connection-attempts",
        "Prelogon", "enforce-tavro", "enforcer-exception-list", "enforcer-exception-list-domain",
        "enforcer-exception-application", "traffic-blocking-notification-delay", "captive-portal-exception-timeout",
        "captive-portal-notification-delay", "traffic-blocking-notification-msg", "captive-portal-detection-msg",
        "allow-traffic-blocking-notification-dismissal", "display-traffic-blocking-notification-msg",
        "display-captive-portal-detection-msg", "mfa-enabled", "mfa-trusted-host-list", "mfa-listening-port",
        "mfa-notification-msg", "ipv6-preferred", "show-system-tray-notifications", "change-password-message",
        "reserved-ipv4", "reserved-ipv6", "fips-cc-mode-enabled", "enable-fips-cc-mode", "init-panel", "use-proxy",
        "override-cc-username", "default-browser", "split-tunnel-option", "qva-background",
        "delayed-message-to-qva", "translate-enter-key", "zoom-exclude-route-allow",
    };
    // The list follows the table's row order, since the loop below compares each position with
    // GetIndex. A new setting has to be inserted at its row here, and the counts of 93 changed
    // with it.
    ASSERT_EQ(std::size(names), 93u);
    std::vector<AgentRegConfEntry> rows(93);
    char buffer[AGENT_REG_CONF_VALUE_SIZE];
    for (size_t i = 0; i < 93; ++i) {
        EXPECT_EQ(conf.GetIndex(names[i]), static_cast<int>(i)) << names[i];
        ASSERT_NE(conf.GetValue(names[i], buffer), nullptr);
        // Nothing was stored, so the loaded value and the default must agree.
        EXPECT_STREQ(buffer, conf.GetDefaultValue(names[i]));
        kov_strlcpy(rows[i].name, names[i], sizeof rows[i].name);
        // A marked copy of the default, so the reload proves every row read.
        std::string value = std::string(conf.GetDefaultValue(names[i])) + "~" + std::to_string(i);
        // The first row becomes "user-logon~0". The suffix makes each value differ from its
        // default and from the other rows, and keeps it non-empty even for an empty default, which
        // would otherwise count as absent.
        kov_strlcpy(rows[i].valueToWrite, value.c_str(), sizeof rows[i].valueToWrite);
    }
    ASSERT_EQ(conf.SaveToRegistry(rows.data(), 93), 0);
    // A second object has seen none of the saved rows, so what it returns must have come through
    // the store.
    CAgentRegConf again(nullptr, false);
    EXPECT_EQ(again.LoadFromRegistry(), 93);
    for (size_t i = 0; i < 93; ++i)
        EXPECT_STREQ(again.GetValue(names[i], buffer), rows[i].valueToWrite) << names[i];
}

}  // namespace

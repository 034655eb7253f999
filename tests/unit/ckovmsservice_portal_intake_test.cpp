// The intake of a portal configuration by the service: what it installs,
// the values it takes over, the attribute fall-back and the refusals.
#include <gtest/gtest.h>

#include <string>

#include "CAgentRegConf.h"
#include "config/CKovPortalCfg.h"
#include "kov_util.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

std::string fixture(const std::string& name) {
    return kovtest::read_file(kovtest::source_dir() + "/data/portal_config/" + name);
}

class IntakeTest : public ::testing::Test {
protected:
    // The portal and user must be set before the cached file names are worked out, and those names
    // before any configuration is processed or restored.
    void SetUp() override {
        ASSERT_EQ(service_.Init(), 0);
        service_.SetPortal("portal.example.test");
        service_.SetUserNames("bob", "");
        service_.GetCachedPortalCfgOldNewFileName("portal.example.test", "bob");
    }
    void TearDown() override { service_.StopServer(); }

    kovtest::ServiceStateDir dir_;
    kovtest::TestService service_;
};

// The pre-logon tunnel's rename time-out of the configuration is the one
// the grace period check uses; without it the time-out is unlimited.
TEST_F(IntakeTest, PrelogonRenameTimeoutReachesTheGracePeriodCheck) {
    std::string text = fixture("full.xml");
    // The new element goes in just before the closing tag, so it is the last child of agent-config
    // and the rest of the fixture stays as it is.
    const size_t end = text.find("</agent-config>");
    ASSERT_NE(end, std::string::npos);
    const std::string config = text.substr(0, end) +
                               "<pre-logon-tunnel-rename-timeout>45</pre-logon-tunnel-rename-timeout>" +
                               text.substr(end);
    // Starts from 0, which is neither of the expected values, so both 45 and -1 must have been
    // written by the service.
    service_.m_userSwitch.SetPrelogonRenameTimeout(0);
    ASSERT_TRUE(service_.ProcessPortalConfig(config.c_str()));
    service_.GetPolicyForClient();
    EXPECT_EQ(service_.m_userSwitch.PrelogonRenameTimeout(), 45);
    // The same configuration without the element must bring back -1; the 45 of the earlier one
    // must not linger.
    ASSERT_TRUE(service_.ProcessPortalConfig(fixture("full.xml").c_str()));
    service_.GetPolicyForClient();
    EXPECT_EQ(service_.m_userSwitch.PrelogonRenameTimeout(), -1);
}

TEST_F(IntakeTest, FullConfigurationIsTakenOver) {
    // Opened before the configuration is processed, so the search for secrets at the end covers
    // both the intake and GetPolicyForClient.
    kovtest::LogCapture log(7);
    ASSERT_TRUE(service_.ProcessPortalConfig(fixture("full.xml").c_str()));
    EXPECT_EQ(service_.m_portalNotices.ConfigVersion(), 4100);
    EXPECT_TRUE(service_.m_portalSettings.m_bRefreshConfig);
    EXPECT_EQ(service_.m_portalSettings.m_nRefreshConfigInterval, 24);
    EXPECT_EQ(service_.m_portalSettings.m_nPortalTimeout, 45);
    EXPECT_EQ(service_.m_portalSettings.m_nConnectTimeout, 20);
    EXPECT_EQ(service_.m_portalSettings.m_nTrafficEnforcement, 2);
    EXPECT_EQ(service_.m_portalSettings.m_bManualOnlyDpgc, 1);
    EXPECT_TRUE(service_.m_portalSettings.m_bTroubleshootingReport);
    EXPECT_TRUE(service_.IsTroubleshootingActive()) << "errors from now on go to the report";
    EXPECT_EQ(service_.m_portalSettings.m_diagnosticServers.size(), 2u);
    EXPECT_TRUE(service_.m_portalSettings.m_bOtpOptions);
    EXPECT_EQ(service_.m_portalSettings.m_nSaveUserCredentials, 2) << "-1 with saving not allowed";
    // The value is also written to the stored settings, not only to the member checked above.
    EXPECT_EQ(kovtest::get_setting("Settings", "portal-timeout"), "45");
    // The portal name and the HIP policy are checked after this call, and its return value of 1
    // means success.
    EXPECT_EQ(service_.GetPolicyForClient(), 1);
    EXPECT_STREQ(service_.m_portalValues.m_strPortalName.c_str(), "Fixture Portal");
    EXPECT_TRUE(service_.m_hipState.PolicyReady());
    EXPECT_TRUE(kovtest::file_exists(dir_.file("HipPolicy.dat")));
    // These values are all of the secret kind, such as passwords, cookies and keys, and none may
    // reach the log in plain text.
    for (const char* secret : {"fixture-pass", "gw-cookie-secret", "PORTALCOOKIE0123456789", "ui-passcode-secret",
                               "override-secret-key"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

// The lookup goes from the configuration to the stored setting, then to the table's default, and
// last to the value the caller passes. A caller's default therefore has no effect for a name the
// table knows.
TEST_F(IntakeTest, AttributeFallsBackToAgentSettingsThenDefault) {
    // Stored before LoadFromRegistry, which reads it in, and before the intake, which copies it to
    // m_nRetryTimeout.
    kovtest::put_setting("Settings", "retry-timeout", "9");
    service_.GetAgentRegConf()->LoadFromRegistry();
    ASSERT_TRUE(service_.ProcessPortalConfig(fixture("minimal.xml").c_str()));
    EXPECT_EQ(service_.GetConfigAttrValueInteger("portal-config-version", 0), 4100);
    EXPECT_EQ(service_.GetConfigAttrValueInteger("retry-timeout", 0), 9) << "the stored setting";
    // The caller's "x" loses to the table.
    EXPECT_STREQ(service_.GetConfigAttrValue("mfa-listening-port", "x").c_str(), "4501") << "the table's default";
    EXPECT_STREQ(service_.GetConfigAttrValue("not-a-setting", "fallback").c_str(), "fallback");
    // The caller passes false, so true shows that its default was not used.
    EXPECT_TRUE(service_.GetConfigAttrValueBool("use-proxy", false));
    // The table's defaults hold over the fixed ones: "portal-timeout" 30
    // and "connect-timeout" 60 are in range, so they stay.
    EXPECT_EQ(service_.m_portalSettings.m_nPortalTimeout, 30);
    EXPECT_EQ(service_.m_portalSettings.m_nConnectTimeout, 60);
    EXPECT_EQ(service_.m_nRetryTimeout, 9);
}

TEST_F(IntakeTest, OutOfRangeTimeoutsAndProxySwitch) {
    std::string text = fixture("minimal.xml");
    // The 10 characters of "<agent-ui>" are replaced by a new agent-config block that ends in the
    // same tag, so the section itself is kept.
    text.replace(text.find("<agent-ui>"), 10,
                 "<agent-config><portal-timeout>601</portal-timeout><retry-timeout>0</retry-timeout>"
                 "<use-proxy>No</use-proxy><split-tunnel-option>dns</split-tunnel-option></agent-config><agent-ui>");
    ASSERT_TRUE(service_.ProcessPortalConfig(text.c_str()));
    // 601 is too high and the retry time-out of 0 too low. Both end at 5; an out-of-range portal
    // time-out does not go back to the table's 30.
    EXPECT_EQ(service_.m_portalSettings.m_nPortalTimeout, 5);
    EXPECT_EQ(service_.m_nRetryTimeout, 5);
    // "No" with a capital letter is understood as off.
    EXPECT_FALSE(service_.m_portalSettings.m_bUseProxy);
    // The text "dns" is kept as the number 1.
    EXPECT_EQ(service_.m_portalSettings.m_nSplitTunnelOption, 1);
}

TEST_F(IntakeTest, RefusalsKeepOrInstallAsTheyShould) {
    ASSERT_TRUE(service_.ProcessPortalConfig(fixture("minimal.xml").c_str()));
    // Kept to tell later whether the installed configuration was replaced.
    auto before = service_.GetPortalConfig();
    EXPECT_FALSE(service_.ProcessPortalConfig(fixture("no_agent_ui.xml").c_str()));
    EXPECT_EQ(service_.GetPortalConfig(), before) << "a refused text keeps the previous configuration";
    EXPECT_FALSE(service_.ProcessPortalConfig(nullptr));
    kovtest::LogCapture log(4);
    // This false differs from the ones above: the call fails and yet replaces the configuration. A
    // caller must not take false to mean that the previous one is still in place.
    EXPECT_FALSE(service_.ProcessPortalConfig(fixture("has_config_no.xml").c_str()));
    EXPECT_TRUE(log.contains("No portal configuration. User group is loaded.\n"));
    EXPECT_NE(service_.GetPortalConfig(), before) << "the empty configuration is installed";
    EXPECT_EQ(service_.m_portalSettings.m_bNoPortalConfig, 1);

    // A cached configuration of a newer version is refused after restore.
    ASSERT_TRUE(service_.ProcessPortalConfig(fixture("version_4101.xml").c_str()));
    // The intake itself accepted version 4101; only the restore from the cache refuses it, and the
    // status becomes 5.
    EXPECT_FALSE(service_.RestoreCachedPortalConfig());
    EXPECT_EQ(service_.GetPortalStatus(), 5);
}

TEST_F(IntakeTest, VpnEventsComeFromSettingsUnlessEnabled) {
    // The setting's name is the event, one backslash and the field.
    kovtest::put_setting("Settings", "pre-vpn-connect\\command", "local-command");
    ASSERT_TRUE(service_.ProcessPortalConfig(fixture("full.xml").c_str()));
    EXPECT_STREQ(service_.GetConfigAttrVpnEvent("pre-vpn-connect").m_strCommand.c_str(), "local-command");
    // The switch works at the next lookup, without processing the configuration again: the command
    // changes from the local one to the portal's "run-before".
    kovtest::put_setting("KovQvS", "EnableParsingPortalCfgVpnEvent", "1");
    EXPECT_STREQ(service_.GetConfigAttrVpnEvent("pre-vpn-connect").m_strCommand.c_str(), "run-before");
    // A null event name gives a placeholder entry, so the caller can still read its fields.
    EXPECT_STREQ(service_.GetConfigAttrVpnEvent(nullptr).m_strName.c_str(), "invalid-event");

    kovtest::LogCapture log(2);
    service_.ProcessConfigCriteria("<criteria/>");
    EXPECT_TRUE(log.contains("Failed to create m_portalCC\n", 2));
    // After the failure no criteria object is left behind.
    EXPECT_EQ(service_.PortalGetConfigCC(), nullptr);

    // The call gets no row count, so the array keeps its full 15 rows. They are zeroed, which
    // leaves the unused ones with empty names.
    AgentRegConfEntry rows[15] = {};
    kov_strlcpy(rows[0].name, "portal-timeout", sizeof rows[0].name);
    kov_strlcpy(rows[1].name, "mfa-listening-port", sizeof rows[1].name);
    // The rows carry only names here; the values that end up in the settings are looked up by the
    // service.
    service_.UpdateConfigAttrValue(rows);
    EXPECT_EQ(kovtest::get_setting("Settings", "portal-timeout"), "45");
    EXPECT_EQ(kovtest::get_setting("Settings", "mfa-listening-port"), "4501");
}

}  // namespace

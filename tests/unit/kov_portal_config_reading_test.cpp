// The reading of a portal configuration, without the service: configuration
// texts in, the values the service takes over out.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "CAgentRegConf.h"
#include "config/CKovPortalCfg.h"
#include "log_capture.h"
#include "portal/kov_portal_config_reading.h"
#include "service_test_support.h"

namespace {

// A configuration with the root elements and, unless agentConfig is null,
// an "agent-config" with its elements; the agent UI allows saving passwords
// unless told otherwise.
std::string config_text(const std::string& root, const char* agentConfig, const char* canSavePassword = "yes") {
    // The root elements go straight under "policy", beside the agent's settings.
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><policy>" + root;
    // Null leaves the element out, while an empty string gives an empty "agent-config"; the
    // reading of the one-time password options depends on that difference.
    if (agentConfig)
        text += std::string("<agent-config>") + agentConfig + "</agent-config>";
    text += std::string("<agent-ui><can-save-password>") + canSavePassword +
            "</can-save-password></agent-ui>"
            "<gateways><external><list><entry name=\"gw1.example.test\"><priority>1</priority></entry>"
            "</list></external></gateways></policy>";
    return text;
}

// The configuration is held by a shared pointer because the reading takes it in that form. The
// result stays -1 until ParseConfig has run.
struct Parsed {
    std::shared_ptr<CKovPortalCfg> cfg = std::make_shared<CKovPortalCfg>();
    int result = -1;
};

Parsed parse(const std::string& text) {
    Parsed parsed;
    parsed.result = parsed.cfg->ParseConfig(text.c_str(), "US");
    return parsed;
}

KovPortalConfigReading read(const std::string& text, const KovPortalConfigInputs& inputs = {}) {
    Parsed parsed = parse(text);
    // A negative result means the text did not parse. The check does not stop the helper, so the
    // reading is still made and the test goes on.
    EXPECT_GE(parsed.result, 0) << text;
    return kov_read_portal_config(parsed.cfg, parsed.result, inputs);
}

TEST(PortalConfigReading, AbsentValuesTakeTheirDefaults) {
    const KovPortalConfigReading reading = read(config_text("", nullptr));
    EXPECT_EQ(reading.content, KovPortalConfigReading::Content::Configuration);
    EXPECT_FALSE(reading.otpOptions.has_value()) << "no agent-config";
    EXPECT_TRUE(reading.defaultBrowser);
    EXPECT_TRUE(reading.useProxy);
    EXPECT_FALSE(reading.refreshConfig);
    EXPECT_EQ(reading.portalConfigVersion, 0);
    EXPECT_TRUE(reading.configDigest.IsEmpty());
    EXPECT_TRUE(reading.mdmAddress.IsEmpty());
    // Seven days in seconds, 604800.
    EXPECT_EQ(reading.scepRenewalPeriod, 7 * 86400);
    EXPECT_EQ(reading.saveUserCredentials, 0);
    EXPECT_TRUE(reading.prefersIpv6);
    EXPECT_FALSE(reading.fedMandateEnabled);
    EXPECT_TRUE(reading.diagnosticServers.empty());
    EXPECT_EQ(reading.trafficEnforcement, 0);
    // The application's settings; an absent portal time-out reads as 0,
    // which is out of range.
    const KovDynamicAppSettings& app = reading.app;
    EXPECT_EQ(app.portalTimeout, 5);
    EXPECT_EQ(app.connectTimeout, 5);
    EXPECT_EQ(app.receiveTimeout, 30);
    EXPECT_EQ(app.retryTimeout, 5);
    EXPECT_EQ(app.tunnelRetryGracePeriod, 30 * 60);
    EXPECT_EQ(app.stopOnKerberosFail, 0);
    EXPECT_EQ(app.splitTunnelOption, 0) << "\"network-traffic\" by default";
    EXPECT_TRUE(app.demNotification);
    EXPECT_TRUE(app.autoProxyPac.IsEmpty());
    // The first and the last name pin the order of the list as well as its length, since other
    // tests pick a setting by its index.
    ASSERT_EQ(app.copiedSettings.size(), 5u);
    EXPECT_STREQ(app.copiedSettings[0].first, "certificate-store-lookup");
    EXPECT_STREQ(app.copiedSettings[4].first, "use-proxy");
}

TEST(PortalConfigReading, TimeoutsOutsideTheirRangeTakeTheirDefaults) {
    struct Case {
        const char* agentConfig;
        int portal, connect, receive, retry;
    };
    // The range is 1 to 600 with both ends included: 1 and 600 are taken, while 0, -4, 601 and 700
    // give way to the default. Each value is judged by itself, so in the fourth row a receive
    // time-out of 700 becomes 30 while the retry time-out of 42 stays.
    const Case cases[] = {
        {"<portal-timeout>601</portal-timeout><retry-timeout>0</retry-timeout>", 5, 5, 30, 5},
        {"<portal-timeout>0</portal-timeout><connect-timeout>-4</connect-timeout>", 5, 5, 30, 5},
        {"<portal-timeout>1</portal-timeout><connect-timeout>600</connect-timeout>", 1, 600, 30, 5},
        {"<receive-timeout>700</receive-timeout><retry-timeout>42</retry-timeout>", 5, 5, 30, 42},
        {"<receive-timeout>12</receive-timeout><retry-timeout>601</retry-timeout>", 5, 5, 12, 5},
    };
    for (const Case& c : cases) {
        const KovDynamicAppSettings app = read(config_text("", c.agentConfig)).app;
        EXPECT_EQ(app.portalTimeout, c.portal) << c.agentConfig;
        EXPECT_EQ(app.connectTimeout, c.connect) << c.agentConfig;
        EXPECT_EQ(app.receiveTimeout, c.receive) << c.agentConfig;
        EXPECT_EQ(app.retryTimeout, c.retry) << c.agentConfig;
    }
}

// "retry-tunnel" (minutes) and "scep-certificate-renewal-period" (days) are
// held in signed 32-bit seconds: a count the seconds cannot hold takes the
// longest period they can, a negative one none, and a line says so.
TEST(PortalConfigReading, PeriodsStayWithinTheirSeconds) {
    // The division rounds down, so multiplying back cannot overflow: 35791394 minutes are
    // 2147483640 seconds and 24855 days are 2147472000.
    constexpr int kMostMinutes = 2147483647 / 60;  // 35791394
    constexpr int kMostDays = 2147483647 / 86400;  // 24855
    struct Case {
        const char* value;
        int tunnelRetrySeconds;
        int scepRenewalSeconds;
        bool minutesOutside, daysOutside;  // a line says the value was bounded
    };
    // Each value is used both as minutes and as days, so a row can lie inside one limit and
    // outside the other. 24856 is a valid 1491360 seconds as minutes but one day too many as days,
    // so just the second line is expected. The twenty-digit values do not fit in 64 bits either
    // and must still end at the nearest bound.
    const Case cases[] = {
        {"30", 30 * 60, 30 * 86400, false, false},
        {"0", 0, 0, false, false},
        {"24855", 24855 * 60, kMostDays * 86400, false, false},
        {"24856", 24856 * 60, kMostDays * 86400, false, true},
        {"35791394", kMostMinutes * 60, kMostDays * 86400, false, true},
        {"35791395", kMostMinutes * 60, kMostDays * 86400, true, true},
        {"99999999", kMostMinutes * 60, kMostDays * 86400, true, true},
        {"2147483647", kMostMinutes * 60, kMostDays * 86400, true, true},
        {"99999999999999999999", kMostMinutes * 60, kMostDays * 86400, true, true},
        {"-1", 0, 0, true, true},
        {"-99999999", 0, 0, true, true},
        {"-99999999999999999999", 0, 0, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // Each row has its own capture, so the lines of one value cannot answer for the next.
        kovtest::LogCapture log(7);
        const std::string agentConfig = std::string("<retry-tunnel>") + c.value + "</retry-tunnel>" +
                                        "<scep-certificate-renewal-period>" + c.value +
                                        "</scep-certificate-renewal-period>";
        const KovPortalConfigReading reading = read(config_text("", agentConfig.c_str()));
        EXPECT_EQ(reading.app.tunnelRetryGracePeriod, c.tunnelRetrySeconds);
        EXPECT_EQ(reading.scepRenewalPeriod, c.scepRenewalSeconds);
        // The period in force is logged whether or not it was bounded.
        EXPECT_TRUE(log.contains("Tunnel retry grace period is " + std::to_string(c.tunnelRetrySeconds) + " seconds"))
            << log.all();
        // Compared for equality, so a line about a value within its limit fails the test just as a
        // missing one does.
        EXPECT_EQ(log.contains("\"retry-tunnel\" of "), c.minutesOutside) << log.all();
        EXPECT_EQ(log.contains("\"scep-certificate-renewal-period\" of "), c.daysOutside) << log.all();
    }
}

TEST(PortalConfigReading, AnAbsentValueFallsBackToTheAgentSettings) {
    // Stored before LoadFromRegistry runs, so that the settings object picks the values up.
    kovtest::put_setting("Settings", "retry-timeout", "9");
    kovtest::put_setting("Settings", "krb-auth-fail-fallback", "NO");
    CAgentRegConf settings(nullptr, false);
    settings.LoadFromRegistry();
    KovPortalConfigInputs inputs;
    // The inputs hold just a pointer, so the settings object has to outlive the reading.
    inputs.agentSettings = &settings;
    const KovDynamicAppSettings app = read(config_text("", "<connect-timeout>20</connect-timeout>"), inputs).app;
    EXPECT_EQ(app.retryTimeout, 9) << "the stored setting";
    // With no agent settings the same absent value gives 5, as the test of the defaults shows.
    EXPECT_EQ(app.portalTimeout, 30) << "the settings table's default holds over the fixed one";
    EXPECT_EQ(app.connectTimeout, 20) << "the configuration's own value first";
    EXPECT_EQ(app.stopOnKerberosFail, 1) << "\"no\" in any case";
    EXPECT_STREQ(app.copiedSettings[0].second.c_str(), "user and machine") << "the table's default";
}

TEST(PortalConfigReading, UseProxyIsOffOnlyForFalseOrNo) {
    struct Case {
        const char* value;  // null: absent
        bool useProxy;
    };
    // Case does not matter for the two words that switch the proxy off. Other text, such as "off"
    // or an empty value, leaves it on, as does a missing element.
    const Case cases[] = {{"false", false}, {"FALSE", false}, {"no", false}, {"No", false},
                          {"yes", true},    {"off", true},    {"", true},    {nullptr, true}};
    for (const Case& c : cases) {
        const std::string agent = c.value ? std::string("<use-proxy>") + c.value + "</use-proxy>" : "";
        EXPECT_EQ(read(config_text("", agent.c_str())).useProxy, c.useProxy) << (c.value ? c.value : "(absent)");
    }
}

TEST(PortalConfigReading, DiagnosticServersAreSplitTrimmedAndCapped) {
    struct Case {
        const char* members;
        std::vector<std::string> servers;
    };
    // One member may name several servers, parted by semicolons or commas. Blanks and tabs around
    // a name are trimmed and empty pieces dropped, so ";," adds nothing and "only.test," adds one.
    // The last row names twelve servers and keeps the first ten.
    const Case cases[] = {
        {"<member>diag1.test</member><member>diag2.test</member>", {"diag1.test", "diag2.test"}},
        {"<member> a.test ;\tb.test </member><member>  </member><member>c.test</member>", {"a.test", "b.test", "c.test"}},
        {"<member>;,</member><member>only.test,</member>", {"only.test"}},
        {"<member>1;2;3;4;5;6;7;8;9;10;11;12</member>", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}},
    };
    for (const Case& c : cases) {
        const std::string agent = std::string("<diagnostic-servers>") + c.members + "</diagnostic-servers>";
        const KovPortalConfigReading reading = read(config_text("", agent.c_str()));
        std::vector<std::string> servers;
        // Copied to standard strings so that the two lists can be compared and printed as a whole.
        for (const CString& server : reading.diagnosticServers)
            servers.emplace_back(server.c_str());
        EXPECT_EQ(servers, c.servers) << c.members;
    }
}

TEST(PortalConfigReading, EnumerationsAndTheirUnknownTexts) {
    struct Case {
        const char* split;
        std::optional<int> option;
        const char* enforcement;
        int enforcementType;
    };
    // The two texts treat unknown words differently: an unknown split option gives no value at
    // all, while an unknown enforcement counts as 0, the same as "no". Both are matched with their
    // case, so "DNS" and "ALL" are unknown words although "dns" and "all" are known.
    const Case cases[] = {
        {"network-traffic", 0, "no", 0},
        {"dns", 1, "tcp-udp-with-tunnel-address-type", 1},
        {"both", 2, "tcp-udp", 2},
        {"tunnel", std::nullopt, "all", 3},
        {"DNS", std::nullopt, "ALL", 0},
    };
    for (const Case& c : cases) {
        const std::string agent = std::string("<split-tunnel-option>") + c.split + "</split-tunnel-option>" +
                                  "<traffic-enforcement>" + c.enforcement + "</traffic-enforcement>";
        const KovPortalConfigReading reading = read(config_text("", agent.c_str()));
        EXPECT_EQ(reading.app.splitTunnelOption, c.option) << c.split;
        EXPECT_EQ(reading.trafficEnforcement, c.enforcementType) << c.enforcement;
        // The text is handed on as it was written, even when its number fell back to 0.
        EXPECT_STREQ(reading.app.trafficEnforcementText.c_str(), c.enforcement);
    }
}

TEST(PortalConfigReading, SavedCredentialsMfaAndMdmFollowTheirRules) {
    struct Case {
        const char* root;
        const char* agentConfig;
        const char* canSavePassword;
        bool mfaNoticesSupported;
        int saveUserCredentials;
        bool mfaEnabled;
        const char* mdmAddress;
    };
    // A saving mode of -1 leaves the choice to the agent UI: 1 when it allows saving passwords and
    // 2 when it does not. Another mode, such as 3, stands even if saving is not allowed.
    // Multi-factor notices need both the configuration's "yes" and support for them in the inputs.
    // The one-character device management address "m" is dropped and comes back empty.
    const Case cases[] = {
        {"", "<save-user-credentials>-1</save-user-credentials>", "yes", false, 1, false, ""},
        {"", "<save-user-credentials>-1</save-user-credentials>", "no", false, 2, false, ""},
        {"", "<save-user-credentials>3</save-user-credentials>", "no", false, 3, false, ""},
        {"", "<mfa-enabled>yes</mfa-enabled>", "yes", false, 0, false, ""},
        {"", "<mfa-enabled>yes</mfa-enabled>", "yes", true, 0, true, ""},
        {"", "<mfa-enabled>no</mfa-enabled>", "yes", true, 0, false, ""},
        {"<mdm-address>m</mdm-address>", "", "yes", false, 0, false, ""},
        {"<mdm-address>mdm.example.test:443</mdm-address>", "", "yes", false, 0, false, "mdm.example.test:443"},
    };
    for (const Case& c : cases) {
        KovPortalConfigInputs inputs;
        inputs.mfaNoticesSupported = c.mfaNoticesSupported;
        const KovPortalConfigReading reading = read(config_text(c.root, c.agentConfig, c.canSavePassword), inputs);
        const std::string label = std::string(c.root) + c.agentConfig + " saving " + c.canSavePassword;
        EXPECT_EQ(reading.saveUserCredentials, c.saveUserCredentials) << label;
        EXPECT_EQ(reading.mfaEnabled, c.mfaEnabled) << label << " notices " << c.mfaNoticesSupported;
        EXPECT_STREQ(reading.mdmAddress.c_str(), c.mdmAddress) << label;
    }
}

TEST(PortalConfigReading, TheClientCertificateOidFollowsThePrelogon) {
    const std::string withOid =
        config_text("", "<ext-key-usage-oid-for-client-cert>1.3.6.1.5.5.7.3.2</ext-key-usage-oid-for-client-cert>");
    // The flag comes from the caller and is passed through to the settings; the configuration text
    // is the same in both readings.
    KovPortalConfigInputs prelogon;
    prelogon.inPrelogon = true;
    KovDynamicAppSettings app = read(withOid, prelogon).app;
    EXPECT_TRUE(app.forPrelogon);
    EXPECT_STREQ(app.clientCertOid.c_str(), "1.3.6.1.5.5.7.3.2");
    // Outside the prelogon the identifier is read just the same, and the flag alone differs.
    app = read(withOid).app;
    EXPECT_FALSE(app.forPrelogon);
    EXPECT_STREQ(app.clientCertOid.c_str(), "1.3.6.1.5.5.7.3.2");
    // An identifier missing from the configuration stays empty in the prelogon too, with no
    // default put in its place.
    EXPECT_TRUE(read(config_text("", ""), prelogon).app.clientCertOid.IsEmpty());
}

TEST(PortalConfigReading, NoConfigurationIsNamedAndReadNoFurther) {
    struct Case {
        const char* root;
        KovPortalConfigReading::Content content;
    };
    // A missing "user-group-loaded" counts as a group that is not loaded.
    const Case cases[] = {
        {"<has-config>no</has-config>", KovPortalConfigReading::Content::NoneGroupNotLoaded},
        {"<has-config>no</has-config><user-group-loaded>yes</user-group-loaded>",
         KovPortalConfigReading::Content::NoneGroupLoaded},
    };
    // The settings table says "refresh-config" "yes": a reading that went
    // on would take it.
    CAgentRegConf settings(nullptr, false);
    settings.LoadFromRegistry();
    KovPortalConfigInputs inputs;
    inputs.agentSettings = &settings;
    // Shows first that these inputs do turn the refresh on when there is a configuration. Without
    // that, the false expected in the loop would prove nothing.
    ASSERT_TRUE(read(config_text("", nullptr), inputs).refreshConfig);
    for (const Case& c : cases) {
        const KovPortalConfigReading reading = read(config_text(c.root, nullptr), inputs);
        EXPECT_EQ(reading.content, c.content) << c.root;
        // The switch keeps the default it has when nothing is read.
        EXPECT_TRUE(reading.useProxy) << c.root;
        EXPECT_FALSE(reading.refreshConfig) << "nothing beyond the switches is read";
    }
}

TEST(PortalConfigReading, TheScepCookieIsReadButNeverLogged) {
    // Set up before the reading, at the detailed level 7, so that the search below covers the
    // lines written while the cookie is handled.
    kovtest::LogCapture log(7);
    const KovPortalConfigReading reading =
        read(config_text("<scep-cert-auth-cookie>scep-cookie-secret</scep-cert-auth-cookie>"
                         "<portal-config-version>4100</portal-config-version><config-digest>d1</config-digest>",
                         "<scep-certificate-renewal-period>3</scep-certificate-renewal-period>"));
    EXPECT_TRUE(reading.scepCertAuthCookie == "scep-cookie-secret");
    EXPECT_EQ(reading.scepRenewalPeriod, 3 * 86400);
    EXPECT_EQ(reading.portalConfigVersion, 4100);
    EXPECT_STREQ(reading.configDigest.c_str(), "d1");
    // The length alone is logged: "scep-cookie-secret" has 18 characters.
    EXPECT_TRUE(log.contains("Scep cert auth cookie length is 18"));
    EXPECT_FALSE(log.contains("scep-cookie-secret"));
}

}  // namespace

// The portal configuration model against the fixtures in
// tests/data/portal_config (each checked with xmllint first).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "config/CKovPortalCfg.h"
#include "hex.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

std::string fixture(const std::string& name) {
    std::string path = kovtest::source_dir() + "/data/portal_config/" + name;
    EXPECT_EQ(kovtest::run_args({"xmllint", "--noout", path}), 0) << name;
    return kovtest::read_file(path);
}

TEST(CKovPortalCfg, MinimalConfiguration) {
    CKovPortalCfg cfg;
    ASSERT_EQ(cfg.ParseConfig(fixture("minimal.xml").c_str(), "US"), 0);
    EXPECT_STREQ(cfg.GetAttrValueInternal("portal-config-version"), "4100");
    EXPECT_EQ(cfg.GetAttrValueInternal("portal-name"), nullptr);
    ASSERT_EQ(cfg.GetExternalGatewayCount(), 1);
    EXPECT_EQ(cfg.GetInternalGatewayCount(), 0);
    const CKovCfgGateway* gw = cfg.GetGatewayEntry(0);
    EXPECT_STREQ(gw->GetHost(), "gw1.example.test");
    EXPECT_STREQ(gw->GetDescription(), "First");
    EXPECT_EQ(gw->m_iPriority, 3);
    EXPECT_EQ(cfg.m_nCutoffTime, 10u);
    EXPECT_EQ(cfg.m_nCollectHipData, 1);
    EXPECT_EQ(cfg.m_nHipReportInterval, 3600000u);
    EXPECT_TRUE(cfg.GetHipPolicyText().IsEmpty());
    EXPECT_FALSE(cfg.m_bRootCAPresent);
}

TEST(CKovPortalCfg, FullConfiguration) {
    kovtest::LogCapture log(7);
    CKovPortalCfg cfg;
    std::string text = fixture("full.xml");
    ASSERT_EQ(cfg.ParseConfig(text.c_str(), "DE"), 0);
    // Flat keys from the root and from agent-config.
    EXPECT_STREQ(cfg.GetAttrValueInternal("portal-name"), "Fixture Portal");
    EXPECT_STREQ(cfg.GetAttrValueInternal("portal-timeout"), "45");
    EXPECT_STREQ(cfg.GetAttrValueInternal("traffic-enforcement"), "tcp-udp");
    EXPECT_STREQ(cfg.GetAttrValueInternal("enforcer-exception-list"), "10.1.0.0/16,192.0.2.7");
    EXPECT_STREQ(cfg.GetAttrValueInternal("enforcer-exception-list-domain"), "") << "absent list, empty key";
    EXPECT_STREQ(cfg.GetAttrValueInternal("diagnostic-servers"), "diag1.example.test,diag2.example.test");
    EXPECT_EQ(cfg.GetAttrValueInternal("mfa-trusted-host-list"), nullptr) << "a list element has no text";
    ASSERT_EQ(cfg.m_pVecTrustedHostList->size(), 2u);
    EXPECT_EQ(cfg.GetOtpOptionsFound(), 1);
    EXPECT_EQ(cfg.m_bDpgc, 1);
    EXPECT_EQ(cfg.m_bDpgcManualOnly, 1);
    EXPECT_EQ(cfg.m_bCanSavePassword, 0);
    ASSERT_EQ(cfg.m_thirdPartyVpnClients.size(), 1u);
    EXPECT_STREQ(cfg.GetInternalHostDetection().GetHost(), "ihd.example.test");
    // HIP collection.
    EXPECT_EQ(cfg.m_nHipReportInterval, 600000u);
    EXPECT_EQ(cfg.m_nHipMaxWaitTime, 20000);
    EXPECT_EQ(cfg.m_bPatchManagementExcluded, 1);
    std::string policy = cfg.GetHipPolicyText().c_str();
    EXPECT_NE(policy.find("<hip-collection>"), std::string::npos);
    EXPECT_NE(policy.find("patch-management"), std::string::npos);
    {
        kovtest::TempDir dir;
        kovtest::write_file(dir.file("policy.xml"), policy);
        EXPECT_EQ(kovtest::run_args({"xmllint", "--noout", dir.file("policy.xml")}), 0) << policy;
    }
    // VPN events.
    CKovPortalCfgVpnEvent pre = cfg.GetVpnEvent("pre-vpn-connect");
    EXPECT_TRUE(pre.m_bDefined);
    EXPECT_EQ(pre.m_nAdminContext, 1);
    EXPECT_EQ(pre.m_nTimeout, 15);
    EXPECT_STREQ(pre.m_strChecksum.c_str(), "ABCDEF");
    EXPECT_EQ(cfg.GetVpnEvent("post-vpn-connect").m_nTimeout, 0);
    EXPECT_EQ(cfg.GetVpnEvent("pre-vpn-disconnect").m_nAdminContext, 0) << "\"Admin\" is not \"admin\"";
    EXPECT_STREQ(cfg.GetVpnEvent("bogus").m_strName.c_str(), "invalid-vpn-event");
    // Gateways with region priorities for "DE": ext1 has DE=6 (none) -> -2,
    // ext2 has no rule and keeps 5, ext3 has FR only -> -2.
    ASSERT_EQ(cfg.GetExternalGatewayCount(), 3);
    EXPECT_EQ(cfg.m_externalGateways[0]->m_iPriority, -2);
    EXPECT_EQ(cfg.m_externalGateways[1]->m_iPriority, 5);
    EXPECT_TRUE(cfg.m_externalGateways[1]->bManual);
    EXPECT_EQ(cfg.m_externalGateways[2]->m_iPriority, -2);
    EXPECT_EQ(cfg.m_externalGateways[0]->m_nRegions, 3u);
    EXPECT_TRUE(cfg.m_bExtSaveGatewayPassword);
    ASSERT_EQ(cfg.GetInternalGatewayCount(), 1);
    EXPECT_EQ(cfg.m_nIntArrayLen, 2) << "one spare entry per DHCP option code";
    EXPECT_TRUE(cfg.m_bDhcpOptionInUse);
    EXPECT_EQ(cfg.m_internalGateways[0]->m_pVecIpV4List->size(), 4u);
    EXPECT_EQ(cfg.m_nCutoffTime, 5u);
    // Certificates.
    ASSERT_EQ(cfg.m_nRootCAs, 2);
    EXPECT_TRUE(cfg.m_bRootCAPresent);
    EXPECT_STREQ(cfg.m_rootCAs[1]->m_name, "root-two");
    EXPECT_TRUE(cfg.m_rootCAs[0]->m_installInCertStore);
    ASSERT_NE(cfg.m_clientCert.m_pem, nullptr);
    EXPECT_GT(cfg.m_clientCert.m_passphraseLen, 0u);
    EXPECT_TRUE(cfg.m_bLmxLog);
    EXPECT_TRUE(cfg.m_bLmxCertAvailable) << "the client certificate serves the log service";
    EXPECT_FALSE(cfg.m_bLmxCertFromLmxElement);
    // Nothing secret reached the log.
    for (const char* secret : {"fixture-pass", "gw-cookie-secret", "PORTALCOOKIE0123456789", "ui-passcode-secret",
                               "override-secret-key", "uninstall-secret"})
        EXPECT_FALSE(log.contains(secret)) << secret;

    // The gateway digest, recomputed independently: MD5 over the external
    // then internal entries of host, description, priority and manual flag
    // (32-bit little-endian), no separators.
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("digest.py"),
                        "import hashlib, struct\n"
                        "gws = [('ext1.example.test', 'External One', -2, 0),\n"
                        "       ('ext2.example.test', 'External Two', 5, 1),\n"
                        "       ('ext3.example.test', '', -2, 0),\n"
                        "       ('int1.example.test', 'Internal One', 1, 0)]\n"
                        "m = hashlib.md5()\n"
                        "for h, d, p, man in gws:\n"
                        "    m.update(h.encode()); m.update(d.encode()); m.update(struct.pack('<ii', p, man))\n"
                        "print(m.hexdigest())\n");
    std::string expected = kovtest::command_output("/usr/bin/python3 " + dir.file("digest.py"));
    EXPECT_EQ(kovtest::hex(cfg.GetGatewayDigest(), 16) + "\n", expected);
}

TEST(CKovPortalCfg, IPv6ListFormReplacesGateways) {
    CKovPortalCfg cfg;
    ASSERT_EQ(cfg.ParseConfig(fixture("gateways_v6.xml").c_str(), ""), 0);
    ASSERT_EQ(cfg.GetExternalGatewayCount(), 2);
    const CKovCfgGateway& dual = *cfg.m_externalGateways[0];
    EXPECT_STREQ(dual.GetHost(), "10.1.2.3");
    EXPECT_STREQ(dual.GetDescription(), "Dual Stack");
    EXPECT_STREQ(dual.GetIPv4Host(), "10.1.2.3");
    EXPECT_STREQ(dual.GetIPv6(), "2001:db8::5");
    const CKovCfgGateway& named = *cfg.m_externalGateways[1];
    EXPECT_STREQ(named.GetHost(), "v6.example.test");
    EXPECT_EQ(named.GetIPv6Bracketed(), nullptr) << "the IPv6 child is read only without fqdn";
}

TEST(CKovPortalCfg, RefusedAndEmptyConfigurations) {
    struct Case {
        const char* file;
        int result;
        const char* line;
    } cases[] = {
        {"no_agent_ui.xml", -1, "No agent-ui defined\n"},
        {"no_gateways.xml", -1, "Missing gateways\n"},
        {"has_config_no.xml", 2, "has-config is no and user-group-loaded is yes\n"},
        {"version_4101.xml", 0, nullptr},  // the version is the intake's business
    };
    for (const Case& c : cases) {
        kovtest::LogCapture log(5);
        CKovPortalCfg cfg;
        EXPECT_EQ(cfg.ParseConfig(fixture(c.file).c_str(), ""), c.result) << c.file;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.file;
        }
    }
    CKovPortalCfg empty;
    ASSERT_EQ(empty.ParseConfig(fixture("has_config_no.xml").c_str(), ""), 2);
    EXPECT_STREQ(empty.GetAttrValueInternal("has-config"), "no");
    EXPECT_EQ(empty.GetAttrValueInternal("portal-name"), nullptr) << "nothing else is parsed";
    std::string noLoad = fixture("has_config_no.xml");
    const std::string loaded = "<user-group-loaded>yes<";
    noLoad.replace(noLoad.find(loaded), loaded.size(), "<user-group-loaded>no<");
    EXPECT_EQ(empty.ParseConfig(noLoad.c_str(), ""), 1);
}

TEST(CKovPortalCfg, MalformedTextsFailWithoutLeakingSecrets) {
    const std::string secretPem = "-----BEGIN PRIVATE KEY-----\nMIIsecretkeymaterial\n-----END PRIVATE KEY-----";
    const std::string texts[] = {
        "<policy><agent-ui/><gateways></policy>",
        "<html><body>login</body></html>",
        "<policy><passphrase>pp-secret</passphrase><portal-userauthcookie>ck-secret</portal-userauthcookie>"
        "<client-cert><pem>" + secretPem + "</pem></client-cert><broken",
        "",
        std::string(1, '\0'),
        "<policy><agent-ui/><gateways><external><list><entry name=\"x\"><priority/><manual/>"
        "<priority-rule><entry><priority/></entry></priority-rule></entry></list></external>"
        "<cutoff-time/></gateways><hip-collection><hip-report-interval/></hip-collection>"
        "<client-cert><pem>not a pem</pem><passphrase>x</passphrase></client-cert></policy>",
    };
    kovtest::LogCapture log(7);
    for (const std::string& text : texts) {
        CKovPortalCfg cfg;
        EXPECT_EQ(cfg.ParseConfig(text.c_str(), "US"), -1) << text;
    }
    CKovPortalCfg nullText;
    EXPECT_EQ(nullText.ParseConfig(nullptr, nullptr), -1);
    for (const char* secret : {"pp-secret", "ck-secret", "MIIsecretkeymaterial"})
        EXPECT_FALSE(log.contains(secret)) << secret;
    EXPECT_TRUE(log.contains("Failed to parse portal config: ", 2));
}

TEST(CKovPortalCfg, SmallRules) {
    for (const char* good : {"", "portal.example.test", "[2001:db8::1]:4443", "a_b^c$(d)+e"})
        EXPECT_TRUE(kov_is_valid_portal_address(good)) << good;
    for (const char* bad : {"a/b", "user@host", "50%", "a b"})
        EXPECT_FALSE(kov_is_valid_portal_address(bad)) << bad;
    EXPECT_FALSE(kov_is_valid_portal_address(nullptr));
    EXPECT_EQ(ParseTrafficEnforcement("no"), 0);
    EXPECT_EQ(ParseTrafficEnforcement("tcp-udp-with-tunnel-address-type"), 1);
    EXPECT_EQ(ParseTrafficEnforcement("tcp-udp"), 2);
    EXPECT_EQ(ParseTrafficEnforcement("all"), 3);
    EXPECT_EQ(ParseTrafficEnforcement("ALL"), 0);
    // An override keeps the text a reader got before.
    CKovPortalCfg cfg;
    cfg.SetAttrValue("version", "1");
    const char* first = cfg.GetAttrValueInternal("version");
    cfg.SetAttrValue("version", "2");
    EXPECT_STREQ(first, "1");
    EXPECT_STREQ(cfg.GetAttrValueInternal("version"), "2");
}

}  // namespace

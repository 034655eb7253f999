// The control manager's tunnel life: a configuration answer turned into a
// started tunnel of the right kind, failures that leave no tunnel behind,
// and the replacement and removal of tunnel and configuration.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>

#include "tunnel/CClientConfig.h"
#include "gateway/CKovGateway.h"
#include "config/CKovPortalCfg.h"
#include "kov_util.h"
#include "log_capture.h"
#include "scripted_tunnel.h"
#include "service_test_support.h"

namespace {

using kovtest::ScriptedControlManager;

// Adds two setters for arranging the service's settings. A value has to be set before Connect,
// because the tunnel kind is decided during that call.
class LifeService : public kovtest::TestService {
public:
    // Creates the portal configuration only on first use, so that several values set for one case
    // land in the same object instead of each call dropping the one before.
    void SetPortalValue(const char* name, const char* value) {
        if (!GetPortalConfig())
            SetPortalConfig(std::make_shared<CKovPortalCfg>());
        GetPortalConfig()->SetAttrValue(name, value);
    }
    void SetClientOs(const char* os) { m_strPredefinedOsType = os; }
};

// Builds a complete success answer in which only the port and the trailing elements vary. Each
// key's hex text must match its bit count: 160 bits are 40 digits and 128 bits are 32. The extra
// text goes in after the ipsec element, as a direct child of response.
std::string answer_with_udp_port(int port, const std::string& extra = "") {
    return "<response status=\"success\"><netmask>255.255.255.255</netmask><ip-address>10.8.0.2</ip-address>"
           "<ipsec><udp-port>" +
           std::to_string(port) +
           "</udp-port><ipsec-mode>esp-tunnel</ipsec-mode><enc-algo>aes-128-cbc</enc-algo><hmac-algo>sha1</hmac-algo>"
           "<c2s-spi>0xA1B2C3D4</c2s-spi><s2c-spi>0x0F0E0D0C</s2c-spi>"
           "<akey-s2c><bits>160</bits><val>00112233445566778899aabbccddeeff00112233</val></akey-s2c>"
           "<ekey-s2c><bits>128</bits><val>0102030405060708090a0b0c0d0e0f10</val></ekey-s2c>"
           "<akey-c2s><bits>160</bits><val>ffeeddccbbaa99887766554433221100ffeeddcc</val></akey-c2s>"
           "<ekey-c2s><bits>128</bits><val>100f0e0d0c0b0a090807060504030201</val></ekey-c2s></ipsec>" +
           extra + "</response>";
}

// A platform control manager with scripted tunnels and a service that was
// never started; both go with the fixture.
class TunnelLife : public ::testing::Test {
protected:
    // Build 15063 lets IPsec be tried; the case table lowers it by one to 15062 and expects SSL
    // instead. The service comes first because the manager is pointed at it before the global is
    // set.
    void SetUp() override {
        service_ = new LifeService();
        service_->SetUserNames("alice", "");
        manager_ = new ScriptedControlManager();
        manager_->kovMSService = service_;
        manager_->m_nOsBuildNumber = 15063;
        g_controlManager = manager_;
    }
    // The tunnel goes down while the manager still has its service, and both pointers are cleared
    // before the objects are deleted. The fields keep their stale addresses afterwards, so a test
    // that calls this by hand must call SetUp again before the framework runs its own TearDown, or
    // both objects would be deleted twice.
    void TearDown() override {
        manager_->DisconnectVPN();
        manager_->kovMSService = nullptr;
        g_controlManager = nullptr;
        delete manager_;
        delete service_;
    }
    // Runs the whole path from answer text to started tunnel. The tests expect 0 with a tunnel in
    // m_vpn, or -1 with none.
    int Connect(const std::string& text) {
        return manager_->SetConfig(&gateway_, 0, "192.0.2.10", "", 443, nullptr, "portal.example", text.c_str(),
                                   nullptr);
    }
    static std::string Setting(const char* name) { return kovtest::get_setting("KovQvS", name); }

    // Built before SetUp and destroyed after TearDown, once per test. Settings written to it
    // therefore outlive a manual TearDown and SetUp within a test body.
    kovtest::ServiceStateDir dir_;
    LifeService* service_ = nullptr;
    ScriptedControlManager* manager_ = nullptr;
    // The manager keeps a plain pointer to this object, so it is a fixture member that outlives
    // every manager a test builds.
    CKovGateway gateway_;
};

struct ChoiceCase {
    const char* name;
    // Runs on a fresh manager and service, after SetUp and before Connect.
    std::function<void(ScriptedControlManager&, LifeService&)> arrange;
    int udp_port;
    int result;
    const char* tunnel;           // "ipsec", "ssl" or "none"
    // Names why IPsec was passed over, not whether SSL then worked: with port 0 and SSL failing to
    // start, "Admin disabled" is expected although there is no tunnel.
    const char* fallback_reason;  // expected m_fallbackReason ("" none)
    bool notification;            // the fallback notification went to the agent
};

TEST_F(TunnelLife, TheTunnelKindFollowsConfigurationSettingsAndOutcome) {
    // One hour ahead, so the failover cannot run out while the cases are running.
    const auto in_future = std::to_string(time(nullptr) + 3600);
    // An IPsec tunnel that exists but fails to init or start leads to SSL, while one that cannot
    // be created at all ends in -1 with no fallback. The notification is expected just where the
    // reason is "IPSec connection failed" and SSL did come up; a choice made by the administrator
    // or the user sends none.
    const ChoiceCase cases[] = {
        {"IPsec offered and started", [](auto&, auto&) {}, 4501, 0, "ipsec", "", false},
        {"UDP port 0 goes straight to SSL", [](auto&, auto&) {}, 0, 0, "ssl", "Admin disabled", false},
        {"an old platform build uses SSL", [](auto& m, auto&) { m.m_nOsBuildNumber = 15062; }, 4501, 0, "ssl",
         "IPSec connection failed", true},
        {"a failover in force uses SSL",
         [&](auto&, auto&) { kovtest::put_setting("KovQvS", "IPSecFailoverSSLExpireTime", in_future); }, 4501, 0,
         "ssl", "IPSec connection failed", true},
        {"a failover that passed is cleared and IPsec tried",
         [](auto&, auto&) { kovtest::put_setting("KovQvS", "IPSecFailoverSSLExpireTime", "1000"); }, 4501, 0,
         "ipsec", "", false},
        {"a failover text that is no number is cleared",
         [](auto&, auto&) { kovtest::put_setting("KovQvS", "IPSecFailoverSSLExpireTime", "12ab"); }, 4501, 0,
         "ipsec", "", false},
        {"SSL only by the administrator", [](auto&, auto& s) { s.SetPortalValue("ssl-only-selection", "1"); }, 4501,
         0, "ssl", "Admin configured", false},
        {"SSL only chosen by the user",
         [](auto&, auto& s) {
             // Value 2 only leaves the choice to the user, so the user's own SSL choice has to be
             // set as well. With value 2 alone, the next case expects IPsec.
             s.SetPortalValue("ssl-only-selection", "2");
             s.m_gatewayChoice.SetUseSslTunnel(true);
         },
         4501, 0, "ssl", "User selected", false},
        {"the user may choose but chose IPsec", [](auto&, auto& s) { s.SetPortalValue("ssl-only-selection", "2"); },
         4501, 0, "ipsec", "", false},
        {"IPsec failing to start falls back to SSL", [](auto& m, auto&) { m.ipsec.start_result = -1; }, 4501, 0, "ssl",
         "IPSec connection failed", true},
        {"IPsec failing to init falls back to SSL", [](auto& m, auto&) { m.ipsec.init_result = -1; }, 4501, 0, "ssl",
         "IPSec connection failed", true},
        {"no fallback allowed after IPsec failed",
         [](auto& m, auto&) {
             // With fallback forbidden, the reason must stay empty, since SSL is not even
             // considered.
             m.ipsec.start_result = -1;
             m.m_bFallbackAllowed = false;
         },
         4501, -1, "none", "", false},
        {"no SSL tunnel to fall back to",
         [](auto& m, auto&) {
             // Here fallback is allowed and begun, so the reason is recorded, but without an SSL
             // tunnel the result is -1 and no notification goes out.
             m.ipsec.start_result = -1;
             m.ssl.available = false;
         },
         4501, -1, "none", "IPSec connection failed", false},
        {"SSL failing to start", [](auto& m, auto&) { m.ssl.start_result = -1; }, 0, -1, "none", "Admin disabled",
         false},
        {"SSL failing to init", [](auto& m, auto&) { m.ssl.init_result = -1; }, 0, -1, "none", "Admin disabled",
         false},
        {"no IPsec tunnel class", [](auto& m, auto&) { m.ipsec.available = false; }, 4501, -1, "none", "", false},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the manager and service from the framework's SetUp or from the previous case.
        // Because SetUp follows in the same pass, the framework's final TearDown finds a live
        // pair, even when an ASSERT leaves the loop early.
        TearDown();
        // The state directory is shared by all cases, so a failover time stored by an earlier one
        // would otherwise push this one to SSL.
        kovtest::put_setting("KovQvS", "IPSecFailoverSSLExpireTime", "");
        SetUp();
        c.arrange(*manager_, *service_);
        // A new capture for each case, so that a notification logged by an earlier case is not
        // counted here.
        kovtest::LogCapture log(5);
        EXPECT_EQ(Connect(answer_with_udp_port(c.udp_port)), c.result);

        const std::string tunnel = c.tunnel;
        auto& ipsec = manager_->ipsec_record;
        auto& ssl = manager_->ssl_record;
        CKovMSVpn* vpn = manager_->m_vpn;
        if (tunnel == "none") {
            EXPECT_EQ(vpn, nullptr);
            EXPECT_EQ(manager_->GetVpnPacketHandler(), nullptr);
        } else {
            // A fatal check, because the lines below dereference the pointer. Its failure ends the
            // whole test, not just this case.
            ASSERT_NE(vpn, nullptr);
            EXPECT_TRUE(vpn->IsConnected());
            // The tunnel is reached through two unrelated pointer types. The cast finds the
            // handler side of the object behind m_vpn, which proves that both pointers mean the
            // same tunnel.
            EXPECT_EQ(manager_->GetVpnPacketHandler(), dynamic_cast<VpnPacketHandlerWin10*>(vpn));
            EXPECT_EQ(vpn->m_gateway, &gateway_);
            auto& used = tunnel == "ipsec" ? ipsec : ssl;
            // The server and config fields are read under the record's lock; the counters further
            // down are read with load() and need no lock.
            std::lock_guard guard(used.lock);
            EXPECT_EQ(used.server, "192.0.2.10");
            EXPECT_EQ(used.config, manager_->clientConfig);
        }
        // Every tunnel made is either the current one or stopped and gone.
        for (auto* record : {&ipsec, &ssl}) {
            // The whole "vpn && record == ..." test is the condition, so with no tunnel both
            // records get 0. When IPsec fails and SSL takes over, one IPsec tunnel made needs one
            // deleted, while one SSL tunnel made needs none deleted because it is the current one.
            int current = vpn && record == (tunnel == "ipsec" ? &ipsec : &ssl) ? 1 : 0;
            EXPECT_EQ(record->made.load(), record->deleted.load() + current);
            // Stops and deletions must match even for a tunnel that failed to init or start: it
            // too is stopped exactly once before it goes.
            EXPECT_EQ(record->stops.load(), record->deleted.load());
        }
        EXPECT_STREQ(manager_->m_fallbackReason.c_str(), c.fallback_reason);
        EXPECT_EQ(log.contains("Send notification of Tavro needed to change the connection type"), c.notification);
        // The stale "1000" and the malformed "12ab" must be gone by now, while a time still in
        // force may stay. A fallback that stored some other expiry time would fail here.
        const std::string failover = Setting("IPSecFailoverSSLExpireTime");
        EXPECT_TRUE(failover.empty() || failover == in_future);
    }
}

TEST_F(TunnelLife, TheConfigurationCarriesTheDeviceAddresses) {
    service_->m_tunnelLocal.localIPv4 = htonl(0xC0A80102);
    service_->m_tunnelLocal.localIPv6[15] = 2;
    service_->m_tunnelLocal.learnedIPv4 = htonl(0xC0A80109);
    service_->m_tunnelLocal.learnedIPv6[15] = 9;
    ASSERT_EQ(Connect(answer_with_udp_port(4501)), 0);
    CClientConfig* config = manager_->clientConfig;
    ASSERT_NE(config, nullptr);
    EXPECT_EQ(config->m_localIPv4, htonl(0xC0A80102));
    EXPECT_EQ(config->m_localIPv6[15], 2);
    EXPECT_EQ(config->m_learnedLocalIPv4, htonl(0xC0A80109));
    EXPECT_EQ(config->m_learnedLocalIPv6[15], 9);
}

// The tunnel's address becomes the service's preferred address (what the
// HIP senders name as the client's address while the tunnel runs), stored
// for the user the gateway knows when the gateway lets the client ask for
// it again.
TEST_F(TunnelLife, TheTunnelAddressBecomesThePreferredAddressOfTheGatewayUser) {
    // The certificate user is expected when its flag is set or when the login name is empty, as in
    // the third case, where the flag is off. The last case has a user but an answer that forbids
    // asking for the address again.
    const struct Case {
        const char* name;
        bool useCertificateUser;
        const char* user;
        const char* certificateUser;
        const char* extra;     // more of the answer
        const char* storedAs;  // the user the address is stored for; null: not stored
    } cases[] = {
        {"login user", false, "bob", "cert-one", "", "bob"},
        {"certificate user in use", true, "carol", "cert-two", "", "cert-two"},
        {"no login user", false, "", "cert-three", "", "cert-three"},
        {"not preferred", false, "dave", "", "<ip-address-preferred>no</ip-address-preferred>", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One service runs through all cases, so the address from the previous case would
        // otherwise satisfy the check below.
        service_->SetPreferredIPText("");
        gateway_.bUseCCUser = c.useCertificateUser ? 1 : 0;
        // Bounded by the array's own size, so a long name would be cut short and still be
        // terminated.
        std::snprintf(gateway_.m_userName, sizeof gateway_.m_userName, "%s", c.user);
        std::snprintf(gateway_.m_szCCUserName, sizeof gateway_.m_szCCUserName, "%s", c.certificateUser);
        // Frees the copy made for the previous case before the pointer is overwritten; delete[] on
        // a null pointer does nothing.
        delete[] gateway_.m_pszRemoteHost;
        gateway_.m_pszRemoteHost = kov_strdup("gw.example");
        kovtest::LogCapture log(5);
        ASSERT_EQ(Connect(answer_with_udp_port(4501, c.extra)), 0);
        // Both hold the address even in the case that forbids storing it; only the stored setting
        // depends on the gateway's permission.
        EXPECT_STREQ(service_->GetPreferredIP().c_str(), "10.8.0.2");
        EXPECT_STREQ(manager_->m_preferredIp.c_str(), "10.8.0.2");
        // In the case that stores nothing, the lookup uses the login name "dave", the name the
        // address would have been stored under, to show that the setting is empty.
        const std::string user = c.storedAs ? c.storedAs : c.user;
        // The temporary that holds the value name lives until the end of this full statement, so
        // its text is still valid while Setting reads it.
        const std::string stored = Setting(CKovMSService::PreferredIPValueName("PreferredIP_", user.c_str(),
                                                                              "gw.example")
                                               .c_str());
        EXPECT_EQ(stored, c.storedAs ? "10.8.0.2" : "");
        EXPECT_EQ(log.contains("Set preferred IP 10.8.0.2 for gateway gw.example user " + user), c.storedAs != nullptr);
    }
}

TEST_F(TunnelLife, NoTunnelKindAvailableFailsWithItsReason) {
    manager_->ipsec.available = false;
    manager_->ssl.available = false;
    // The old build is what leads to the SSL tunnel: with a current build, the unavailable IPsec
    // tunnel would already end the attempt, and the SSL assertion would not be logged.
    manager_->m_nOsBuildNumber = 100;
    kovtest::LogCapture log(5);
    EXPECT_EQ(Connect(answer_with_udp_port(4501)), -1);
    EXPECT_TRUE(log.contains("m_vpn = CreateSSLTunnel() assertion failed", 2));
    EXPECT_FALSE(manager_->m_sslFailureReason.IsEmpty());
    EXPECT_EQ(manager_->m_vpn, nullptr);
}

TEST_F(TunnelLife, SetConfigReplacesTunnelAndConfigurationAndAFailedAnswerLeavesNeither) {
    ASSERT_EQ(Connect(answer_with_udp_port(4501)), 0);
    CClientConfig* first_config = manager_->clientConfig;
    ASSERT_NE(first_config, nullptr);
    EXPECT_TRUE(service_->IsDriverConnected());

    ASSERT_EQ(Connect(answer_with_udp_port(4501)), 0);
    // Two made and one stopped and deleted means that the first tunnel is gone and the second is
    // still running.
    EXPECT_EQ(manager_->ipsec_record.made.load(), 2);
    EXPECT_EQ(manager_->ipsec_record.stops.load(), 1);
    EXPECT_EQ(manager_->ipsec_record.deleted.load(), 1);
    {
        // The inner block releases the lock before the next Connect, so it is not held while the
        // manager takes the tunnel down.
        std::lock_guard guard(manager_->ipsec_record.lock);
        EXPECT_EQ(manager_->ipsec_record.config, manager_->clientConfig);
    }

    kovtest::LogCapture log(5);
    // The old tunnel and configuration are dropped even though the new answer brings no
    // replacement, so a refused answer does not leave the client on its former tunnel. The gateway
    // pointer is still set.
    EXPECT_EQ(Connect("<response status=\"error\"><error>refused</error></response>"), -1);
    EXPECT_TRUE(log.contains("Failed to set client config\n", 2));
    EXPECT_EQ(manager_->m_vpn, nullptr);
    EXPECT_EQ(manager_->clientConfig, nullptr);
    EXPECT_EQ(manager_->ipsec_record.deleted.load(), 2);
    EXPECT_EQ(manager_->m_gateway, &gateway_);
}

TEST_F(TunnelLife, ConnectWithoutAConfigurationFails) {
    kovtest::LogCapture log(5);
    EXPECT_EQ(manager_->ConnectVPN(), -1);
    // The failure comes before any tunnel is created, so there is nothing to clean up.
    EXPECT_EQ(manager_->ipsec_record.made.load(), 0);
    EXPECT_EQ(manager_->m_vpn, nullptr);
}

TEST_F(TunnelLife, DisconnectStopsAndDeletesTheTunnelOnceAndKeepsTheConfiguration) {
    ASSERT_EQ(Connect(answer_with_udp_port(4501)), 0);
    // Set by hand so that the check below can see DisconnectVPN reset it.
    manager_->SetNetworkConfigured(true);
    EXPECT_EQ(manager_->DisconnectVPN(), 0);
    EXPECT_EQ(manager_->m_vpn, nullptr);
    EXPECT_EQ(manager_->GetVpnPacketHandler(), nullptr);
    EXPECT_FALSE(manager_->m_bNetworkConfigured);
    EXPECT_EQ(manager_->ipsec_record.stops.load(), 1);
    EXPECT_EQ(manager_->ipsec_record.deleted.load(), 1);
    // The kept configuration is what allows the plain ConnectVPN at the end to succeed without a
    // new answer.
    EXPECT_NE(manager_->clientConfig, nullptr);
    // A second disconnect has nothing to do.
    EXPECT_EQ(manager_->DisconnectVPN(), 0);
    EXPECT_EQ(manager_->ipsec_record.stops.load(), 1);
    // A reconnect on the kept configuration.
    EXPECT_EQ(manager_->ConnectVPN(), 0);
    EXPECT_EQ(manager_->ipsec_record.made.load(), 2);
}

TEST_F(TunnelLife, ConnectOverARunningTunnelReplacesIt) {
    ASSERT_EQ(Connect(answer_with_udp_port(4501)), 0);
    CKovMSVpn* first = manager_->m_vpn;
    kovtest::LogCapture log(5);
    EXPECT_EQ(manager_->ConnectVPN(), 0);
    EXPECT_TRUE(log.contains("vpn was connected\n", 3));
    EXPECT_NE(manager_->m_vpn, nullptr);
    // The deletion count proves the replacement. Comparing with the old pointer would not, because
    // the new object may be given the address just freed.
    EXPECT_EQ(manager_->ipsec_record.deleted.load(), 1);
    (void)first;
}

TEST_F(TunnelLife, AnIpv6ChoiceWithoutAnIpv6AddressConnectsOverIpv4) {
    // The gateway's answer asks for IPv6 while the client has IPv4 only.
    ASSERT_EQ(Connect(answer_with_udp_port(4501, "<ipv6-connection>yes</ipv6-connection>")), 0);
    // The configuration keeps the IPv6 wish, so the switch to the IPv4 server address is made
    // while connecting and not while parsing the answer.
    ASSERT_TRUE(manager_->clientConfig->m_bUseIPv6);
    std::lock_guard guard(manager_->ipsec_record.lock);
    EXPECT_EQ(manager_->ipsec_record.server, "192.0.2.10");
}

TEST_F(TunnelLife, TheUserIsTheCertificateUserUnlessItIsBlank) {
    const struct {
        const char* cc_user;
        // A name that starts with a space counts as blank, so " cert" yields "alice", the name
        // given in SetUp, just as the empty one does.
        const char* expected;
    } cases[] = {{"", "alice"}, {" cert", "alice"}, {"cert-user", "cert-user"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cc_user);
        service_->m_signIn.SetGatewayCertificateUser(false, c.cc_user);
        ASSERT_EQ(Connect(answer_with_udp_port(4501)), 0);
        // Released at the end of each pass, before the next Connect replaces the tunnel.
        std::lock_guard guard(manager_->ipsec_record.lock);
        EXPECT_EQ(manager_->ipsec_record.user, c.expected);
    }
}

TEST_F(TunnelLife, TrafficEnforcementChecksumChangesOnlyWithTheExcludeLists) {
    service_->SetClientOs("Windows");
    service_->m_portalSettings.m_nTrafficEnforcement = 1;
    const std::string lists =
        "<exclude-split-tunneling-application><member>app.exe</member></exclude-split-tunneling-application>"
        "<exclude-split-tunneling-domain><member>example.test</member></exclude-split-tunneling-domain>";
    // Nothing was stored before, so the first answer with lists counts as a change.
    ASSERT_EQ(Connect(answer_with_udp_port(4501, lists)), 0);
    EXPECT_TRUE(manager_->m_bTrafficEnforcementChanged);
    const std::string stored = Setting("traffic-enforcement-config-checksum");
    // The stored text is 24 characters and a newline, and the newline is part of what is kept.
    EXPECT_EQ(stored.size(), 25u);
    EXPECT_EQ(stored.back(), '\n');

    // The same lists give the same checksum, so a reconnect alone must not report a change.
    ASSERT_EQ(Connect(answer_with_udp_port(4501, lists)), 0);
    EXPECT_FALSE(manager_->m_bTrafficEnforcementChanged);
    EXPECT_EQ(Setting("traffic-enforcement-config-checksum"), stored);

    // Dropping the lists is a change too, and it empties the setting instead of storing a checksum
    // of nothing.
    ASSERT_EQ(Connect(answer_with_udp_port(4501)), 0);
    EXPECT_TRUE(manager_->m_bTrafficEnforcementChanged);
    EXPECT_EQ(Setting("traffic-enforcement-config-checksum"), "");
}

TEST_F(TunnelLife, StopServerTakesTheTunnelDown) {
    ASSERT_EQ(Connect(answer_with_udp_port(4501)), 0);
    manager_->kovMSService = nullptr;  // never started: nothing of it to stop
    manager_->StopServer();
    EXPECT_EQ(manager_->m_vpn, nullptr);
    EXPECT_EQ(manager_->ipsec_record.deleted.load(), 1);
    // Put back so that the DisconnectVPN in TearDown runs with a service, as in the other tests.
    manager_->kovMSService = service_;
}

}  // namespace

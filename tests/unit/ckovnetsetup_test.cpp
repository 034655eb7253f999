// The virtual interface's settings as the channel gets them from a tunnel
// configuration, and the control manager's set-up around them.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <memory>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "tunnel/CKovMSVpn.h"
#include "tunnel/CKovNetSetup.h"
#include "service/IKovAgentSink.h"
#include "log_capture.h"

namespace {

using kovplatform::VpnRoute;

KovRoute4 r4(const char* text, uint8_t prefix) {
    KovRoute4 r{};
    inet_pton(AF_INET, text, &r.address);
    r.prefix = prefix;
    return r;
}

KovRoute6 r6(const char* text, uint8_t prefix) {
    KovRoute6 r{};
    inet_pton(AF_INET6, text, r.address);
    r.prefix = prefix;
    return r;
}

std::vector<std::string> texts(const std::vector<VpnRoute>& routes) {
    std::vector<std::string> out;
    for (const VpnRoute& r : routes)
        out.push_back(r.address + "/" + std::to_string(r.prefix_length));
    return out;
}

using Strings = std::vector<std::string>;

std::unique_ptr<CClientConfig> config4() {
    auto c = std::make_unique<CClientConfig>(nullptr, nullptr);
    c->m_strTunnelIPv4 = "10.99.0.2";
    c->m_strRemoteHost = "192.0.2.10";
    return c;
}

TEST(NetSetup, RoutesFromTheConfiguration) {
    {
        // 0.0.0.0 among the include routes stands alone; exclusions keep
        // their order and the gateway itself is excluded.
        auto c = config4();
        c->m_includeRoutes4 = {r4("10.0.0.0", 8), r4("0.0.0.0", 0), r4("172.16.0.0", 12)};
        c->m_excludeRoutes4 = {r4("10.1.0.0", 16), r4("10.2.3.4", 32)};
        KovInterfaceSettings s = CKovNetSetup::BuildSettings(*c, true);
        EXPECT_EQ(texts(s.routes.ipv4_inclusion_routes), Strings{"0.0.0.0/0"});
        EXPECT_EQ(texts(s.routes.ipv4_exclusion_routes), (Strings{"10.1.0.0/16", "10.2.3.4/32", "192.0.2.10/32"}));
        EXPECT_TRUE(s.routes.exclude_local_subnets);
        ASSERT_TRUE(s.ipv4);
        EXPECT_EQ(*s.ipv4, Strings{"10.99.0.2"});
        EXPECT_FALSE(s.ipv6);
    }
    {
        // Only a /0 stands alone: a full tunnel sent in halves keeps both,
        // with the routes beside them.
        auto c = config4();
        c->m_includeRoutes4 = {r4("0.0.0.0", 1), r4("10.0.0.0", 8), r4("128.0.0.0", 1)};
        EXPECT_EQ(texts(CKovNetSetup::BuildSettings(*c, true).routes.ipv4_inclusion_routes),
                  (Strings{"0.0.0.0/1", "10.0.0.0/8", "128.0.0.0/1"}));
        c->m_includeRoutes4 = {r4("10.0.0.0", 8), r4("0.0.0.0", 1), r4("128.0.0.0", 1), r4("0.0.0.0", 0)};
        EXPECT_EQ(texts(CKovNetSetup::BuildSettings(*c, true).routes.ipv4_inclusion_routes), Strings{"0.0.0.0/0"});
    }
    {
        // Both address kinds, a full tunnel each way: the gateway is
        // excluded over each family it is reached by, or the tunnel's own
        // packets would be routed into the tunnel.
        auto c = config4();
        c->m_strTunnelIPv6 = "fd99::2";
        c->m_strRemoteHostIPv6 = "2001:db8::10";
        c->m_includeRoutes4 = {r4("0.0.0.0", 0)};
        c->m_includeRoutes6 = {r6("fd00::", 16), r6("::", 0)};
        c->m_excludeRoutes6 = {r6("fd00:1::", 32)};
        KovInterfaceSettings s = CKovNetSetup::BuildSettings(*c, true);
        EXPECT_EQ(texts(s.routes.ipv4_exclusion_routes), Strings{"192.0.2.10/32"});
        EXPECT_EQ(texts(s.routes.ipv6_inclusion_routes), (Strings{"fd00::/16", "::/0"}));
        EXPECT_EQ(texts(s.routes.ipv6_exclusion_routes), (Strings{"fd00:1::/32", "2001:db8::10/128"}));
        // Without IPv6 on the device no IPv6 exclusion is passed; the IPv4
        // gateway stays excluded.
        s = CKovNetSetup::BuildSettings(*c, false);
        EXPECT_TRUE(s.routes.ipv6_exclusion_routes.empty());
        EXPECT_EQ(texts(s.routes.ipv4_exclusion_routes), Strings{"192.0.2.10/32"});
    }
    {
        // Routes of a family the gateway gives no address of are passed all
        // the same: the channel holds their networks back.
        auto c = config4();
        c->m_includeRoutes6 = {r6("2001:db8:8::", 64)};
        KovInterfaceSettings s = CKovNetSetup::BuildSettings(*c, true);
        EXPECT_FALSE(s.ipv6);
        EXPECT_EQ(texts(s.routes.ipv6_inclusion_routes), Strings{"2001:db8:8::/64"});
        c->m_strTunnelIPv4 = "";
        c->m_strTunnelIPv6 = "fd99::2";
        c->m_includeRoutes4 = {r4("10.8.0.0", 16)};
        s = CKovNetSetup::BuildSettings(*c, true);
        EXPECT_FALSE(s.ipv4);
        EXPECT_EQ(texts(s.routes.ipv4_inclusion_routes), Strings{"10.8.0.0/16"});
    }
    {
        // A dual-stack answer from a gateway reached over IPv4 only.
        auto c = config4();
        c->m_strTunnelIPv6 = "fd99::2";
        c->m_includeRoutes4 = {r4("0.0.0.0", 0)};
        c->m_includeRoutes6 = {r6("::", 0)};
        KovInterfaceSettings s = CKovNetSetup::BuildSettings(*c, true);
        EXPECT_EQ(texts(s.routes.ipv4_exclusion_routes), Strings{"192.0.2.10/32"});
        EXPECT_TRUE(s.routes.ipv6_exclusion_routes.empty());
    }
    {
        // Local subnets stay outside the tunnel unless the gateway forbids
        // direct access to them.
        auto c = config4();
        EXPECT_TRUE(CKovNetSetup::BuildSettings(*c, true).routes.exclude_local_subnets);
        c->m_bDLSA = true;
        EXPECT_FALSE(CKovNetSetup::BuildSettings(*c, true).routes.exclude_local_subnets);
    }
    {
        // IPv4 only, gateway reached over IPv6: excluded as an IPv6 host,
        // and its IPv4 address as well.
        auto c = config4();
        c->m_bUseIPv6 = true;
        c->m_strRemoteHostIPv6 = "2001:db8::10";
        KovInterfaceSettings s = CKovNetSetup::BuildSettings(*c, true);
        EXPECT_EQ(texts(s.routes.ipv4_exclusion_routes), Strings{"192.0.2.10/32"});
        EXPECT_EQ(texts(s.routes.ipv6_exclusion_routes), Strings{"2001:db8::10/128"});
    }
}

TEST(NetSetup, DomainNamesAndMtu) {
    struct Case {
        const char* name;
        std::vector<std::string> dns, suffixes;
        uint32_t mtu;
        Strings names;
        bool servers;
        uint32_t expected_mtu;
    };
    const Case cases[] = {
        {"no suffix: every name", {"10.99.0.53"}, {}, 0, {"."}, true, 1400},
        {"three suffixes", {"10.99.0.53", "10.99.0.54"}, {"a.example", "b.example", "c.example"}, 1300,
         {"a.example", "b.example", "c.example"}, true, 1300},
        {"a suffix without servers", {}, {"a.example"}, 1500, {"a.example"}, false, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = config4();
        for (const auto& d : c.dns)
            config->m_dns.push_back(d.c_str());
        for (const auto& s : c.suffixes)
            config->m_dnsSuffix.push_back(s.c_str());
        config->m_mtu = c.mtu;
        KovInterfaceSettings s = CKovNetSetup::BuildSettings(*config, true);
        ASSERT_TRUE(s.domains);
        Strings names;
        for (const auto& info : s.domains->domain_names) {
            names.push_back(info.name);
            EXPECT_EQ(info.dns_servers.has_value(), c.servers);
            if (info.dns_servers) {
                EXPECT_EQ(*info.dns_servers, Strings(c.dns.begin(), c.dns.end()));
            }
            EXPECT_TRUE(info.web_proxy_servers.empty());
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(s.mtu, c.expected_mtu);
    }
}

// The plug-in side as the set-up sees it.
class RecordingSink : public IKovAgentSink {
public:
    bool StartTunnelTransport(const std::optional<std::vector<std::string>>& ipv4,
                              const std::optional<std::vector<std::string>>&, const std::optional<std::vector<uint8_t>>&,
                              const kovplatform::VpnRouteAssignment& routes,
                              const std::optional<kovplatform::VpnDomainNameAssignment>&, uint32_t mtu) override {
        ++starts;
        started_ipv4 = ipv4;
        started_routes = routes;
        started_mtu = mtu;
        return start_result;
    }
    void OnConnectionFinished(bool connected, const char* message) override {
        finished.push_back(std::string(connected ? "ok: " : "failed: ") + message);
    }
    bool IsIPv6AddrAvailable() override { return ipv6; }
    int starts = 0;
    bool start_result = true;
    bool ipv6 = false;
    std::optional<std::vector<std::string>> started_ipv4;
    kovplatform::VpnRouteAssignment started_routes;
    uint32_t started_mtu = 0;
    std::vector<std::string> finished;
};

class NetworkSetUp : public ::testing::Test {
protected:
    void SetUp() override {
        g_controlManager = new CControlManager();
        manager_ = g_controlManager;
        manager_->SetAgentSink(&sink_);
        manager_->netSetup = new CKovNetSetup(nullptr);
    }
    void TearDown() override {
        manager_->clientConfig = nullptr;
        manager_->SetAgentSink(nullptr);
        delete manager_->ReplaceTunnel(nullptr);
        CControlManager::ReleaseInstance();
    }
    CControlManager* manager_ = nullptr;
    RecordingSink sink_;
};

TEST_F(NetworkSetUp, SetupNetworkStartsTheChannelOnce) {
    auto config = config4();
    config->m_mtu = 1320;
    config->m_strTunnelIPv6 = "fd99::2";
    config->m_excludeRoutes6 = {r6("fd00:1::", 32)};
    // Without a tunnel: nothing is started.
    manager_->clientConfig = config.get();
    {
        kovtest::LogCapture log;
        EXPECT_EQ(manager_->SetupNetwork(), -1);
        EXPECT_TRUE(log.contains("No need to SetupNetwork for empty vpn or config"));
        EXPECT_EQ(sink_.starts, 0);
    }
    auto* vpn = new CKovMSVpn(nullptr);
    vpn->m_fd = 7;
    manager_->ReplaceTunnel(vpn);
    EXPECT_EQ(manager_->SetupNetwork(), 0);
    EXPECT_EQ(sink_.starts, 1);
    EXPECT_EQ(sink_.started_mtu, 1320u);
    ASSERT_TRUE(sink_.started_ipv4);
    EXPECT_EQ(*sink_.started_ipv4, Strings{"10.99.0.2"});
    EXPECT_TRUE(sink_.started_routes.ipv6_exclusion_routes.empty());  // no IPv6 on the device
    EXPECT_EQ(config->m_tunnelFd, 7);
    EXPECT_EQ(manager_->m_bNetworkSetUp.load(), 1);
    EXPECT_TRUE(manager_->m_bNetworkConfigured);

    EXPECT_EQ(manager_->UnsetNetwork(), 0);
    EXPECT_EQ(manager_->m_bNetworkSetUp.load(), 0);
    EXPECT_FALSE(manager_->m_bNetworkConfigured);

    // A channel that does not start: the connect ends with its reason.
    sink_.start_result = false;
    kovtest::LogCapture log;
    EXPECT_EQ(manager_->SetupNetwork(), -1);
    EXPECT_EQ(sink_.finished, Strings{"failed: Cannot start tunnel."});
    EXPECT_TRUE(log.contains("InstallClientConfig() failed"));
    EXPECT_EQ(manager_->m_bNetworkSetUp.load(), 0);
}

// A gateway that hands out its own address as the tunnel's: the channel is
// never started, and the connect ends with the reason in one line.
TEST_F(NetworkSetUp, TunnelAddressOfTheGatewayIsRefusedBeforeTheChannelStarts) {
    auto config = config4();
    config->m_strTunnelIPv4 = config->m_strRemoteHost;
    manager_->clientConfig = config.get();
    manager_->ReplaceTunnel(new CKovMSVpn(nullptr));
    kovtest::LogCapture log;
    EXPECT_EQ(manager_->SetupNetwork(), -1);
    EXPECT_EQ(sink_.starts, 0);
    EXPECT_EQ(sink_.finished, Strings{"failed: tunnel address 192.0.2.10 refused: it is the gateway's address"});
    EXPECT_TRUE(log.contains("tunnel address 192.0.2.10 refused"));
}

}  // namespace

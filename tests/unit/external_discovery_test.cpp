// External gateway discovery on the discovery thread: no gateway, a pending
// manual choice, and the single gateway that is connected without a
// measurement (with its address-family retries).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CKovGatewayList.h"
#include "discovery_test_support.h"
#include "external_discovery_support.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

using kovtest::ScriptedExternalGateway;

class ExternalDiscovery : public ::testing::Test {
protected:
    ExternalDiscovery() {
        service_.m_gwList = new CKovGatewayList(&service_);
        service_.m_bUseIpv6 = false;
    }
    CKovGatewayList& list() { return *service_.m_gwList; }
    ScriptedExternalGateway* add(const char* host, const char* v4, const char* v6, int priority = 1) {
        auto* gateway = new ScriptedExternalGateway(&service_, host, v4, v6, priority);
        list().AddExternalGateway(gateway);
        return gateway;
    }

    kovtest::ServiceStateDir dir_;
    kovtest::DiscoveryService service_;
};

TEST_F(ExternalDiscovery, NoExternalGatewayIsNothingToDo) {
    kovtest::LogCapture log;
    EXPECT_EQ(list().DiscoverExternal(), 1);
    EXPECT_TRUE(log.contains("Gateway count is 0 for external network."));
    EXPECT_EQ(list().GetNetworkType(), KOV_NETWORK_EXTERNAL);
}

TEST_F(ExternalDiscovery, StartForgetsTheBestGatewayAndAllowsFallback) {
    ScriptedExternalGateway* only = add("gw1.test", "192.0.2.1", nullptr);
    only->script.tunnel_v4 = false;
    list().m_pBestGateway = only;
    only->m_bBestGateway = 1;
    list().m_bInvalidFormat = true;
    EXPECT_EQ(list().DiscoverExternal(), 0);
    EXPECT_EQ(list().m_pBestGateway, nullptr);
    EXPECT_EQ(only->m_bBestGateway, 0);
    EXPECT_FALSE(list().m_bInvalidFormat);
}

TEST_F(ExternalDiscovery, PendingManualChoiceIsConnectedWithoutMeasuring) {
    ScriptedExternalGateway* first = add("gw1.test", "192.0.2.1", nullptr);
    ScriptedExternalGateway* second = add("gw2.test", "192.0.2.2", nullptr);
    service_.SetPendingManualGateway("gw2.test");
    {
        kovtest::LogCapture log;
        EXPECT_EQ(list().DiscoverExternal(), 1);
        EXPECT_TRUE(log.contains("Connect to manual gateway gw2.test in network discovery", KOV_LEVEL_INFO));
    }
    EXPECT_EQ(list().m_pBestGateway, second);
    EXPECT_TRUE(first->tunnel_attempts.empty());
    EXPECT_EQ(second->tunnel_attempts.size(), 1u);
    EXPECT_FALSE(second->m_bMeasured);
    // The choice is used once.
    CString left;
    EXPECT_FALSE(service_.TakePendingManualGateway(left));

    // A manual choice whose tunnel fails: nothing connected.
    second->script.tunnel_v4 = false;
    service_.SetPendingManualGateway("gw2.test");
    EXPECT_EQ(list().DiscoverExternal(), 0);
    EXPECT_TRUE(first->tunnel_attempts.empty());
}

// One gateway: the source-address lookup, the manual-only and region tests,
// then the tunnel with one retry over the other family.
TEST_F(ExternalDiscovery, SingleGatewayTable) {
    struct Case {
        const char* name;
        const char* v4;
        const char* v6;
        bool prefer_ipv6;
        bool start_ipv6;  // the gateway's choice before the discovery
        int priority;
        bool manual;
        bool proxy;
        bool invalid_credential;
        ScriptedExternalGateway::Script script;
        int result;
        std::vector<bool> lookups;
        std::vector<bool> tunnels;
        const char* log_line;
    };
    const bool v4 = false, v6 = true;
    const Case cases[] = {
        {"connected over IPv4", "192.0.2.1", nullptr, false, false, 1, false, false, false, {}, 1, {v4}, {v4}, nullptr},
        {"manual only is not connected", "192.0.2.1", nullptr, false, false, 0, true, false, false, {}, 0, {v4}, {},
         "One external gateway is manual only"},
        {"priority 0 without the manual flag is connected", "192.0.2.1", nullptr, false, false, 0, false, false,
         false, {}, 1, {v4}, {v4}, nullptr},
        {"not selectable in the region", "192.0.2.1", nullptr, false, false, -2, false, false, false, {}, 0, {v4},
         {}, "One external gateway and the priority is -2, region does not match"},
        {"tunnel over IPv4 fails, retried over IPv6", "192.0.2.1", "2001:db8::1", false, false, 1, false, false,
         false, {true, true, false, true}, 1, {v4}, {v4, v6}, "Retry with ipv6"},
        {"tunnel over IPv6 fails, retried over IPv4", "192.0.2.1", "2001:db8::1", true, true, 1, false, false,
         false, {true, true, true, false}, 1, {v6}, {v6, v4}, "Retry with ipv4"},
        {"both families fail", "192.0.2.1", "2001:db8::1", false, false, 1, false, false, false,
         {true, true, false, false}, 0, {v4}, {v4, v6}, "Retry with ipv6"},
        {"no IPv6 remote host, no retry", "192.0.2.1", nullptr, false, false, 1, false, false, false,
         {true, true, false, true}, 0, {v4}, {v4}, "Do not retry ipv6. The remote host does not exists."},
        {"invalid credential, no retry", "192.0.2.1", "2001:db8::1", false, false, 1, false, false, true,
         {true, true, false, true}, 0, {v4}, {v4}, "Do not retry other ipv6 for invalid gateway credential"},
        {"no route over IPv4, IPv6 is used", "192.0.2.1", "2001:db8::1", false, false, 1, false, false, false,
         {false, true, true, true}, 1, {v4, v6}, {v6}, nullptr},
        {"no route over either family", "192.0.2.1", "2001:db8::1", false, false, 1, false, false, false,
         {false, false, true, true}, 0, {v4, v6}, {}, "Failed to get client ip for gateway gw.test."},
        {"no route over the family already switched to", "192.0.2.1", "2001:db8::1", false, true, 1, false, false,
         false, {true, false, true, true}, 0, {v6}, {}, "Already tried with ipv6"},
        {"no route, no other family: tried all the same", "192.0.2.1", nullptr, false, false, 1, false, false,
         false, {false, true, true, true}, 1, {v4}, {v4}, "Skip setting to use ipv6"},
        {"no route through a proxy: tried all the same", "192.0.2.1", "2001:db8::1", false, false, 1, false, true,
         false, {false, true, true, true}, 1, {v4}, {v4}, "ignore it because proxy present"},
        {"switched family does not retry the tunnel", "192.0.2.1", "2001:db8::1", false, false, 1, false, false,
         false, {false, true, true, false}, 0, {v4, v6}, {v6}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        list().Clear();
        service_.m_bUseIpv6 = c.prefer_ipv6;
        ScriptedExternalGateway* gateway = add("gw.test", c.v4, c.v6, c.priority);
        gateway->m_bUseIpv6 = c.start_ipv6 ? 1 : 0;
        gateway->m_bManual = c.manual ? 1 : 0;
        gateway->m_bInvalidUserCredential = c.invalid_credential ? 1 : 0;
        gateway->script = c.script;
        if (c.proxy) {
            ProxyParams proxy{};
            kov_strlcpy(proxy.host, "127.0.0.1", sizeof proxy.host);
            proxy.port = 3128;
            gateway->SetProxy(&proxy);
        }
        kovtest::LogCapture log;
        EXPECT_EQ(list().DiscoverExternal(), c.result);
        EXPECT_EQ(gateway->lookups, c.lookups);
        EXPECT_EQ(gateway->tunnel_attempts, c.tunnels);
        EXPECT_EQ(list().m_pBestGateway, c.result ? gateway : nullptr);
        EXPECT_TRUE(log.contains("One external gateway gw.test, priority="));
        if (c.log_line) {
            EXPECT_TRUE(log.contains(c.log_line)) << log.all();
        }
        // Nothing is measured for a single gateway.
        EXPECT_FALSE(gateway->m_bMeasured);
        EXPECT_EQ(list().GetSortedCount(), 0);
    }
}

}  // namespace

// External gateway discovery on the discovery thread: no gateway, a pending
// manual choice, the single gateway that is connected without a measurement
// (with its address-family retries), and several gateways measured with
// scripted probes: the preferred gateway, the fallback to the next pick, and
// the selection summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service/win10/CControlManagerWin10.h"
#include "gateway/CKovGatewayList.h"
#include "discovery_test_support.h"
#include "external_discovery_support.h"
#include "log_capture.h"
#include "gateway/kov_gateway_discovery.h"
#include "kov_server_msg.h"
#include "service_test_support.h"

namespace {

using kovtest::ScriptedExternalGateway;

// Runs DiscoverExternal() directly against scripted gateways. In these tests it returns 1 when a
// gateway was connected or the list was empty, and 0 when nothing got connected.
class ExternalDiscovery : public ::testing::Test {
protected:
    ExternalDiscovery() {
        service_.m_gwList = new CKovGatewayList(&service_);
        // Starts from IPv4, so the family of the first lookup is known; the table test sets the
        // preference per row.
        service_.Portal().Address().SetUseIpv6(false);
    }
    // The last connected gateway is kept outside the service, so a name left here could reach the
    // next test; one test checks that it is empty.
    ~ExternalDiscovery() override { kov_set_last_connected_gateway(""); }
    CKovGatewayList& list() { return *service_.m_gwList; }
    // A null v6 means that the host has no IPv6 address. The gateway is handed to the list; tests
    // keep the pointer to script and inspect it and do not delete it.
    ScriptedExternalGateway* add(const char* host, const char* v4, const char* v6, int priority = 1) {
        auto* gateway = new ScriptedExternalGateway(&service_, host, v4, v6, priority);
        list().AddExternalGateway(gateway);
        return gateway;
    }

    // Order matters: the state directory must exist before the service is constructed and outlive
    // it.
    kovtest::ServiceStateDir dir_;
    kovtest::DiscoveryService service_;
};

TEST_F(ExternalDiscovery, NoExternalGatewayIsNothingToDo) {
    kovtest::LogCapture log;
    // An empty list counts as done, so the result is 1 and not the 0 of a failed connect.
    EXPECT_EQ(list().DiscoverExternal(), 1);
    EXPECT_TRUE(log.contains("Gateway count is 0 for external network."));
    EXPECT_EQ(list().GetNetworkType(), KOV_NETWORK_EXTERNAL);
}

TEST_F(ExternalDiscovery, StartForgetsTheBestGatewayAndAllowsFallback) {
    ScriptedExternalGateway* only = add("gw1.test", "192.0.2.1", nullptr);
    // With the tunnel failing, nothing sets the best gateway again, so the checks see the reset
    // done by the discovery itself.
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
    // Taking the choice clears it, so a later discovery selects normally again.
    EXPECT_FALSE(service_.TakePendingManualGateway(left));

    // A manual choice whose tunnel fails: nothing connected.
    second->script.tunnel_v4 = false;
    service_.SetPendingManualGateway("gw2.test");
    // A failed manual choice ends the discovery; the first gateway is not used as a substitute.
    EXPECT_EQ(list().DiscoverExternal(), 0);
    EXPECT_TRUE(first->tunnel_attempts.empty());
}

// One gateway: the source-address lookup, the manual-only and region tests,
// then the tunnel with one retry over the other family.
TEST_F(ExternalDiscovery, SingleGatewayTable) {
    // One row per path through the single-gateway case. The lookups and tunnels vectors record the
    // attempts in order, false for IPv4 and true for IPv6, so they check order and count as well
    // as the outcome.
    struct Case {
        const char* name;
        const char* v4;
        const char* v6;
        // Together with start_ipv6 this tells whether a switch has already happened: preferring
        // IPv4 while starting on IPv6 means that the one switch is used up.
        bool prefer_ipv6;
        bool start_ipv6;  // the gateway's choice before the discovery
        int priority;
        bool manual;
        bool proxy;
        bool invalid_credential;
        // In order: lookup over IPv4, lookup over IPv6, tunnel over IPv4, tunnel over IPv6. The
        // empty default lets the attempts succeed.
        ScriptedExternalGateway::Script script;
        int result;
        std::vector<bool> lookups;
        std::vector<bool> tunnels;
        const char* log_line;
    };
    const bool v4 = false, v6 = true;
    // The family changes at most once per discovery. With no IPv4 route the lookup moves to IPv6,
    // giving lookups {v4, v6} and tunnels {v6}; if that tunnel fails, IPv4 is not tried again
    // although its tunnel would work. A failed lookup is not final when there is no second family
    // or a proxy is set: the tunnel is then tried anyway. Priority 0 blocks a gateway only
    // together with the manual flag, while -2 blocks it by itself, both after the lookup.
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
        // The rows share one service; clearing the list leaves exactly one gateway, which selects
        // the path without measurement.
        list().Clear();
        service_.Portal().Address().SetUseIpv6(c.prefer_ipv6);
        ScriptedExternalGateway* gateway = add("gw.test", c.v4, c.v6, c.priority);
        // Set after construction so that the row, not the portal preference, decides the starting
        // family.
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
        // A fresh capture per row, so a line logged by an earlier row cannot satisfy this one.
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

// Several gateways: each measured by its own thread with a scripted probe.
TEST_F(ExternalDiscovery, TheFastestGatewayIsConnectedAndSummarised) {
    ScriptedExternalGateway* slow = add("slow.test", "192.0.2.1", nullptr);
    ScriptedExternalGateway* fast = add("fast.test", "192.0.2.2", nullptr);
    ScriptedExternalGateway* down = add("down.test", "192.0.2.3", nullptr);
    ScriptedExternalGateway* manual = add("manual.test", "192.0.2.4", nullptr, 0);
    ScriptedExternalGateway* region = add("region.test", "192.0.2.5", nullptr, -2);
    manual->m_bManual = 1;
    slow->answer_after(300);
    fast->answer_after(100);
    down->never_answer();
    // These two would answer in 1 ms and beat the others if they were probed, so a missing
    // exclusion would show.
    manual->answer_after(1);
    region->answer_after(1);
    kovtest::LogCapture log;
    EXPECT_EQ(list().DiscoverExternal(), 1);
    EXPECT_EQ(list().m_pBestGateway, fast);
    EXPECT_EQ(fast->tunnel_attempts.size(), 1u);
    EXPECT_TRUE(slow->tunnel_attempts.empty());
    // Manual-only and region-excluded gateways are not probed.
    EXPECT_TRUE(manual->probe_timeouts.empty());
    EXPECT_TRUE(region->probe_timeouts.empty());
    // 0xFFFFFFFF marks a gateway without a usable response time; the cast makes the comparison
    // unsigned.
    EXPECT_EQ(static_cast<uint32_t>(manual->m_nResponseTime), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<uint32_t>(region->m_nResponseTime), 0xFFFFFFFFu);
    EXPECT_STREQ(down->m_strLastError.c_str(), "TCP connection failed");
    // The measured order holds the two that answered, in either order.
    ASSERT_EQ(list().GetSortedCount(), 2);
    // Probes run on separate threads, so the check asks for two different entries and no fixed
    // order.
    EXPECT_NE(list().GetSortedGateway(0), list().GetSortedGateway(1));
    EXPECT_TRUE(log.contains("slow.test \t\t300ms"));
    EXPECT_TRUE(log.contains("fast.test \t\t100ms"));
    EXPECT_STREQ(kov_last_connected_gateway().c_str(), "fast.test");
    // Reading one entry: fast.test(1-5-100-20) is priority 1, 5 for TCP, 100 for SSL and weight
    // 20. down.test was probed without success and shows zeros; the two unprobed gateways are
    // absent from the text.
    EXPECT_EQ(kov_selection_summary(list()),
              "Gateway selection(Priority-TCP-SSL-Weight): slow.test(1-5-300-120), fast.test(1-5-100-20), "
              "down.test(1-0-0-0). \n");
}

TEST_F(ExternalDiscovery, NothingAnswersNothingIsConnected) {
    add("a.test", "192.0.2.1", nullptr)->never_answer();
    add("b.test", "192.0.2.2", nullptr)->never_answer();
    kovtest::LogCapture log;
    EXPECT_EQ(list().DiscoverExternal(), 0);
    EXPECT_EQ(list().m_pBestGateway, nullptr);
    EXPECT_TRUE(log.contains("=========== Sorting result ============="));
    EXPECT_TRUE(log.contains("number of successfully returned gateways is 0", KOV_LEVEL_ERROR));
    // The list holds just what add() put there, so the cast back to the scripted type is valid.
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(static_cast<ScriptedExternalGateway*>(list().GetExternalGateway(i))->tunnel_attempts.empty());
}

TEST_F(ExternalDiscovery, OnlyManualGatewaysMeasureNothing) {
    ScriptedExternalGateway* a = add("a.test", "192.0.2.1", nullptr, 0);
    // Not manual: this one is excluded by its priority of -2, so both reasons for exclusion occur
    // here.
    ScriptedExternalGateway* b = add("b.test", "192.0.2.2", nullptr, -2);
    a->m_bManual = 1;
    kovtest::LogCapture log;
    EXPECT_EQ(list().DiscoverExternal(), 0);
    EXPECT_TRUE(log.contains("There is no gateway suitable to discovery"));
    EXPECT_TRUE(a->probe_timeouts.empty() && b->probe_timeouts.empty());
}

TEST_F(ExternalDiscovery, PreferredGatewayThatAnswersWinsOverAFasterOne) {
    ScriptedExternalGateway* fast = add("fast.test", "192.0.2.1", nullptr);
    ScriptedExternalGateway* preferred = add("preferred.test", "192.0.2.2", nullptr, 3);
    fast->answer_after(50);
    preferred->answer_after(900);
    service_.SetPreferredGateway("preferred.test");
    service_.m_gatewayChoice.SetPreferredSource(1);  // from the agent's portal request: not a user choice
    // Source 1 does not override the measurement, so the 50 ms gateway beats the 900 ms one. The
    // discovery then sets the source to 0, which lets the same stored preference count as the
    // user's in the next run.
    EXPECT_EQ(list().DiscoverExternal(), 1);
    EXPECT_EQ(list().m_pBestGateway, fast);
    EXPECT_EQ(service_.m_gatewayChoice.PreferredSource(), 0);

    // The user's choice: it wins although slower and of a worse priority.
    kovtest::LogCapture log;
    EXPECT_EQ(list().DiscoverExternal(), 1);
    EXPECT_EQ(list().m_pBestGateway, preferred);
    // The win shows in the preferred gateway's own figures: its priority goes from 3 to 1 and its
    // response time is 1 instead of the scripted 900, ahead of the other's 50.
    EXPECT_EQ(preferred->m_nPriority, 1);
    EXPECT_EQ(preferred->m_nResponseTime, 1);
    EXPECT_TRUE(log.contains("pg, prefer gateway connected"));
    EXPECT_EQ(service_.count_replies(KOV_SERVER_GATEWAY_FAILED), 0);
}

TEST_F(ExternalDiscovery, FailedPreferredGatewayFallsBackToTheBestAvailable) {
    ScriptedExternalGateway* fast = add("fast.test", "192.0.2.1", nullptr);
    ScriptedExternalGateway* preferred = add("preferred.test", "192.0.2.2", nullptr);
    ScriptedExternalGateway* other = add("other.test", "192.0.2.3", nullptr);
    fast->answer_after(50);
    preferred->answer_after(900);
    other->answer_after(200);
    preferred->script.tunnel_v4 = false;
    fast->script.tunnel_v4 = false;
    // A counter shared by the gateways numbers the tunnel attempts across them. They hold a
    // pointer to this local, so no tunnel may be started after the test body returns.
    std::atomic<int> order{0};
    for (ScriptedExternalGateway* g : {fast, preferred, other})
        g->tunnel_order = &order;
    service_.SetPreferredGateway("preferred.test");
    kovtest::LogCapture log;
    EXPECT_EQ(list().DiscoverExternal(), 1);
    // The preferred one first, then by weight: fast (fails), then other.
    EXPECT_EQ(preferred->order_of_attempt, std::vector<int>{1});
    EXPECT_EQ(fast->order_of_attempt, std::vector<int>{2});
    EXPECT_EQ(other->order_of_attempt, std::vector<int>{3});
    EXPECT_EQ(list().m_pBestGateway, other);
    // Failed gateways take no part in a later pick.
    EXPECT_EQ(static_cast<uint32_t>(preferred->m_nResponseTime), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<uint32_t>(fast->m_nResponseTime), 0xFFFFFFFFu);
    EXPECT_TRUE(log.contains("pg, create vpn tunnel failed, fall back now!"));
    EXPECT_TRUE(log.contains("pg, preferred gateway did not connect and other gateway connect success!"));
    // Two gateways failed, but there is one reply, and its details name the preferred gateway; the
    // failure of fast.test is not reported.
    EXPECT_EQ(service_.count_replies(KOV_SERVER_GATEWAY_FAILED), 1);
    const KovConnectNotes::GatewayFailure failure = service_.ConnectNotes().TakeGatewayFailure();
    EXPECT_STREQ(failure.type.c_str(), "preferred");
    EXPECT_STREQ(failure.name.c_str(), "preferred.test");
    EXPECT_NE(std::string(failure.error.c_str()).find("Connecting to Best Available gateway."),
              std::string::npos);
}

TEST_F(ExternalDiscovery, FallbackStopsOnceThePlatformHasTheTransport) {
    auto* manager = new CControlManagerWin10();
    g_controlManager = manager;
    // Releases the global manager on leaving the test, so it does not carry over to later ones.
    struct Release {
        ~Release() { CControlManager::ReleaseInstance(); }
    } release;
    ScriptedExternalGateway* first = add("first.test", "192.0.2.1", nullptr);
    ScriptedExternalGateway* second = add("second.test", "192.0.2.2", nullptr);
    first->answer_after(10);
    second->answer_after(20);
    first->script.tunnel_v4 = false;
    // The tunnel's transport reached the platform before the attempt failed.
    first->on_tunnel = [manager] { manager->m_bFallbackAllowed = false; };
    EXPECT_EQ(list().DiscoverExternal(), 0);
    EXPECT_EQ(first->tunnel_attempts.size(), 1u);
    EXPECT_TRUE(second->tunnel_attempts.empty());

    // The next discovery allows fallback again.
    first->on_tunnel = nullptr;
    // The first gateway still fails, as its script is unchanged; reaching the second shows that
    // the cleared flag did not outlast the previous discovery.
    EXPECT_EQ(list().DiscoverExternal(), 1);
    EXPECT_EQ(list().m_pBestGateway, second);
}

TEST_F(ExternalDiscovery, FallbackEndsWithEveryGatewayTried) {
    std::vector<ScriptedExternalGateway*> gateways;
    for (int i = 0; i < 4; ++i) {
        const std::string host = "gw" + std::to_string(i) + ".test";
        const std::string address = "192.0.2." + std::to_string(i + 1);
        gateways.push_back(add(host.c_str(), address.c_str(), nullptr));
        gateways.back()->answer_after(static_cast<uint32_t>(100 * (i + 1)));
        gateways.back()->script.tunnel_v4 = false;
    }
    kovtest::LogCapture log;
    EXPECT_EQ(list().DiscoverExternal(), 0);
    // One attempt per gateway shows that a failed one leaves the pick; otherwise the fastest would
    // be chosen again and the fallback would not end.
    for (ScriptedExternalGateway* g : gateways)
        EXPECT_EQ(g->tunnel_attempts.size(), 1u);
    EXPECT_TRUE(log.contains("Tunnel creation failed after multiple gateways were tried"));
    EXPECT_STREQ(kov_last_connected_gateway().c_str(), "");
}

TEST_F(ExternalDiscovery, APendingRediscoveryConnectsNothing) {
    ScriptedExternalGateway* a = add("a.test", "192.0.2.1", nullptr);
    ScriptedExternalGateway* b = add("b.test", "192.0.2.2", nullptr);
    a->answer_after(10);
    b->answer_after(20);
    // Both gateways would connect, so the absent attempts come from this flag: another discovery
    // is due, and this one must not set up a tunnel.
    service_.SetRedoNetworkDiscover();
    kovtest::LogCapture log;
    EXPECT_EQ(list().DiscoverExternal(), 0);
    EXPECT_TRUE(a->tunnel_attempts.empty() && b->tunnel_attempts.empty());
    EXPECT_TRUE(log.contains("Need to do network discovery. Skip this one."));
}

TEST(SelectionSummary, LongListsAreCutAtTheBuffer) {
    kovtest::ServiceStateDir dir;
    kovtest::TestService service;
    CKovGatewayList list(&service);
    EXPECT_EQ(kov_selection_summary(list), "Gateway selection(Priority-TCP-SSL-Weight): \n");
    // No discovery runs here, so the figures are written by hand. An entry is up to 85 characters,
    // 70 of description plus "(1-12-345-67)" and ", ", so 40 entries far exceed the 2047 that fit.
    for (int i = 0; i < 40; ++i) {
        auto* gateway = new CKovGateway(&service, "gw.test");
        std::string description(70, static_cast<char>('a' + i % 26));
        kov_strlcpy(gateway->m_szDescription, description.c_str(), sizeof gateway->m_szDescription);
        gateway->m_bMeasured = 1;
        gateway->m_nPriority = 1;
        gateway->m_nTcpConnectTime = 12;
        gateway->m_nHandshakeTime = 345;
        gateway->m_nSelectionWeight = 67;
        list.AddExternalGateway(gateway);
    }
    const std::string text = kov_selection_summary(list);
    EXPECT_EQ(text.size(), 2047u);
    // Even when cut, the text keeps its closing period and newline, so room for them must be held
    // back from the entries.
    EXPECT_EQ(text.substr(text.size() - 2), ".\n");
    EXPECT_EQ(text.rfind("Gateway selection(Priority-TCP-SSL-Weight): ", 0), 0u);
}

}  // namespace

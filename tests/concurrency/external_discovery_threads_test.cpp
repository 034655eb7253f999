// The measuring threads of the external discovery: 70 selectable gateways
// with scripted probes, of which the first 64 are measured, each by its own
// thread, and every thread has ended and been joined when the discovery
// returns (run again under ThreadSanitizer).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/CKovGatewayList.h"
#include "control_manager_cycle.h"
#include "discovery_test_support.h"
#include "external_discovery_support.h"
#include "gateway/kov_gateway_discovery.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

using kovtest::ScriptedExternalGateway;

TEST(ExternalDiscoveryThreads, SeventyGatewaysSixtyFourMeasuredAllJoined) {
    kovtest::ServiceStateDir dir;
    kovtest::DiscoveryService service;
    service.Portal().Address().SetUseIpv6(false);
    auto* list = new CKovGatewayList(&service);
    service.m_gwList = list;
    std::vector<ScriptedExternalGateway*> gateways;
    for (int k = 0; k < 70; ++k) {
        const std::string host = "gw" + std::to_string(k) + ".test";
        const std::string address = "192.0.2." + std::to_string(k + 1);
        auto* gateway = new ScriptedExternalGateway(&service, host.c_str(), address.c_str(), nullptr);
        // Later gateways answer faster; the last six would be the fastest
        // of all, but are beyond the limit.
        gateway->answer_after(k < 64 ? static_cast<uint32_t>(1000 - k) : 1u);
        list->AddExternalGateway(gateway);
        gateways.push_back(gateway);
    }
    int threadsBefore = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // After the first round: a sanitizer's own helper thread starts
        // with the process's first thread and stays.
        if (round == 1)
            threadsBefore = kovtest::settled_thread_count();
        kovtest::LogCapture log;
        EXPECT_EQ(list->DiscoverExternal(), 1);
        EXPECT_EQ(kovtest::g_live_probes.load(), 0);
        int measured = 0;
        for (int k = 0; k < 70; ++k) {
            ScriptedExternalGateway* gateway = gateways[static_cast<size_t>(k)];
            if (k < 64) {
                EXPECT_EQ(gateway->probe_timeouts.size(), static_cast<size_t>(round + 1)) << k;
                EXPECT_EQ(gateway->m_nResponseTime, 1000 - k) << k;
            } else {
                EXPECT_TRUE(gateway->probe_timeouts.empty()) << k;
                EXPECT_EQ(static_cast<uint32_t>(gateway->m_nResponseTime), 0xFFFFFFFFu) << k;
            }
            measured += gateway->m_bMeasured;
        }
        EXPECT_EQ(measured, 64);
        // Every measuring thread appended its gateway before it ended.
        EXPECT_EQ(list->GetSortedCount(), 64);
        EXPECT_EQ(list->m_pBestGateway, gateways[63]);
        size_t limitLines = 0;
        for (const std::string& message : log.messages())
            limitLines += message.find("only support up to 64 auto discovery gateways") != std::string::npos;
        EXPECT_EQ(limitLines, 1u);
        EXPECT_TRUE(log.contains("all threads should exit."));
    }
    EXPECT_TRUE(kovtest::thread_count_returns_to(threadsBefore));
    kov_set_last_connected_gateway("");
}

}  // namespace

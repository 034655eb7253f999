// The HIP report thread's cycle run alone: a fake host information host and
// a fake list sender stand in for the service and the gateways, with the
// real signals, discovery trigger, mode, host information and identities. A
// wanted report goes once to the gateways of the network, with the device's
// and the user's names; nothing goes after a stop; the results of a round
// that a new discovery replaced are dropped.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_agent_notifier.h"
#include "fake_hip_list_sender.h"
#include "fake_host_information_host.h"
#include "gateway/CKovGateway.h"
#include "gateway/CKovGatewayList.h"
#include "gateway/kov_discovery_state.h"
#include "gateway/kov_discovery_trigger.h"
#include "hip/CKovHipCollect.h"
#include "hip/kov_hip_report.h"
#include "hip/kov_hip_reporter.h"
#include "hip/kov_host_information.h"
#include "kov_network_kind.h"
#include "kov_server_msg.h"
#include "kov_service_mode.h"
#include "kov_service_signals.h"
#include "kov_user_identity.h"
#include "kov_util.h"
#include "kovplatform/event.h"

namespace {

using kovplatform::Event;
using kovplatform::EventReset;

// A gateway of a list; best: it holds the session; manual: chosen by hand.
CKovGateway* add_gateway(CKovGatewayList& list, const char* host, bool internal, bool best, bool manual = false) {
    auto* gateway = new CKovGateway(nullptr, host);
    gateway->m_bManual = manual ? 1 : 0;
    if (internal)
        list.AddInternalGateway(gateway);
    else
        list.AddExternalGateway(gateway);
    if (best)
        list.m_pBestGateway = gateway;
    return gateway;
}

class HipReporterTest : public ::testing::Test {
protected:
    HipReporterTest() {
        signals_.m_hThreadsQuitEvent = quit_.get();
        signals_.m_hNetworkDiscoverEvent = discoverWanted_.get();
        signals_.m_hNetworkDiscoverReadyEvent = discoverReady_.get();
        threads_.CreateEvents();
        threads_.Collector() = &collector_;
        KovHipHostFacts facts;
        facts.clientVersion = "6.2.1";
        facts.hostName = "lab-host-01";
        facts.nicBlock = kov_hip_empty_nic_block();
        collector_.StoreReport(kov_hip_build_report(facts).c_str());

        kov_strlcpy(user_.m_userName, "alice", sizeof user_.m_userName);
        kov_strlcpy(user_.m_domainName, "lab", sizeof user_.m_domainName);
        host_.device.m_strSerialNumber = "SN-4711";
        kov_strlcpy(host_.device.m_computerNameEncoded, "lab-host-01", sizeof host_.device.m_computerNameEncoded);
        host_.device.SetHostId("host-id-1");
        host_.choice.SetPreferredTunnelIpv4("192.0.2.10");
        host_.hipState.SetManagedStatus(1);

        // The live list and the copy the report goes through name the same
        // gateways, as the service's copy does.
        host_.choice.ListSlot() = &live_;
        host_.makeCopy = [this] {
            auto copy = std::make_unique<CKovGatewayList>(nullptr);
            add_gateway(*copy, "gw-ext.example", false, bestInternal_ ? false : true, manualBest_);
            add_gateway(*copy, "gw-int.example", true, bestInternal_);
            return copy;
        };
        add_gateway(live_, "gw-ext.example", false, true);
        add_gateway(live_, "gw-int.example", true, false);
        // The gateways of the copy mark what they were sent, as the real
        // senders do.
        sender_.onSend = [](CKovGatewayList& list) {
            for (int i = 0; i < list.GetExternalCount(); ++i)
                list.GetExternalGateway(i)->m_strLastHipSentTime = "sent";
        };
        reporter_.SetListSender(&sender_);
    }
    ~HipReporterTest() override { threads_.Collector() = nullptr; }

    // A report is wanted and the discovery reached its result.
    void WantReport() {
        threads_.ReportWanted();
        discovery_.SignalReady();
    }

    std::unique_ptr<Event> quit_ = std::make_unique<Event>(EventReset::Manual);
    std::unique_ptr<Event> discoverWanted_ = std::make_unique<Event>(EventReset::Auto);
    std::unique_ptr<Event> discoverReady_ = std::make_unique<Event>(EventReset::Manual);
    KovServiceSignals signals_;
    KovDiscoveryState discoveryState_;
    KovGatewayChoice discoveryChoice_;
    std::recursive_mutex serialLock_;
    KovDiscoveryTrigger discovery_{signals_, discoveryState_, agent_, discoveryChoice_, serialLock_, [this] {
                                       std::lock_guard lock(serialLock_);
                                       ++signals_.m_nNetworkDiscoverSN;
                                   }};
    KovServiceMode mode_;
    KovHostInformation threads_;
    CKovHipCollect collector_{nullptr, nullptr, nullptr, nullptr};
    KovUserIdentity user_;
    kovtest::FakeHostInformationHost host_;
    kovtest::FakeHipListSender sender_;
    kovtest::FakeAgentNotifier agent_;
    CKovGatewayList live_{nullptr};
    bool bestInternal_ = false;
    bool manualBest_ = false;
    KovHipReporter reporter_{host_,        signals_, discovery_, mode_,          threads_,
                            host_.device, user_,    agent_,     host_.location, host_.choice};
};

TEST_F(HipReporterTest, WantedReportGoesOnceToTheConnectedGateway) {
    host_.location.SetKind(KOV_NETWORK_EXTERNAL);
    discovery_.RaiseSerial();
    WantReport();
    ASSERT_TRUE(reporter_.RunHipReportCycle());

    const auto sends = sender_.sends();
    ASSERT_EQ(sends.size(), 1u);
    const auto& sent = sends[0];
    EXPECT_FALSE(sent.internal);
    EXPECT_EQ(sent.bestGateway, "gw-ext.example");
    EXPECT_EQ(sent.serial, 1);
    EXPECT_EQ(sent.ipv4, "192.0.2.10");
    EXPECT_NE(sent.head.find("<user-name>alice</user-name>"), std::string::npos) << sent.head;
    EXPECT_NE(sent.head.find("<host-name>lab-host-01</host-name>"), std::string::npos) << sent.head;
    EXPECT_NE(sent.head.find("<host-id>host-id-1</host-id>"), std::string::npos) << sent.head;
    EXPECT_NE(sent.head.find("<md5-sum>" + sent.digest + "</md5-sum>"), std::string::npos) << sent.head;
    EXPECT_NE(sent.report.find("SN-4711"), std::string::npos) << "the managed block names the device";
    // The gateway's result is back in the live list, and the client is told.
    EXPECT_EQ(std::string(live_.GetExternalGateway(0)->m_strLastHipSentTime.c_str()), "sent");
    EXPECT_EQ(agent_.Asked(), std::vector<std::string>{"SendResponseToClient " + std::to_string(KOV_SERVER_STATUS)});

    // The wish was taken: after a stop the next cycle ends without a send.
    signals_.Quit();
    EXPECT_FALSE(reporter_.RunHipReportCycle());
    EXPECT_EQ(sender_.sends().size(), 1u);
}

// A stop while a wanted report waits for the discovery ends the cycle.
TEST_F(HipReporterTest, NothingIsSentAfterAStop) {
    host_.location.SetKind(KOV_NETWORK_EXTERNAL);
    threads_.ReportWanted();
    threads_.SignalQuit();
    EXPECT_FALSE(reporter_.RunHipReportCycle());
    EXPECT_TRUE(sender_.sends().empty());
    EXPECT_EQ(host_.copiesTaken.load(), 0);
}

TEST_F(HipReporterTest, ResultsOfAReplacedDiscoveryRoundAreDropped) {
    host_.location.SetKind(KOV_NETWORK_EXTERNAL);
    sender_.onSend = [this](CKovGatewayList& list) {
        list.GetExternalGateway(0)->m_strLastHipSentTime = "sent";
        discovery_.RaiseSerial();  // a new discovery round starts meanwhile
    };
    WantReport();
    ASSERT_TRUE(reporter_.RunHipReportCycle());
    ASSERT_EQ(sender_.sends().size(), 1u);
    EXPECT_TRUE(live_.GetExternalGateway(0)->m_strLastHipSentTime.IsEmpty());
    EXPECT_EQ(agent_.Asked(), std::vector<std::string>{"SendResponseToClient " + std::to_string(KOV_SERVER_STATUS)});
}

// Which gateways a report goes to, by the network and the session's gateway.
struct RouteCase {
    const char* name;
    int network;
    bool manualBest;    // the session's gateway was chosen by hand
    bool agentEnabled;
    int external;       // sends to the external gateways
    int internal;       // sends to the internal gateways
};

class HipReportRouteTest : public HipReporterTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(HipReportRouteTest, ReportGoesToTheGatewaysOfTheNetwork) {
    const RouteCase& c = GetParam();
    host_.location.SetKind(c.network);
    manualBest_ = c.manualBest;
    mode_.SetAgentEnabled(c.agentEnabled);
    WantReport();
    ASSERT_TRUE(reporter_.RunHipReportCycle());
    EXPECT_EQ(sender_.count(false), c.external);
    EXPECT_EQ(sender_.count(true), c.internal);
    for (const auto& sent : sender_.sends())
        if (sent.internal) {
            EXPECT_EQ(sent.maxDelayMs, KovHipReporter::GetHipMaxSendingDelaySeconds() * 1000);
        }
}

INSTANTIATE_TEST_SUITE_P(
    Networks, HipReportRouteTest,
    ::testing::Values(RouteCase{"External", KOV_NETWORK_EXTERNAL, false, true, 1, 0},
                      RouteCase{"Internal", KOV_NETWORK_INTERNAL, false, true, 0, 1},
                      RouteCase{"InternalWithManualGateway", KOV_NETWORK_INTERNAL, true, true, 1, 1},
                      RouteCase{"Unknown", KOV_NETWORK_UNKNOWN, false, true, 0, 0},
                      RouteCase{"AgentDisabled", KOV_NETWORK_EXTERNAL, false, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

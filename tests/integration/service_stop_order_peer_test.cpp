// The service's stops against the test gateway: the HIP report thread's
// exchanges end before a stop logs out of the gateway, so no HIP request
// reaches the gateway after the logout. Both stops are run: the final one
// (StopServer) and the stop of the workers (StopThreads, as a disconnect or
// a new portal connect runs it under the request lock).
//
// On an external network the HIP report thread sends to the best gateway
// itself; on an internal one it runs a sender thread per internal gateway.
// The gateway sits behind a relay that holds the HIP report's connection
// until a later connection (the logout) has been carried to its end. A stop
// that logged out while the report was on its way would let the report
// follow the logout; a stop that ends the HIP threads first cancels the
// held exchange, and the logout is the gateway's last request.
//
// A user's disconnect leaves the HIP threads running (the user may connect
// again) and logs out of the gateway at once: the logout breaks in on the
// held report, which then never reaches the gateway either.
//
// After its logouts the stop tells the plug-in of a gateway that did not
// confirm its logout.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "hip/CKovHipCollect.h"
#include "gateway_peer_session.h"
#include "holding_relay.h"
#include "hip/kov_hip_report.h"
#include "log_capture.h"

namespace {

using kovtest::HoldingRelay;

constexpr char kCheck[] = "/ssl-vpn/hipreportcheck.esp";
constexpr char kReport[] = "/ssl-vpn/hipreport.esp";
constexpr char kLogout[] = "/ssl-vpn/logout.esp";

// A wired service whose best gateway is logged in to the test gateway.
class ServiceStopFixture {
protected:
    ServiceStopFixture() { kovtest::prepare_gateway_peer_user(f_, *pki_); }

    static void SetUpPki() { pki_ = &kovtest::TestPki::http_set(); }

    // The test gateway (with the script's answers) and the service's best
    // gateway logged in to it.
    void Login(const std::string& script = "") {
        kovtest::VpnTestPeer::Options options = kovtest::gateway_peer_options(*pki_);
        options.sets = {{"gateway.hip-report-needed", "yes"}};
        options.script_json = script;
        peer_ = std::make_unique<kovtest::VpnTestPeer>(options);
        ASSERT_TRUE(peer_->ok());
        f_.service->m_gwList = new CKovGatewayList(f_.service);
        best_ = kovtest::login_gateway_peer(f_.service, *f_.service->m_gwList, peer_->port());
        f_.service->m_gwList->m_pBestGateway = best_;
        best_->m_bBestGateway = 1;
    }

    std::vector<std::string> Paths() const {
        std::vector<std::string> paths;
        for (const kovtest::PeerRequest& request : peer_->requests())
            paths.push_back(request.path);
        return paths;
    }

    static const kovtest::TestPki* pki_;
    kovtest::ConversationFixture f_;
    std::unique_ptr<kovtest::VpnTestPeer> peer_;
    CKovGateway* best_ = nullptr;
};

const kovtest::TestPki* ServiceStopFixture::pki_ = nullptr;

enum class StopPath { Server, Threads, UserDisconnect };

struct NetworkCase {
    const char* name;
    int networkType;
    StopPath stop;
};
void PrintTo(const NetworkCase& c, std::ostream* out) { *out << c.name; }

class ServiceStopOrderTest : public ServiceStopFixture, public ::testing::TestWithParam<NetworkCase> {
protected:
    static void SetUpTestSuite() { SetUpPki(); }

    void SetUp() override { f_.service->SetNetworkTypeValue(GetParam().networkType); }

    // Logged in directly; from then on the gateway is reached through the
    // relay, which holds the connection of that number.
    void LoginThroughRelay(int heldConnection) {
        ASSERT_NO_FATAL_FAILURE(Login());
        relay_ = std::make_unique<HoldingRelay>(peer_->port(), heldConnection);
        ASSERT_TRUE(relay_->ok());
        best_->m_nPort = relay_->port();
        if (GetParam().networkType == KOV_NETWORK_INTERNAL) {
            // The same gateway, as the one internal gateway of the network.
            auto* internal = new CKovGateway();
            ASSERT_TRUE(internal->FullClone(*best_));
            f_.service->m_gwList->AddInternalGateway(internal);
        }
    }

    // Starts the HIP report thread with a report to send at once.
    void StartHipReport() {
        f_.service->m_hipCollect->StoreReport(CString(kov_hip_minimal_report().c_str()));
        ASSERT_EQ(kov_thread_create(&f_.service->m_hHipReport, &CKovMSService::HipReportThread, f_.service), 0);
        f_.service->m_hNetworkDiscoverReadyEvent->set();
        f_.service->m_hostInformation.ReportReadyEvent()->set();
    }

    void Stop() {
        switch (GetParam().stop) {
        case StopPath::Server:
            f_.service->StopServer();
            return;
        case StopPath::Threads: {
            CKovRequestLockGuard request(f_.service->GetRequestLock());
            EXPECT_EQ(f_.service->StopThreads(), 1);
            return;
        }
        case StopPath::UserDisconnect:
            // As the agent asks for it, over the in-process channel.
            f_.service->ProcessServerDisconnect(0);
            return;
        }
    }

    std::unique_ptr<HoldingRelay> relay_;
};

TEST_P(ServiceStopOrderTest, NoHipRequestFollowsTheLogout) {
    // Through the relay: 1 the HIP check, 2 the HIP report (held), 3 the
    // best gateway's logout.
    ASSERT_NO_FATAL_FAILURE(LoginThroughRelay(2));
    kovtest::LogCapture log(5);
    ASSERT_NO_FATAL_FAILURE(StartHipReport());
    ASSERT_TRUE(kovtest::wait_until([&] { return relay_->held() == HoldingRelay::Held::Waiting; }))
        << testing::PrintToString(Paths());

    Stop();

    // The relay gives the report up, or lets it go on once the logout has
    // ended; then the gateway gets it.
    ASSERT_TRUE(kovtest::wait_until([&] { return relay_->held() != HoldingRelay::Held::Waiting; }));
    if (relay_->held() == HoldingRelay::Held::Released)
        kovtest::wait_until([&] { return !peer_->requests(kReport).empty(); });
    const std::vector<std::string> paths = Paths();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back(), kLogout) << testing::PrintToString(paths);
    EXPECT_EQ(peer_->requests(kCheck).size(), 1u);
    EXPECT_TRUE(peer_->requests(kReport).empty()) << testing::PrintToString(paths);
    // The report's exchange was ended by the stop, not by a time-out.
    EXPECT_TRUE(relay_->held() == HoldingRelay::Held::GivenUp) << "the held report went on to the gateway";
    EXPECT_TRUE(log.contains("The TLS exchange is abandoned") || log.contains("The connect is abandoned"))
        << log.all();
    if (GetParam().stop != StopPath::UserDisconnect) {
        EXPECT_EQ(f_.service->m_hHipReport, nullptr);
    }
}

// The plug-in hears of a logout that the gateway did not confirm (no
// answer, or not a success), and only of such a one.
struct LogoutCase {
    const char* name;
    const char* script;  // the gateway's answers to the logout; empty: it logs out
    bool told;
};
void PrintTo(const LogoutCase& c, std::ostream* out) { *out << c.name; }

class ServiceStopLogoutTest : public ServiceStopFixture, public ::testing::TestWithParam<LogoutCase> {
protected:
    static void SetUpTestSuite() { SetUpPki(); }
};

TEST_P(ServiceStopLogoutTest, UnconfirmedLogoutIsToldToThePlugIn) {
    ASSERT_NO_FATAL_FAILURE(Login(GetParam().script));
    f_.service->StopServer();
    ASSERT_FALSE(peer_->requests(kLogout).empty());
    std::lock_guard lock(f_.agent.mutex);
    EXPECT_EQ(f_.agent.unconfirmedLogouts,
              GetParam().told ? std::vector<std::string>{"localhost"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceStopLogoutTest,
    ::testing::Values(
        LogoutCase{"Confirmed", "", false},
        LogoutCase{"Unanswered",
                   R"({"answers": {"/ssl-vpn/logout.esp": [{"drop": true}, {"drop": true}, {"drop": true}]}})", true},
        LogoutCase{"Refused",
                   R"({"answers": {"/ssl-vpn/logout.esp": [{"status": 200, "body": )"
                   R"("<response status=\"error\"><error>no such session</error></response>"}]}})",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Networks, ServiceStopOrderTest,
                         ::testing::Values(
                             NetworkCase{"ExternalStopServer", KOV_NETWORK_EXTERNAL, StopPath::Server},
                             NetworkCase{"InternalStopServer", KOV_NETWORK_INTERNAL, StopPath::Server},
                             NetworkCase{"ExternalStopThreads", KOV_NETWORK_EXTERNAL, StopPath::Threads},
                             NetworkCase{"InternalStopThreads", KOV_NETWORK_INTERNAL, StopPath::Threads},
                             NetworkCase{"ExternalUserDisconnect", KOV_NETWORK_EXTERNAL, StopPath::UserDisconnect},
                             NetworkCase{"InternalUserDisconnect", KOV_NETWORK_INTERNAL, StopPath::UserDisconnect}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The retry of a dropped tunnel under an injected clock: the network check,
// a suspend of the system while the retry waits, the attempts (the iOS
// first and second retry, a network change or a route not ready between
// them), the grace period and the HIP report after a long downtime.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "tunnel/CControlManager.h"
#include "gateway/CKovGateway.h"
#include "hip/CKovHipCollect.h"
#include "tunnel/CKovMSVpn.h"
#include "kov_os_types.h"
#include "kovplatform/event.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

constexpr uint64_t kStart = 1'000'000;

// Each attempt's result and how long it takes on the tunnel's clock.
struct Attempt {
    // As the table below uses them: 0 is a connected tunnel, -1 a failure that may be tried again,
    // -2 one that ends the retry, and -3 a route that is not ready yet.
    int result;
    uint64_t takes;
};

// Connect plays the script in order and moves the tunnel's clock forward by each attempt's length.
// An attempt of 7'500 therefore looks long to the retry although no real time passes.
class AttemptTunnel : public CKovMSVpn {
public:
    AttemptTunnel(CKovMSService* service, uint64_t& now) : CKovMSVpn(service), now_(now) {}
    int SetConfig_priv(CClientConfig*) override { return 0; }
    int Connect(const char*, uint16_t, const ProxyParams*, const char*, const char*, int, int, int) override {
        // An attempt beyond the script fails after 100 ms, so a retry that goes on too long shows
        // up in the connect count instead of reading past the vector.
        const Attempt a = connects < script.size() ? script[connects] : Attempt{-1, 100};
        ++connects;
        now_ += a.takes;
        return a.result;
    }
    std::vector<Attempt> script;
    size_t connects = 0;

private:
    // Refers to the fixture's clock, the same variable SetClock's function reads, so the fixture
    // must outlive the tunnel.
    uint64_t& now_;
};

// Answers no to the first `unavailable` checks and yes from then on: with 3, checks one to three
// fail and the fourth succeeds. The count goes up before on_check runs, so the hook sees 1 at the
// first check.
class NetworkService : public kovtest::TestService {
public:
    using CKovMSService::m_hipCollect;
    using CKovMSService::m_nRetryTimeout;
    using CKovMSService::m_portalSettings;
    int IsNetworkAvailable() override {
        ++checks;
        if (on_check)
            on_check();
        return checks > unavailable;
    }
    int unavailable = 0;
    int checks = 0;
    std::function<void()> on_check;
};

// Reports the interface as set up without touching the system, so the result of an attempt rests
// on the scripted connect.
class RetryManager : public CControlManager {
public:
    int SetupNetwork() override { return 0; }
    int UnsetNetwork() override { return 0; }
};

struct Row {
    const char* name;
    int osType;
    int unavailable;           // network checks that answer no
    uint64_t checkTakes;       // tunnel clock per check
    uint64_t sleptAtCheck;     // boot clock ahead by this at the first check
    uint64_t downtimeAtDrop;
    std::vector<Attempt> script;
    bool restored;
    size_t connects;
    const char* logged;  // a line the retry wrote (null: none asked)
};

class Retry : public ::testing::Test {
protected:
    void SetUp() override {
        g_controlManager = new RetryManager();
        service_ = std::make_unique<NetworkService>();
        // In seconds, while the clocks and downtimes here are in milliseconds; this is the 1800
        // that appears in the log lines.
        service_->m_portalSettings.m_nTunnelRetryGracePeriod = 30 * 60;
        service_->m_nRetryTimeout = 5;
        config_ = std::make_unique<CClientConfig>(nullptr, nullptr);
        config_->m_strTunnelIPv4 = "10.99.0.2";
        config_->m_strGwAddress = "10.99.0.254";
        config_->m_strRemoteHost = "192.0.2.10";
    }
    // The tunnel was built on a raw pointer to the service, so it goes first. The control manager
    // is released once neither is left.
    void TearDown() override {
        tunnel_.reset();
        service_.reset();
        CControlManager::ReleaseInstance();
    }
    // Replaces the previous tunnel, so a reference from an earlier call is no longer valid. The
    // boot clock runs ahead of the tunnel's clock by slept_, and that gap is how a suspend shows.
    // The two real waits are cut to 1 ms because only the test moves the clocks.
    AttemptTunnel& MakeTunnel() {
        tunnel_ = std::make_unique<AttemptTunnel>(service_.get(), now_);
        // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
        EXPECT_EQ(tunnel_->Init("gw.example", "alice", config_.get()), 0);
        tunnel_->SetClock([this] { return now_; });
        tunnel_->SetBootClock([this] { return now_ + slept_; });
        tunnel_->m_retryNetworkWaitMs = 1;
        tunnel_->m_retryAttemptWaitMs = 1;
        return *tunnel_;
    }

    kovtest::ServiceStateDir state_;
    uint64_t now_ = kStart;
    uint64_t slept_ = 0;
    std::unique_ptr<NetworkService> service_;
    std::unique_ptr<CClientConfig> config_;
    std::unique_ptr<AttemptTunnel> tunnel_;
};

TEST_F(Retry, TheRetryLoopFollowsTheNetworkTheClockAndTheAttempts) {
    // 1'800'000 ms. The row that starts 20'000 short of it adds 6'000 per check: three checks
    // reach 1'798'000, the fourth 1'804'000, which is past the limit long before the 1'000
    // refusals run out.
    const uint64_t grace = 30 * 60 * 1000;
    const Row rows[] = {
        {"network back after three checks", KOV_OS_TYPE_MAC, 3, 6'000, 0, 0, {{0, 200}}, true, 1,
         "Retry network checking timed out\n"},
        {"network never back within the grace period", KOV_OS_TYPE_MAC, 1'000, 6'000, 0, grace - 20'000, {}, false, 0,
         "exceeds retry grace period (1800 seconds).\n"},
        {"a short suspend during the wait", KOV_OS_TYPE_MAC, 1, 6'000, 5'000, 0, {{0, 200}}, true, 1,
         "Wait in modern standy until wakeup\n"},
        {"a suspend past the grace period", KOV_OS_TYPE_MAC, 1, 6'000, grace, 0, {{0, 200}}, false, 0,
         "The system was suspended for"},
        {"downtime past the grace period at the drop", KOV_OS_TYPE_MAC, 0, 0, 0, grace + 1, {{0, 200}}, false, 0,
         "exceeds retry grace period (1800 seconds)\n"},
        {"iOS: a long first retry gets a second", KOV_OS_TYPE_IOS, 0, 0, 0, 0, {{-1, 7'500}, {0, 200}}, true, 2,
         "iOS The first retry took too long, need second retry\n"},
        {"iOS: the second retry after a long first is the last", KOV_OS_TYPE_IOS, 0, 0, 0, 0,
         {{-1, 7'500}, {-1, 200}, {0, 200}}, false, 2, "iOS, tried second time, stop\n"},
        {"elsewhere a long first retry is the only one", KOV_OS_TYPE_MAC, 0, 0, 0, 0, {{-1, 7'500}, {0, 200}}, false, 1,
         "The first retry took too long, no need second retry\n"},
        {"a network change between first and second retry", KOV_OS_TYPE_MAC, 0, 0, 0, 0,
         {{-1, 200}, {-1, 2'500}, {0, 200}}, true, 3, "there may be a network change between first and second retry"},
        {"route not ready at the second retry", KOV_OS_TYPE_MAC, 0, 0, 0, 0, {{-1, 200}, {-3, 200}, {0, 200}}, true, 3,
         "Route is not ready, try one more time\n"},
        {"a connect that cannot succeed", KOV_OS_TYPE_MAC, 0, 0, 0, 0, {{-2, 200}, {0, 200}}, false, 1,
         "Retry can't succeed, quit retry\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        now_ = kStart;
        slept_ = 0;
        g_controlManager->m_osInfo.m_nOsType = row.osType;
        // The service is shared by the rows while the tunnel is new in each, so the count of
        // checks must start again here.
        service_->checks = 0;
        service_->unavailable = row.unavailable;
        service_->on_check = [&] {
            now_ += row.checkTakes;
            if (service_->checks == 1)
                slept_ += row.sleptAtCheck;
        };
        AttemptTunnel& tunnel = MakeTunnel();
        tunnel.script = row.script;
        kovtest::LogCapture log;
        // Starts as true, so the check below proves that RetryTunnel writes false when no
        // disconnect came.
        bool disconnected = true;
        EXPECT_EQ(tunnel.RetryTunnel(row.downtimeAtDrop, disconnected), row.restored);
        EXPECT_FALSE(disconnected);
        EXPECT_EQ(tunnel.connects, row.connects);
        EXPECT_EQ(tunnel.IsInRetry(), false);
        // Left out are rows that end before the network answers or by the grace period. For the
        // others, three refusals mean exactly four checks: the retry stops asking at the first
        // yes.
        if (row.unavailable > 0 && row.unavailable < 1'000 && row.restored) {
            EXPECT_EQ(service_->checks, row.unavailable + 1);
        }
        if (row.logged) {
            EXPECT_TRUE(log.contains(row.logged)) << row.logged;
        }
        // The hook refers to this pass's row, so it must not outlive the pass.
        service_->on_check = nullptr;
    }
}

TEST_F(Retry, ADisconnectDuringTheNetworkWaitEndsTheRetry) {
    AttemptTunnel& tunnel = MakeTunnel();
    service_->unavailable = 1'000;
    // Set from inside the network check, on the thread that runs the retry, so no second thread is
    // needed.
    service_->on_check = [&] { tunnel.m_eDisconnect->set(); };
    tunnel.m_retryNetworkWaitMs = 60'000;  // the event, not the time-out, ends the wait
    kovtest::LogCapture log;
    bool disconnected = false;
    EXPECT_FALSE(tunnel.RetryTunnel(0, disconnected));
    EXPECT_TRUE(disconnected);
    EXPECT_EQ(tunnel.connects, 0u);
    EXPECT_TRUE(log.contains("Received disconnect event during retry network checking\n"));
    service_->on_check = nullptr;
}

// The limit lies at two hours, 7'200'000 ms: one downtime is a second below it, the other a
// millisecond above. Only the longer one sets the ready event and clears the schedule flag.
TEST_F(Retry, ALongDowntimeMakesTheNextHipReportDueAtOnce) {
    // The report event must exist before the next line dereferences it.
    ASSERT_TRUE(service_->m_hostInformation.CreateEvents());
    kovplatform::Event& ready = *service_->m_hostInformation.ReportReadyEvent();  // nothing waits on it here
    CKovHipCollect* own = service_->m_hipCollect;  // the service's, put back at the end
    auto* hip = new CKovHipCollect(service_.get(), nullptr, nullptr, &service_->Mode());
    service_->m_hipCollect = hip;
    for (uint64_t downtime : {uint64_t{7'199'000}, uint64_t{7'200'001}}) {
        SCOPED_TRACE(downtime);
        ready.reset();
        hip->SetScheduleFlag(true);
        now_ = kStart;
        AttemptTunnel& tunnel = MakeTunnel();
        // The attempt takes no time and the network answers at once, so the downtime judged is
        // exactly the one passed in.
        tunnel.script = {{0, 0}};
        // Three hours, because the fixture's 30 minutes would end the retry for either downtime
        // before it could connect.
        service_->m_portalSettings.m_nTunnelRetryGracePeriod = 3 * 3600;
        bool disconnected = false;
        ASSERT_TRUE(tunnel.RetryTunnel(downtime, disconnected));
        const bool due = downtime >= 7'200'001;
        EXPECT_EQ(ready.is_set(), due);
        EXPECT_EQ(hip->GetScheduleFlag(), !due);
    }
    // The service gets its own collector back before the test's one is deleted, so it is never
    // left with a pointer to a deleted object.
    service_->m_hipCollect = own;
    delete hip;
}

// Another platform's tunnel whose driver side fails its first keep-alive:
// the driver-side thread ends, the monitor retries, and the restored tunnel
// has a driver-side thread that runs (a stop left from the old one does not
// end it) and sends the next keep-alive.
class FirstKeepAliveFails : public AttemptTunnel {
public:
    using AttemptTunnel::AttemptTunnel;
    // Called on the driver-side thread while the test's thread reads the count, hence the atomic.
    int SendKeepAlive(int) override { return ++keep_alives == 1 ? -1 : 0; }
    std::atomic<int> keep_alives{0};
};

// The monitor does not retry while network discovery is not ready, so this service says it is.
class ReadyService : public NetworkService {
public:
    bool IsNetworkDiscoverReady() override { return true; }
};

TEST_F(Retry, TheRestoredTunnelRunsItsFramePathThreadsAgain) {
    g_controlManager->m_osInfo.m_nOsType = KOV_OS_TYPE_MAC;
    ReadyService service;
    service.m_portalSettings.m_nTunnelRetryGracePeriod = 30 * 60;
    CKovGateway gateway(nullptr, "gw.example");
    FirstKeepAliveFails tunnel(&service, now_);
    ASSERT_EQ(tunnel.Init("gw.example", "alice", config_.get()), 0);
    tunnel.SetClock([this] { return now_; });
    tunnel.m_retryNetworkWaitMs = 1;
    tunnel.m_retryAttemptWaitMs = 1;
    tunnel.m_gateway = &gateway;
    // The first connect belongs to Start, the second to the monitor's retry.
    tunnel.script = {{0, 0}, {0, 0}};
    kovtest::LogCapture log;
    ASSERT_EQ(tunnel.Start(), 0);
    ASSERT_TRUE(kovtest::wait_until([&] { return log.contains("Tunnel is restored.\n"); }));
    // The request is stored before the event is set, so that the driver-side thread finds it when
    // it wakes.
    tunnel.m_keepAliveRequest = 1;
    tunnel.m_eDataFromDriver->set();
    ASSERT_TRUE(kovtest::wait_until([&] { return tunnel.keep_alives.load() >= 2; }));
    // The monitor sets this event when the tunnel ends for good; clear, it shows that the restored
    // tunnel is still being watched.
    EXPECT_FALSE(tunnel.m_eMonitor->is_set());
    // The reason of the first drop stays readable after the restore, so a value here does not mean
    // that the tunnel is down.
    EXPECT_EQ(tunnel.m_quitReason.load(), KOV_VPN_QUIT_SEND);
    EXPECT_TRUE(log.contains("Stop ProcTunnel before disconnect\n"));
    EXPECT_EQ(tunnel.Stop(), 0);
    EXPECT_EQ(tunnel.m_hMonitor, nullptr);
    EXPECT_EQ(tunnel.m_frames.drvThread, nullptr);
}

}  // namespace

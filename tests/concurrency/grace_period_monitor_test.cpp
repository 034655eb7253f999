// The RDP grace-period monitor under an injected clock and wait: the wait
// is the rest of the grace period, its end disconnects the tunnel with
// "Grace period expires", a new login ends it early, and the service's stop
// joins it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "kovplatform/thread.h"
#include "log_capture.h"
#include "monitor_test_support.h"

namespace {

constexpr int64_t kNow = 1767225600;

class GraceMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        f_.service->m_monitors.now = [] { return kNow; };
        f_.service->m_userSwitch.m_tLastUserSwitchTime = kNow - 20;
        f_.service->SetGracePeriod(60);
    }
    // Records the wait's time-out, then waits for real (the test's events
    // decide), or reports the time-out at once.
    void inject_wait(bool real) {
        f_.service->m_monitors.wait = [this, real](kovplatform::Event* const* events, size_t count, int ms) {
            waited_ms_ = ms;
            return real ? kovplatform::wait_any(events, count, kovplatform::kInfinite) : kovplatform::kWaitTimeout;
        };
    }
    bool monitor_ended() {
        kov_thread_handle handle = f_.service->m_monitors.m_hGracePeriodMonitor;
        return handle && handle->join(60000);
    }

    kovtest::LogCapture log_;
    kovtest::MonitorFixture f_;
    std::atomic<int> waited_ms_{-2};
};

TEST_F(GraceMonitorTest, ExpiryAfterTheRestOfThePeriodDisconnects) {
    inject_wait(false);
    f_.service->m_nPortalStatus = 1;
    f_.service->m_hNetworkDiscoverEvent->reset();
    f_.service->StartGracePeriodMonitorThread();
    ASSERT_TRUE(monitor_ended());
    EXPECT_EQ(waited_ms_.load(), 40000);
    EXPECT_TRUE(log_.contains("Grace period expires\n"));
    EXPECT_TRUE(log_.contains("Disconnect tunnel because grace period expires.\n"));
    EXPECT_STREQ(f_.service->m_szDisconnectMsg, "Grace period expires");
    EXPECT_TRUE(f_.service->m_hNetworkDiscoverEvent->is_set()) << "a discovery pass is asked for";
    EXPECT_EQ(f_.service->GetLastUserSwitchTime(), 0);
    EXPECT_EQ(f_.replies("switch-on-rename-grace-period").size(), 1u);
}

TEST_F(GraceMonitorTest, NewLoginEndsTheWaitAndKeepsTheTunnel) {
    inject_wait(true);
    f_.service->StartGracePeriodMonitorThread();
    ASSERT_TRUE(kovtest::wait_until([&] { return waited_ms_.load() == 40000; }));
    f_.service->StartGracePeriodMonitorThread();  // refused while one runs
    EXPECT_TRUE(log_.contains("Grace period monitor thread already started. Skip starting it.\n"));
    f_.service->m_hRdpGracePeriodMonitorThreadQuitEvent->set();
    ASSERT_TRUE(monitor_ended());
    EXPECT_TRUE(log_.contains("RdpGracePeriodMonitorThread receives quit event\n"));
    EXPECT_STREQ(f_.service->m_szDisconnectMsg, "");
    EXPECT_EQ(f_.service->GetLastUserSwitchTime(), 0);
    EXPECT_EQ(f_.replies("switch-on-rename-grace-period").size(), 1u);
}

TEST_F(GraceMonitorTest, ZeroPeriodDisconnectsAtOnceWithoutReply) {
    inject_wait(false);
    f_.service->SetGracePeriod(0);
    f_.service->StartGracePeriodMonitorThread();
    ASSERT_TRUE(monitor_ended());
    EXPECT_EQ(waited_ms_.load(), -2) << "no wait";
    EXPECT_STREQ(f_.service->m_szDisconnectMsg, "Grace period is disabled");
    EXPECT_TRUE(f_.replies("switch-on-rename-grace-period").empty());
}

TEST_F(GraceMonitorTest, PeriodAlreadyOverDisconnectsWithoutWait) {
    inject_wait(false);
    f_.service->m_userSwitch.m_tLastUserSwitchTime = kNow - 61;
    f_.service->StartGracePeriodMonitorThread();
    ASSERT_TRUE(monitor_ended());
    EXPECT_EQ(waited_ms_.load(), -2);
    EXPECT_TRUE(log_.contains("Grace period already expires\n", 2));
    EXPECT_STREQ(f_.service->m_szDisconnectMsg, "Grace period expires");
}

TEST_F(GraceMonitorTest, StopJoinsAWaitingMonitor) {
    inject_wait(true);
    f_.service->StartGracePeriodMonitorThread();
    ASSERT_TRUE(kovtest::wait_until([&] { return waited_ms_.load() == 40000; }));
    f_.service->StopMonitorThreads();
    EXPECT_EQ(f_.service->m_monitors.m_hGracePeriodMonitor, nullptr);
    EXPECT_TRUE(log_.contains("RdpGracePeriodMonitorThread exits\n"));
}

}  // namespace

// The RDP grace-period monitor under an injected clock and wait: the wait
// is the rest of the grace period, its end disconnects the tunnel with
// "Grace period expires", a new login ends it early, and the service's stop
// joins it. A login after a switch-off, through the agent's requests, starts
// it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kovplatform/thread.h"
#include "log_capture.h"
#include "monitor_test_support.h"

namespace {

constexpr int64_t kNow = 1767225600;

class GraceMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        f_.service->m_monitors.now = [this] { return clock_.load(); };
        f_.service->m_userSwitch.NoteSwitch(kNow - 20);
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
    // Records the wait's time-out and waits for real, the test's expiry
    // event standing for the time-out.
    void inject_expiry_wait() {
        f_.service->m_monitors.wait = [this](kovplatform::Event* const* events, size_t count, int ms) {
            waited_ms_ = ms;
            std::vector<kovplatform::Event*> all(events, events + count);
            all.push_back(&expiry_);
            const int result = kovplatform::wait_any(all.data(), all.size(), kovplatform::kInfinite);
            return result == static_cast<int>(count) ? kovplatform::kWaitTimeout : result;
        };
    }
    // One request of the agent through the service's request dispatch.
    int request(std::string text) {
        return f_.listener->MsgHandler(0, text.data(), static_cast<int>(text.size()));
    }
    bool monitor_ended() {
        kov_thread_handle handle = f_.service->m_monitors.m_hGracePeriodMonitor;
        return handle && handle->join(60000);
    }

    kovtest::LogCapture log_;
    kovtest::MonitorFixture f_;
    std::atomic<int> waited_ms_{-2};
    std::atomic<int64_t> clock_{kNow};
    kovplatform::Event expiry_{kovplatform::EventReset::Manual};
};

TEST_F(GraceMonitorTest, ExpiryAfterTheRestOfThePeriodDisconnects) {
    inject_wait(false);
    f_.service->m_portal.SetStatus(1);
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

// The agent's switch-off, then its portal request 20 s later while the
// tunnel is up: the agent is told of the count-down, the monitor waits the
// 40 s left and, when they pass without a rename, takes the tunnel down.
TEST_F(GraceMonitorTest, LoginAfterSwitchOffStartsTheMonitorThatDisconnects) {
    inject_expiry_wait();
    f_.service->realPortal = true;
    f_.service->m_userSwitch.ClearLastSwitchTime();
    // The switch-off takes its grace period from the configuration.
    f_.service->m_portalValues.m_nUserSwitchTunnelRenameTimeout = 60;
    clock_ = kNow - 20;
    request("<request><type>switch-off</type></request>");
    ASSERT_EQ(f_.service->GetLastUserSwitchTime(), kNow - 20);
    clock_ = kNow;
    // No portal listens on port 1: the login fails, the tunnel stays.
    request("<request><type>portal</type><portal>127.0.0.1:1</portal><user>bob</user><passwd>#pw</passwd>"
            "<allow-cached-portal>no</allow-cached-portal></request>");
    EXPECT_TRUE(log_.contains("Send grace period count down message to KovQvA\n"));
    EXPECT_EQ(f_.replies("switch-on-rename-grace-period").size(), 1u) << "the count-down";
    ASSERT_TRUE(kovtest::wait_until([&] { return waited_ms_.load() == 40000; }));
    EXPECT_STREQ(f_.service->m_szDisconnectMsg, "");
    expiry_.set();
    ASSERT_TRUE(monitor_ended());
    EXPECT_TRUE(log_.contains("Disconnect tunnel because grace period expires.\n"));
    EXPECT_STREQ(f_.service->m_szDisconnectMsg, "Grace period expires");
    EXPECT_EQ(f_.service->GetLastUserSwitchTime(), 0);
    EXPECT_EQ(f_.replies("switch-on-rename-grace-period").size(), 2u) << "the count-down and the end";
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
    f_.service->m_userSwitch.ClearLastSwitchTime();
    f_.service->m_userSwitch.NoteSwitch(kNow - 61);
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

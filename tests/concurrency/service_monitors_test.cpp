// The connection monitor and the lock-down notification timer, idle with
// this platform's client OS and running with "Windows"; a disable request
// clearing a showing notification; and service start/stop cycles with every
// monitor started that leave no thread.
#include <gtest/gtest.h>

#include "config/CKovPortalCfg.h"
#include "kov_server_msg.h"
#include "kovplatform/thread.h"
#include "log_capture.h"
#include "monitor_test_support.h"
#include "thread_count.h"

namespace {

void stop_threads(CKovMSService* service) {
    CKovRequestLockGuard request(service->GetRequestLock());
    EXPECT_EQ(service->StopThreads(), 1);
}

TEST(ConnectionMonitor, IdleOnThisPlatformWaitsWithWindows) {
    for (const char* os : {"", "Windows"}) {
        kovtest::LogCapture log;
        kovtest::MonitorFixture f(os);
        CKovMSService* service = f.service;
        ASSERT_EQ(kov_thread_create(&service->m_hNetworkMonitor, &CKovMSService::NetworkConnectionMonitorThread,
                                    service), 0);
        if (*os) {
            ASSERT_TRUE(kovtest::wait_until([&] { return service->GetRunningThreadCount() == 1; }));
            EXPECT_FALSE(service->m_hNetworkMonitor->finished());
        } else {
            ASSERT_TRUE(service->m_hNetworkMonitor->join(60000));
            EXPECT_TRUE(log.contains("NetworkConnectionMonitorThread: overlap.hEvent is NULL.\n", 2));
        }
        stop_threads(service);
        EXPECT_EQ(service->m_hNetworkMonitor, nullptr);
        EXPECT_EQ(service->GetRunningThreadCount(), 0);
        EXPECT_EQ(log.contains("NetworkConnectionMonitorThread: got exit event.\n"), *os != 0) << os;
        EXPECT_TRUE(log.contains("NetworkConnectionMonitorThread: quits.\n"));
    }
}

TEST(LockDownNotification, TimerIsOffOnThisPlatform) {
    kovtest::MonitorFixture f;
    EXPECT_EQ(f.service->CreateNotificationTimer(), 0);
    EXPECT_EQ(f.service->m_hNotificationTimer, nullptr);
    f.service->SetNotificationTimer(0);
    EXPECT_EQ(f.service->m_periphery.m_nNotificationTimerMs.load(), -1);
}

class LockDownTest : public ::testing::Test {
protected:
    static constexpr const char* kWaitingForTimer =
        "NotificationTimerThread: wait (-1 ms) for notification timer event.\n";

    void SetUp() override {
        auto* cfg = new CKovPortalCfg();
        cfg->SetAttrValue("traffic-blocking-notification-msg", "Traffic is held until the VPN connects");
        cfg->SetAttrValue("captive-portal-login-url", "http://login.example.test/");
        f_.service->SetPortalConfig(cfg);
        f_.service->m_location.SetReachable(1);
        ASSERT_EQ(f_.service->CreateNotificationTimer(), 1);
        // The thread's first wait, before a test arms the timer: a first
        // wait said after check_now() cleared the log would pass for the
        // wait that follows the check.
        ASSERT_TRUE(kovtest::wait_until([&] { return log_.contains(kWaitingForTimer); }));
    }
    void TearDown() override { stop_threads(f_.service); }
    // Arms the timer at 0 ms and waits until the thread has checked.
    void check_now() {
        log_.clear();
        f_.service->SetNotificationTimer(0);
        ASSERT_TRUE(kovtest::wait_until([&] { return log_.contains(kWaitingForTimer); }));
    }

    kovtest::LogCapture log_;
    kovtest::MonitorFixture f_{"Windows"};
};

TEST_F(LockDownTest, NotificationShownOnceThenCleared) {
    check_now();
    auto shown = f_.replies("lock-down-notification");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_NE(shown[0].find("<traffic-blocking-notification-msg>Traffic is held until the VPN connects<"),
              std::string::npos);
    EXPECT_NE(shown[0].find("<allow-traffic-blocking-notification-dismissal>yes<"), std::string::npos);
    EXPECT_NE(shown[0].find("<captive-portal-login-url>http://login.example.test/<"), std::string::npos);
    EXPECT_TRUE(f_.service->IsLockDownNotificationShowing());

    check_now();  // showing: not repeated
    EXPECT_EQ(f_.replies("lock-down-notification").size(), 1u);

    f_.service->ClearLockDownNotification();
    auto all = f_.replies("lock-down-notification");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(all[1].find("<traffic-blocking-notification-msg/>"), std::string::npos) << all[1];
    EXPECT_FALSE(f_.service->IsLockDownNotificationShowing());
}

// Disabling the agent takes a showing notification away: the agent gets
// the notification again with an empty message.
TEST_F(LockDownTest, DisablingTheAgentClearsAShowingNotification) {
    check_now();
    ASSERT_TRUE(f_.service->IsLockDownNotificationShowing());
    std::string request = "<request><type>disable</type></request>";
    EXPECT_EQ(f_.listener->MsgHandler(0, request.data(), static_cast<int>(request.size())), 0);
    EXPECT_EQ(kovtest::get_setting("Settings", "disable-tavro"), "1");
    auto all = f_.replies("lock-down-notification");
    ASSERT_EQ(all.size(), 2u);
    EXPECT_NE(all[1].find("<traffic-blocking-notification-msg/>"), std::string::npos) << all[1];
    EXPECT_FALSE(f_.service->IsLockDownNotificationShowing());
}

TEST_F(LockDownTest, EmptyMessageShowsNothing) {
    f_.service->SetPortalConfig(new CKovPortalCfg());
    f_.service->m_periphery.m_bCaptivePortalNotification = true;
    check_now();
    EXPECT_TRUE(log_.contains("CheckLockDownNotification: Notification message is empty, don't popup notification.\n"));
    EXPECT_TRUE(f_.replies("lock-down-notification").empty());
    EXPECT_FALSE(f_.service->m_periphery.m_bCaptivePortalNotification.load());
}

// Every monitor started, then the service stopped: nothing lingers.
TEST(ServiceMonitors, StartStopCyclesLeaveNoThread) {
    int baseline = -1;  // after the first cycle: threads the process starts once are there
    for (int cycle = 0; cycle < 50; ++cycle) {
        kovtest::MonitorFixture f("Windows");
        auto* cfg = new CKovPortalCfg();
        cfg->SetAttrValue("mfa-listening-port", "0");  // out of range: the default port
        f.service->SetPortalConfig(cfg);
        f.service->SetGracePeriod(600);
        f.service->SetLastUserSwitchTime();
        f.service->Mode().SetDaemon(true);
        f.service->Mode().SetPrelogonStatus(1);
        f.service->portalResults = {-1};
        {
            CKovRequestLockGuard request(f.service->GetRequestLock());
            ASSERT_EQ(f.service->StartThreads(), 1);
        }
        ASSERT_NE(f.service->m_hNotificationTimer, nullptr);
        f.service->StartMFAuthMonitor();
        f.service->StartGracePeriodMonitorThread();
        ASSERT_EQ(f.service->StartPrelogonThread(), 0);
        f.service->StopServer();
        EXPECT_EQ(f.service->GetRunningThreadCount(), 0);
        EXPECT_EQ(f.service->m_hNotificationTimer, nullptr);
        EXPECT_EQ(f.service->m_hMFAMonitor, nullptr);
        EXPECT_EQ(f.service->m_monitors.m_hGracePeriodMonitor, nullptr);
        EXPECT_EQ(f.service->m_monitors.m_hPrelogonThread, nullptr);
        if (baseline < 0)
            baseline = kovtest::thread_count();
    }
    // A joined thread may take a moment to leave the task list.
    EXPECT_TRUE(kovtest::wait_until([&] { return kovtest::thread_count() <= baseline; }))
        << kovtest::thread_count() << " > " << baseline;
}

}  // namespace

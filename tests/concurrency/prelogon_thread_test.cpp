// The pre-logon thread, run where its condition holds (a daemon service in
// pre-logon): it logs in as "pre-logon" until the portal answers; the
// command channel's listener starts it once it listens; on this platform it
// never starts.
#include <gtest/gtest.h>

#include "service/CKovListener.h"
#include "kovplatform/thread.h"
#include "log_capture.h"
#include "monitor_test_support.h"

namespace {

// Two scripted failures and then a success should give exactly three requests, with the finish
// event set after the third. The 1 ms retry interval keeps the two waits between them short.
TEST(PrelogonThread, RetriesUntilThePortalAnswers) {
    kovtest::LogCapture log;
    kovtest::MonitorFixture f;
    kovtest::put_setting("KovSetup", "Portal", "portal.example.test");
    f.service->Mode().SetDaemon(true);
    f.service->Mode().SetPrelogonStatus(1);
    f.service->Mode().SetPrelogonRetryIntervalMs(1);
    f.service->portalResults = {-1, -1, 0};
    ASSERT_EQ(f.service->StartPrelogonThread(), 0);
    ASSERT_TRUE(f.service->m_hPrelogonThreadFinishEvent->wait(60000));
    {
        // The service's own thread records the requests, so both lists are read under its mutex.
        std::lock_guard lock(f.service->mutex);
        EXPECT_EQ(f.service->portalRequests, (std::vector<std::string>{"pre-logon", "pre-logon", "pre-logon"}));
        EXPECT_EQ(f.service->portalSources, (std::vector<int>{3, 3, 3}));
    }
    EXPECT_TRUE(log.contains("CKovMSService::StartPrelogonThread DaemonProcess: yes, InPrelogon: yes\n"));
    EXPECT_TRUE(log.contains("ProcessServerPortal failed\n"));
    EXPECT_FALSE(f.service->Mode().PrelogonInProcess());
    f.service->StopMonitorThreads();
    EXPECT_EQ(f.service->m_monitors.m_hPrelogonThread, nullptr);
}

// With an hour between attempts, the thread can end within the test only if the stop interrupts
// its wait.
TEST(PrelogonThread, StopEndsTheRetryWait) {
    kovtest::MonitorFixture f;
    f.service->Mode().SetDaemon(true);
    f.service->Mode().SetPrelogonStatus(1);
    f.service->Mode().SetPrelogonRetryIntervalMs(3600000);  // the stop must end it
    f.service->portalResults = {-1};
    ASSERT_EQ(f.service->StartPrelogonThread(), 0);
    // Waits for the first request to be recorded, so the stop comes after the thread has really
    // tried the portal rather than before it got going.
    ASSERT_TRUE(kovtest::wait_until([&] {
        std::lock_guard lock(f.service->mutex);
        return !f.service->portalRequests.empty();
    }));
    f.service->StopMonitorThreads();
    EXPECT_EQ(f.service->m_monitors.m_hPrelogonThread, nullptr);
    EXPECT_TRUE(f.service->m_hPrelogonThreadFinishEvent->is_set());
}

// The listener asks for the thread once its socket listens: a daemon
// service in pre-logon starts it, any other service does not.
TEST(PrelogonThread, ListenerStartsItWhereTheConditionHolds) {
    // Both conditions must hold for a start, so the table has the one passing combination and two
    // that each miss a single condition. The expected log line spells out both values, which tells
    // the cases apart.
    struct Case {
        bool daemon;
        int prelogonStatus;
        const char* line;
        bool started;
    } cases[] = {
        {true, 1, "CKovMSService::StartPrelogonThread DaemonProcess: yes, InPrelogon: yes\n", true},
        {true, 0, "CKovMSService::StartPrelogonThread DaemonProcess: yes, InPrelogon: no\n", false},
        {false, 1, "CKovMSService::StartPrelogonThread DaemonProcess: no, InPrelogon: yes\n", false},
    };
    for (const Case& c : cases) {
        kovtest::LogCapture log;
        kovtest::MonitorFixture f;
        kovtest::put_setting("KovSetup", "Portal", "portal.example.test");
        f.service->Mode().SetDaemon(c.daemon);
        f.service->Mode().SetPrelogonStatus(c.prelogonStatus);
        CKovListener listener(f.service);
        listener.SetPort(0);
        ASSERT_EQ(listener.Start(), 0);
        // The line is expected whether or not a thread starts. Waiting for it shows that the
        // listener has already asked, so the checks for no thread below are not made too early.
        ASSERT_TRUE(kovtest::wait_until([&] { return listener.IsListening() && log.contains(c.line); })) << c.line;
        if (c.started) {
            // No results are scripted here, and a single request is expected to finish the thread;
            // the event is awaited first so the recorded lists are complete when compared.
            EXPECT_TRUE(f.service->m_hPrelogonThreadFinishEvent->wait(60000));
            std::lock_guard lock(f.service->mutex);
            EXPECT_EQ(f.service->portalRequests, std::vector<std::string>{"pre-logon"});
            EXPECT_EQ(f.service->portalSources, std::vector<int>{3});
        } else {
            EXPECT_EQ(f.service->m_monitors.m_hPrelogonThread, nullptr) << c.line;
            EXPECT_FALSE(log.contains("PrelogonThread starts\n")) << c.line;
        }
        // The listener is what asks for the thread, so it is stopped before the monitor threads
        // are.
        listener.Stop();
        f.service->StopMonitorThreads();
        EXPECT_EQ(f.service->m_monitors.m_hPrelogonThread, nullptr);
    }
}

// Uses a service whose mode is left as constructed. The call returns 0 although nothing starts, so
// the null handle and the logged conditions are what show the outcome.
TEST(PrelogonThread, PlatformServiceStartsNothing) {
    kovtest::LogCapture log;
    kovtest::ServiceStateDir dir;
    kovtest::TestService service;
    ASSERT_EQ(service.StartPrelogonThread(), 0);
    EXPECT_EQ(service.m_monitors.m_hPrelogonThread, nullptr);
    EXPECT_TRUE(log.contains("CKovMSService::StartPrelogonThread DaemonProcess: no, InPrelogon: no\n"));
}

}  // namespace

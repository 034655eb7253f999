// The periphery's monitor threads: a stop waits for its workers within the
// bound, names each one still running after it, in the reverse order of
// their start, and joins and closes them all; the pre-logon thread and the
// grace-period monitor are told to quit only when they run, and are joined.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kovplatform/clock.h"
#include "kovplatform/event.h"
#include "kovplatform/thread.h"
#include "log_capture.h"
#include "periphery/kov_periphery_monitors.h"
#include "test_support.h"

namespace {

// A worker that ends only once the stop has named it as still running.
struct LateWorker {
    const kovtest::LogCapture* log;
    std::string lateText;
};

unsigned long ends_once_named(void* parameter) {
    auto* self = static_cast<LateWorker*>(parameter);
    kovtest::wait_until([&] { return self->log->contains(self->lateText); });
    return 0;
}

unsigned long waits_for_event(void* parameter) {
    static_cast<kovplatform::Event*>(parameter)->wait(kovplatform::kInfinite);
    return 0;
}

TEST(PeripheryMonitorsTest, LateWorkersAreNamedInTheReverseOrderOfTheirStartAndJoined) {
    kovtest::LogCapture log(5);
    KovPeripheryMonitors monitors;
    // Start order: notification timer, captive-portal detection, connection
    // monitor, MFA listener. The detection has no line of its own: it ends
    // with the MFA listener's.
    LateWorker timer{&log, "notification timer thread is still valid.\n"};
    LateWorker detection{&log, "Multi-factor auth monitor thread is still valid.\n"};
    LateWorker monitor{&log, "network connection monitor thread is still valid.\n"};
    LateWorker mfa{&log, "Multi-factor auth monitor thread is still valid.\n"};
    ASSERT_EQ(kov_thread_create(&monitors.notificationTimer, &ends_once_named, &timer), 0);
    ASSERT_EQ(kov_thread_create(&monitors.captivePortal, &ends_once_named, &detection), 0);
    ASSERT_TRUE(monitors.StartConnectionMonitor(&ends_once_named, &monitor));
    ASSERT_EQ(kov_thread_create(&monitors.mfaListener, &ends_once_named, &mfa), 0);
    EXPECT_TRUE(monitors.AnyWorkerRunning());

    EXPECT_FALSE(monitors.JoinWorkersUntil(kovplatform::monotonic_ms()));
    monitors.WaitOutWorkers(true);
    EXPECT_FALSE(monitors.AnyWorkerRunning());
    monitors.CloseWorkers(true);

    std::vector<std::string> named;
    for (const std::string& message : log.messages()) {
        if (message.find("still valid") != std::string::npos || message.find("close handle") != std::string::npos)
            named.push_back(message);
    }
    const std::vector<std::string> expected = {
        mfa.lateText,
        monitor.lateText,
        timer.lateText,
        "close handle of multi-factor auth monitor thread\n",
        "close handle of network connection monitor thread\n",
        "close handle of captive portal detection thread\n",
        "close handle of notification timer thread\n",
    };
    EXPECT_EQ(named, expected);
    for (kov_thread_handle handle : {monitors.notificationTimer, monitors.captivePortal, monitors.connectionMonitor,
                                     monitors.mfaListener})
        EXPECT_EQ(handle, nullptr);
}

TEST(PeripheryMonitorsTest, OnlyRunningMonitorsAreToldToQuitAndAllAreJoined) {
    struct Case {
        const char* name;
        bool grace;
        bool prelogon;
    };
    const Case cases[] = {{"both", true, true}, {"grace only", true, false}, {"pre-logon only", false, true},
                          {"none", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KovPeripheryMonitors monitors;
        kovplatform::Event graceQuit(kovplatform::EventReset::Manual);
        kovplatform::Event prelogonQuit(kovplatform::EventReset::Manual);
        if (c.grace) {
            ASSERT_EQ(kov_thread_create(&monitors.state.m_hGracePeriodMonitor, &waits_for_event, &graceQuit), 0);
        }
        if (c.prelogon) {
            ASSERT_EQ(kov_thread_create(&monitors.state.m_hPrelogonThread, &waits_for_event, &prelogonQuit), 0);
        }

        monitors.StopMonitors(&graceQuit, &prelogonQuit);

        EXPECT_EQ(monitors.state.m_hGracePeriodMonitor, nullptr);
        EXPECT_EQ(monitors.state.m_hPrelogonThread, nullptr);
        EXPECT_EQ(graceQuit.is_set(), c.grace);
        EXPECT_EQ(prelogonQuit.is_set(), c.prelogon);
    }
}

}  // namespace

// Fifty starts and stops of the control manager in one process with the
// worker threads running (nothing left behind: threads, driver control,
// and under LeakSanitizer, memory), and the service's shared state used from several
// threads while its event-log thread flushes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "CZorDrvCtrl.h"
#include "control_manager_cycle.h"
#include "service_test_support.h"

namespace {

TEST(ControlManagerCycles, FiftyStartsAndStopsJoinEveryThread) {
    kovtest::ServiceStateDir dir;
    kovtest::CountingSink sink;
    // One cycle first: a sanitizer's own helper thread starts with the
    // process's first thread and stays.
    ASSERT_TRUE(kovtest::run_control_manager_cycle(&sink));
    int threadsBefore = kovtest::settled_thread_count();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(kovtest::run_control_manager_cycle(&sink)) << "cycle " << i;
    EXPECT_TRUE(kovtest::thread_count_returns_to(threadsBefore));
    EXPECT_EQ(g_zorDrvCtrl, nullptr);
    EXPECT_EQ(g_zorStopEvent, nullptr);
    // The vault is cleared once, on the first start of the installation.
    EXPECT_EQ(sink.clears, 1);
    EXPECT_EQ(sink.lastStatus, QV_VPN_STATUS_DISCONNECTED);
    std::string log = kovtest::read_file(dir.file("kov_qv_event.log"));
    size_t starts = 0;
    for (size_t at = 0; (at = log.find("Tavro service started", at)) != std::string::npos; ++at)
        ++starts;
    EXPECT_EQ(starts, 51u);
}

TEST(ControlManagerCycles, SharedStateFromManyThreads) {
    kovtest::ServiceStateDir dir;
    CKovMSServiceWin10 service;
    ASSERT_EQ(service.Init(), 0);
    {
        CKovRequestLockGuard request(service.GetRequestLock());
        ASSERT_EQ(service.StartThreads(), 1);
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t)
        users.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                service.LogEventInfo("user %d line %d\n", t, i);
                service.SetLastError(i % 2 ? "Gateway a: x" : "Gateway b: y");
                service.SetState(i % 2 ? "Connecting..." : "Connected");
                (void)service.GetState();
                (void)service.GetLastError();
                (void)service.GetNetworkDiscoverSN();
                if (i % 50 == 0)
                    service.CheckEventLogFile();
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // past one flush
    {
        CKovRequestLockGuard request(service.GetRequestLock());
        service.StopThreads();
    }
    stop = true;
    for (std::thread& user : users)
        user.join();
    service.StopServer();
    EXPECT_EQ(service.GetRunningThreadCount(), 0);
}

}  // namespace

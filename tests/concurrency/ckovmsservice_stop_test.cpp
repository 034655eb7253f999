// Stopping the service's threads: a thread that ignores the quit event is
// reported and waited for, a thread that needs the request lock can finish
// while StopThreads waits, and the lifetime thread ends on every path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tunnel/CClientConfig.h"
#include "control_manager_cycle.h"
#include "log_capture.h"
#include "service_test_support.h"

namespace {

using namespace std::chrono_literals;

// Shared by a test and its worker thread. It lives on the test's stack, so the worker must be done
// with it before the test body returns.
struct Stubborn {
    CKovMSService* service;
    std::atomic<bool> finished{false};
    // stubborn_thread dereferences this, so its test sets it before creating the thread;
    // lock_taking_thread leaves it null.
    const kovtest::LogCapture* log = nullptr;
};

// Keeps the counter raised after the quit event until StopThreads has said
// that it is still running.
unsigned long stubborn_thread(void* parameter) {
    auto* self = static_cast<Stubborn*>(parameter);
    // The tests poll GetRunningThreadCount() until this call shows, so StopThreads never starts
    // before the worker is counted.
    self->service->EnterWorker();
    self->service->m_hThreadsQuitEvent->wait(kovplatform::kInfinite);
    kovtest::wait_until([&] { return self->log->contains("network discover thread is still valid.\n", 2); });
    // Set before LeaveWorker: once the count drops, StopThreads may return and the test reads the
    // flag straight away.
    self->finished = true;
    self->service->LeaveWorker();
    return 0;
}

// Needs the request lock once it is told to quit.
unsigned long lock_taking_thread(void* parameter) {
    auto* self = static_cast<Stubborn*>(parameter);
    self->service->EnterWorker();
    self->service->m_hThreadsQuitEvent->wait(kovplatform::kInfinite);
    {
        // The test thread owns this lock when it calls StopThreads, so the worker blocks here
        // until StopThreads lets go of it. Were it kept, LeaveWorker would never be reached.
        CKovRequestLockGuard request(self->service->GetRequestLock());
        self->finished = true;
    }
    self->service->LeaveWorker();
    return 0;
}

class StopTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = new CKovMSServiceWin10();
        ASSERT_EQ(service_->Init(), 0);
    }
    // Runs after a failed ASSERT too, so the server is stopped before the service is deleted on
    // every path. dir_ is destroyed only afterwards.
    void TearDown() override {
        service_->StopServer();
        delete service_;
    }

    kovtest::ServiceStateDir dir_;
    CKovMSServiceWin10* service_ = nullptr;
};

TEST_F(StopTest, StubbornThreadIsReportedAndWaitedFor) {
    kovtest::LogCapture log(5);
    Stubborn stubborn{service_};
    stubborn.log = &log;
    // The handle goes into the service's own slot, which makes StopThreads treat this worker as
    // the network discover thread and name it in the log.
    ASSERT_EQ(kov_thread_create(&service_->m_hNetworkDiscover, &stubborn_thread, &stubborn), 0);
    ASSERT_TRUE(kovtest::wait_until([&] { return service_->GetRunningThreadCount() != 0; }));
    // The worker stays until the "still valid" message appears, so a longer wait would only slow
    // the test.
    service_->SetThreadStopWaitMs(200);
    {
        CKovRequestLockGuard request(service_->GetRequestLock());
        EXPECT_EQ(service_->StopThreads(), 1);
    }
    EXPECT_TRUE(stubborn.finished);
    EXPECT_EQ(service_->GetRunningThreadCount(), 0);
    EXPECT_EQ(service_->m_hNetworkDiscover, nullptr);
    EXPECT_TRUE(log.contains("not all threads are gracefully stopped.\n", 2));
    EXPECT_TRUE(log.contains("network discover thread is still valid.\n", 2));
    EXPECT_TRUE(log.contains("close handle of network discover thread\n"));
    // The quit event has to be clear again after a stop, or a worker started later would see it
    // set and leave at once.
    EXPECT_FALSE(service_->m_hThreadsQuitEvent->is_set());
}

TEST_F(StopTest, RequestLockIsFreeWhileThreadsEnd) {
    Stubborn waiter{service_};
    ASSERT_EQ(kov_thread_create(&service_->m_hHipReport, &lock_taking_thread, &waiter), 0);
    ASSERT_TRUE(kovtest::wait_until([&] { return service_->GetRunningThreadCount() != 0; }));
    {
        // Held twice, as a nested handler would hold it.
        CKovRequestLockGuard outer(service_->GetRequestLock());
        // With two levels held, giving up just one would leave the lock owned and the worker
        // stuck.
        CKovRequestLockGuard inner(service_->GetRequestLock());
        EXPECT_EQ(service_->StopThreads(), 1);
        // The caller must own the lock again on return, because both guards still release it at
        // the end of the scope.
        EXPECT_TRUE(service_->GetRequestLock().owned_by_caller());
    }
    EXPECT_TRUE(waiter.finished);
}

TEST_F(StopTest, NothingRunningReturnsAtOnce) {
    kovtest::LogCapture log(5);
    {
        CKovRequestLockGuard request(service_->GetRequestLock());
        EXPECT_EQ(service_->StopThreads(), 1);
    }
    EXPECT_TRUE(log.contains("threads have already stopped, StopThreads ends.\n"));
    EXPECT_FALSE(service_->m_hThreadsQuitEvent->is_set());
}

TEST_F(StopTest, StartAndStopThreadsRepeatedly) {
    for (int i = 0; i < 10; ++i) {
        // Taken anew in each round, so the lock is free between one stop and the next start.
        CKovRequestLockGuard request(service_->GetRequestLock());
        ASSERT_EQ(service_->StartThreads(), 1);
        EXPECT_NE(service_->m_hNetworkDiscover, nullptr);
        EXPECT_EQ(service_->StopThreads(), 1);
        EXPECT_EQ(service_->m_hNetworkDiscover, nullptr);
        EXPECT_EQ(service_->GetRunningThreadCount(), 0);
    }
}

TEST(LifeTime, ZeroLifetimeExpiresAtOnceAndIsJoined) {
    kovtest::ServiceStateDir dir;
    auto* manager = new CControlManagerWin10();
    g_controlManager = manager;
    ASSERT_EQ(manager->StartServer(), 0);
    CKovMSService* service = kov_running_service(manager);
    manager->clientConfig = new CClientConfig(service, nullptr);  // lifetime 0
    kovtest::LogCapture log(5);
    service->EnableLifeTime(true);
    ASSERT_EQ(service->StartLifeTimeThread(), 0);
    // Waiting for the thread's last message first means the expiry message checked next has
    // already been captured.
    kovtest::wait_until([&] { return log.contains("LifeTimeThread quits\n"); });
    EXPECT_TRUE(log.contains("LifeTimeThread login lifetime expires\n"));
    // Disarming joins the expired thread.
    service->EnableLifeTime(false);
    EXPECT_FALSE(service->IsLifeTimeEnabled());
    manager->StopServer();
    CControlManager::ReleaseInstance();
}

TEST(LifeTime, ArmedThreadEndsOnDisarmAndOnStop) {
    kovtest::ServiceStateDir dir;
    auto* manager = new CControlManagerWin10();
    g_controlManager = manager;
    ASSERT_EQ(manager->StartServer(), 0);
    CKovMSService* service = kov_running_service(manager);
    auto* config = new CClientConfig(service, nullptr);
    // Times 1000 this is 4294967295000; cut to 32 bits it would be 4294966296.
    config->m_lifetime = 4294967295u;  // multiplied into milliseconds in 64 bits
    manager->clientConfig = config;
    kovtest::LogCapture log(5);
    service->EnableLifeTime(true);
    // Counts messages instead of asking contains(), since the first run's message stays in the log
    // and would satisfy the check for the second run too.
    auto waits = [&] {
        size_t n = 0;
        for (const std::string& message : log.messages())
            n += message.find("LifeTimeThread waits for the login lifetime") != std::string::npos;
        return n;
    };
    ASSERT_EQ(service->StartLifeTimeThread(), 0);
    ASSERT_TRUE(kovtest::wait_until([&] { return waits() == 1; }));
    service->EnableLifeTime(false);
    // No polling is needed here: disarming has joined the thread, so its message is already in the
    // log.
    EXPECT_TRUE(log.contains("LifeTimeThread receives m_hExitLifeTimeThreadEvent\n"));
    // Armed again and left running: the final stop ends it.
    service->EnableLifeTime(true);
    ASSERT_EQ(service->StartLifeTimeThread(), 0);
    ASSERT_TRUE(kovtest::wait_until([&] { return waits() == 2; }));
    manager->StopServer();
    EXPECT_TRUE(log.contains("m_hLifeTime is still alive, it should already been exited in ssl disconnect\n", 2));
    CControlManager::ReleaseInstance();
}

}  // namespace

// The HIP check thread's schedule under an injected clock: the interval
// waited in slices of at most a minute, a check at the deadline or at once
// on request, requests swallowed while the agent is disabled, the skipped
// schedule of a manual check, and the check after a long sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "hip/CKovHipCollect.h"
#include "conversation_test_support.h"
#include "hip/kov_hip_report.h"
#include "log_capture.h"
#include "hip/win10/CKovHipCollectWin10.h"

namespace {

constexpr int64_t kStart = 1700000000;

// Time passes only while the check thread waits, one slice per wait, and
// only up to the limit the test sets; past it the thread idles in short
// real waits.
class SteppedClock : public KovHipClock {
public:
    int64_t Now() override { return now_.load(); }
    int Wait(kovplatform::Event* const* events, size_t count, int timeoutMs) override {
        int ready = kovplatform::wait_any(events, count, 0);
        if (ready != kovplatform::kWaitTimeout)
            return ready;
        if (now_.load() + timeoutMs / 1000 > limit_.load())
            return kovplatform::wait_any(events, count, 10);
        {
            std::lock_guard lock(mutex_);
            slices_.push_back(timeoutMs);
        }
        now_ += timeoutMs / 1000;
        return kovplatform::kWaitTimeout;
    }
    void SetNow(int64_t now) { now_ = now; }
    void AllowUntil(int64_t limit) { limit_ = limit; }
    std::vector<int> Slices() {
        std::lock_guard lock(mutex_);
        return slices_;
    }

private:
    std::atomic<int64_t> now_{kStart};
    std::atomic<int64_t> limit_{kStart};
    std::mutex mutex_;
    std::vector<int> slices_;
};

class HipScheduleTest : public ::testing::Test {
protected:
    void SetUp() override {
        f_.service->m_hipState.SetPolicyReady(true);
        f_.service->m_hostInformation.ReportReadyEvent()->reset();
        collector_ = std::make_unique<CKovHipCollectWin10>(f_.service, &f_.service->m_hostInformation,
                                                           &f_.service->m_portal, &f_.service->Mode());
        ASSERT_EQ(collector_->Init(), 0);
        clock_ = std::make_shared<SteppedClock>();
        collector_->SetClock(clock_);
    }
    void TearDown() override {
        if (collector_)
            collector_->Stop();
    }
    bool Checked() { return kovtest::wait_until([&] { return collector_->GetLastHipCheckTime() != 0; }); }

    kovtest::ConversationFixture f_;
    std::unique_ptr<CKovHipCollectWin10> collector_;
    std::shared_ptr<SteppedClock> clock_;
};

TEST_F(HipScheduleTest, IntervalIsWaitedInSlicesUpToTheDeadline) {
    struct Case {
        uint32_t intervalMs;
        std::vector<int> slices;
    } cases[] = {
        {3600000, std::vector<int>(60, 60000)},
        {30000, {30000}},
    };
    for (const Case& c : cases) {
        SetUp();
        collector_->SetHipCheckInterval(c.intervalMs);
        clock_->AllowUntil(kStart + c.intervalMs / 1000);
        ASSERT_EQ(collector_->Start(), 1);
        ASSERT_TRUE(Checked());
        // The check's last step wakes the HIP report thread.
        ASSERT_TRUE(kovtest::wait_until([&] { return f_.service->m_hostInformation.ReportReadyEvent()->is_set(); }));
        EXPECT_EQ(clock_->Slices(), c.slices);
        EXPECT_EQ(collector_->GetLastHipCheckTime(), kStart + c.intervalMs / 1000);
        EXPECT_EQ(collector_->GetNextScheduledHipCheckTime(), kStart + 2 * (c.intervalMs / 1000));
        // Without a portal configuration the minimal report is kept, and the
        // HIP report thread is woken.
        CString report;
        EXPECT_EQ(std::string(collector_->GetHipReport(report).c_str()), kov_hip_minimal_report());
        EXPECT_TRUE(f_.service->m_hostInformation.ReportReadyEvent()->is_set());
        collector_->Stop();
    }
}

TEST_F(HipScheduleTest, RequestChecksAtOnceAndManualCheckSkipsTheSchedule) {
    ASSERT_EQ(collector_->Start(), 1);
    collector_->SetScheduleFlag(true);
    collector_->SetHipCheckEvent();
    EXPECT_FALSE(collector_->GetScheduleFlag()) << "the next submission goes out at once";
    ASSERT_TRUE(Checked());
    EXPECT_EQ(collector_->GetLastHipCheckTime(), kStart);
    EXPECT_EQ(collector_->GetNextScheduledHipCheckTime(), kStart + 3600);

    // The user's resubmit: the check runs, no next check is scheduled.
    clock_->SetNow(kStart + 10);
    collector_->RequestManualCheck();
    ASSERT_TRUE(kovtest::wait_until([&] { return collector_->GetLastHipCheckTime() == kStart + 10; }));
    ASSERT_TRUE(kovtest::wait_until([&] { return collector_->GetNextScheduledHipCheckTime() == 0; }));
}

TEST_F(HipScheduleTest, DisabledAgentSwallowsRequests) {
    f_.service->SetAgentEnabled(false);
    kovtest::LogCapture log(4);
    ASSERT_EQ(collector_->Start(), 1);
    collector_->SetHipCheckEvent();
    ASSERT_TRUE(kovtest::wait_until([&] { return log.contains("agent not enabled"); }));
    collector_->Stop();
    EXPECT_EQ(collector_->GetLastHipCheckTime(), 0);
    EXPECT_FALSE(collector_->HasHipReport());
    f_.service->SetAgentEnabled(true);
}

TEST_F(HipScheduleTest, LongSleepStartsACheckShortSleepDoesNot) {
    ASSERT_EQ(collector_->Start(), 1);
    collector_->SetHipCheckEvent();
    ASSERT_TRUE(Checked());
    struct Case {
        int64_t sleptSeconds;
        bool checks;
    } cases[] = {{600, false}, {7200, true}};
    for (const Case& c : cases) {
        const int64_t before = collector_->GetLastHipCheckTime();
        collector_->SetScheduleFlag(true);
        clock_->SetNow(before + c.sleptSeconds);
        collector_->CheckHipTimeoutAfterSleep();
        EXPECT_EQ(collector_->GetScheduleFlag(), !c.checks);
        if (c.checks) {
            EXPECT_TRUE(kovtest::wait_until([&] { return collector_->GetLastHipCheckTime() == before + c.sleptSeconds; }));
        }
    }
}

TEST_F(HipScheduleTest, StartTwiceKeepsOneThreadAndStopOfAStoppedCollectorIsQuiet) {
    ASSERT_EQ(collector_->Start(), 1);
    ASSERT_EQ(collector_->Start(), 1);
    EXPECT_EQ(collector_->Stop(), 1);
    EXPECT_FALSE(collector_->IsStarted());
    EXPECT_EQ(collector_->Stop(), 0);
}

// A tunnel restored by its retry sends the report again at once after more
// than two hours down, or to a load-balanced gateway, while the schedule
// holds the submissions back.
TEST_F(HipScheduleTest, RestoredTunnelResendsAfterTwoHoursDown) {
    CKovHipCollect* collector = f_.service->m_hipCollect;
    struct Case {
        bool loadBalanced;
        uint64_t downMs;
        bool scheduled;
        bool resend;
    } cases[] = {
        {false, 7200000, true, false},
        {false, 7200001, true, true},
        {true, 1000, true, true},
        {false, 9000000, false, false},
    };
    for (const Case& c : cases) {
        f_.service->m_hostInformation.ReportReadyEvent()->reset();
        collector->SetScheduleFlag(c.scheduled);
        EXPECT_EQ(f_.service->HipAfterTunnelRestored(c.loadBalanced, c.downMs), c.resend) << c.downMs;
        EXPECT_EQ(f_.service->m_hostInformation.ReportReadyEvent()->is_set(), c.resend);
        EXPECT_EQ(collector->GetScheduleFlag(), c.scheduled && !c.resend);
    }
}

}  // namespace

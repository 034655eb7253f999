// The host-information threads: a stop sets their quit event and joins the
// report thread; the next start clears the event, so that its report thread
// stays until the next stop. The report's schedule as the others reach it:
// a wanted report clears the collector's schedule and wakes the report
// thread, a cleared schedule forgets the next check, held reports stay held
// for every sender until released, a new login forgets the collected report.
#include <gtest/gtest.h>

#include <atomic>

#include "hip/CKovHipCollect.h"
#include "hip/kov_host_information.h"
#include "kovplatform/event.h"
#include "kovplatform/thread.h"
#include "test_support.h"

namespace {

struct ReportThread {
    KovHostInformation* part;
    std::atomic<int> rounds{0};
};

// Stands in for the report thread: leaves on the part's quit event.
unsigned long leaves_on_quit(void* parameter) {
    auto* self = static_cast<ReportThread*>(parameter);
    self->part->QuitEvent()->wait(kovplatform::kInfinite);
    ++self->rounds;
    return 0;
}

TEST(HostInformationTest, StopEndsTheReportThreadAndTheNextStartRunsANewOne) {
    KovHostInformation part;
    ASSERT_TRUE(part.CreateEvents());
    ReportThread report{&part};
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(part.Start(&leaves_on_quit, &report));
        ASSERT_NE(part.ReportThread(), nullptr);
        EXPECT_FALSE(part.QuitEvent()->is_set());
        EXPECT_FALSE(part.ReportThread()->finished());

        part.Stop();
        EXPECT_EQ(part.ReportThread(), nullptr);
        EXPECT_TRUE(part.QuitEvent()->is_set());
        EXPECT_EQ(report.rounds.load(), round);
    }
}

TEST(HostInformationTest, AnEndedReportThreadIsClosedWithoutAStop) {
    KovHostInformation part;
    ASSERT_TRUE(part.CreateEvents());
    ReportThread report{&part};
    ASSERT_TRUE(part.Start(&leaves_on_quit, &report));
    part.CloseEndedReportThread();
    EXPECT_NE(part.ReportThread(), nullptr);  // still running: kept
    part.SignalQuit();
    ASSERT_TRUE(part.ReportThread()->join(60000));
    part.CloseEndedReportThread();
    EXPECT_EQ(part.ReportThread(), nullptr);
}

TEST(HostInformationTest, AWantedReportClearsTheScheduleAndWakesTheReportThread) {
    struct Case {
        const char* what;
        bool collector;
        bool collected;
        bool pending;
        KovHipReportHeld held;
        bool holds;
    } cases[] = {
        {"no collector", false, false, false, KovHipReportHeld::Collected, false},
        {"nothing collected", true, false, false, KovHipReportHeld::Collected, false},
        {"collected", true, true, false, KovHipReportHeld::Collected, true},
        {"collected, none pending", true, true, false, KovHipReportHeld::Pending, false},
        {"pending", true, false, true, KovHipReportHeld::Pending, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KovHostInformation part;
        ASSERT_TRUE(part.CreateEvents());
        CKovHipCollect collector(nullptr, &part, nullptr, nullptr);
        if (c.collector)
            part.Collector() = &collector;
        if (c.collected)
            collector.StoreReport(CString("<hip-report/>"));
        collector.m_bReportPending = c.pending;
        collector.SetScheduleFlag(true);
        IKovHipReportSchedule& schedule = part;

        EXPECT_EQ(schedule.HoldsReport(c.held), c.holds);
        EXPECT_FALSE(part.ReportReadyEvent()->is_set()) << "asking does not wake";
        schedule.ReportWanted();
        EXPECT_TRUE(part.ReportReadyEvent()->is_set());
        EXPECT_EQ(collector.GetScheduleFlag(), !c.collector) << "the next submission goes out at once";
        part.Collector() = nullptr;
    }
}

TEST(HostInformationTest, AClearedScheduleForgetsTheNextCheckWithoutWaking) {
    KovHostInformation part;
    ASSERT_TRUE(part.CreateEvents());
    part.ClearSchedule();  // without a collector: nothing to clear
    CKovHipCollect collector(nullptr, &part, nullptr, nullptr);
    part.Collector() = &collector;
    collector.SetNextScheduledHipCheckTime(1700003600);
    collector.SetScheduleFlag(true);

    part.ClearSchedule();
    EXPECT_EQ(collector.GetNextScheduledHipCheckTime(), 0);
    EXPECT_FALSE(collector.GetScheduleFlag());
    EXPECT_FALSE(part.ReportReadyEvent()->is_set());
    part.Collector() = nullptr;
}

TEST(HostInformationTest, HeldReportsStayHeldForEverySenderUntilReleased) {
    KovHostInformation part;
    part.HoldReports();  // before the events: nothing to hold
    ASSERT_TRUE(part.CreateEvents());
    kovplatform::Event* hold = part.HoldEvent();
    ASSERT_NE(hold, nullptr);
    EXPECT_FALSE(hold->is_set());
    IKovHipReportSchedule& schedule = part;

    schedule.HoldReports();
    EXPECT_TRUE(hold->wait(0)) << "the first sender sees the hold";
    EXPECT_TRUE(hold->wait(0)) << "and so does the next one";
    schedule.ReleaseReports();
    EXPECT_FALSE(hold->is_set());
}

TEST(HostInformationTest, ANewLoginForgetsTheCollectedReport) {
    KovHostInformation part;
    ASSERT_TRUE(part.CreateEvents());
    IKovHipReportSchedule& schedule = part;
    schedule.ForgetReport();  // without a collector: nothing to forget
    EXPECT_FALSE(schedule.CheckNow());

    CKovHipCollect collector(nullptr, &part, nullptr, nullptr);
    part.Collector() = &collector;
    collector.StoreReport(CString("<hip-report/>"));
    collector.m_bReportChanged = false;
    ASSERT_TRUE(schedule.HoldsReport());

    schedule.ForgetReport();
    EXPECT_FALSE(schedule.HoldsReport());
    EXPECT_TRUE(collector.m_bReportChanged.load()) << "the next check builds a new report";
    EXPECT_TRUE(schedule.CheckNow());
    part.Collector() = nullptr;
}

}  // namespace

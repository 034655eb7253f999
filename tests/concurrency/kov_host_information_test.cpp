// The host-information threads: a stop sets their quit event and joins the
// report thread; the next start clears the event, so that its report thread
// stays until the next stop.
#include <gtest/gtest.h>

#include <atomic>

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
    ASSERT_TRUE(part.CreateQuitEvent());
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
    ASSERT_TRUE(part.CreateQuitEvent());
    ReportThread report{&part};
    ASSERT_TRUE(part.Start(&leaves_on_quit, &report));
    part.CloseEndedReportThread();
    EXPECT_NE(part.ReportThread(), nullptr);  // still running: kept
    part.SignalQuit();
    ASSERT_TRUE(part.ReportThread()->join(60000));
    part.CloseEndedReportThread();
    EXPECT_EQ(part.ReportThread(), nullptr);
}

}  // namespace

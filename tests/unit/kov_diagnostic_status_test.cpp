// The diagnostic status the agent is told: the progress grows by steps and
// never passes 100, also when measurements add their steps at once.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kov_diagnostic_status.h"

namespace {

TEST(DiagnosticStatusTest, ProgressGrowsByStepsUpToOneHundred) {
    struct Case {
        int start;
        int points;
        int expected;
    } cases[] = {{0, 10, 10}, {85, 10, 95}, {95, 10, 100}, {100, 25, 100}, {40, 0, 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        KovDiagnosticStatus status;
        status.SetProgress(c.start);
        status.AdvanceProgress(c.points);
        EXPECT_EQ(status.Progress(), c.expected);
    }
}

TEST(DiagnosticStatusTest, StepsAddedAtOnceStopAtOneHundred) {
    KovDiagnosticStatus status;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&status] {
            for (int step = 0; step < 50; ++step)
                status.AdvanceProgress(1);
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(status.Progress(), 100);
}

}  // namespace

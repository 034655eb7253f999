// A cancel that comes as soon as a diagnostic run was started ends that run
// (it is not lost to the run's own start), and the service's stop joins a
// run in progress.
#include <gtest/gtest.h>

#include "conversation_test_support.h"

namespace {

TEST(DiagnosticRun, CancelRightAfterTheStartIsNotLost) {
    kovtest::ConversationFixture f;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(f.service->StartDiagnosticThread(), 0);
        ASSERT_EQ(f.service->StopDiagnostic(), 0) << "round " << i;
        ASSERT_TRUE(kovtest::wait_until([&] { return !f.service->IsDiagnosticRunning(); }));
        EXPECT_EQ(f.service->m_diag.status.Status(), -1);
    }
    f.service->JoinDiagnosticThread();
}

TEST(DiagnosticRun, StopJoinsARunInProgress) {
    kovtest::ConversationFixture f;
    ASSERT_EQ(f.service->StartDiagnosticThread(), 0);
    // The run waits for the agent's debug log; the join ends it.
    ASSERT_TRUE(kovtest::wait_until([&] { return !f.agent.LastReply("collect-debug-log").empty(); }));
    f.service->JoinDiagnosticThread();
    EXPECT_FALSE(f.service->IsDiagnosticRunning());
    EXPECT_EQ(f.service->StartDiagnosticThread(), 0);
    f.service->JoinDiagnosticThread();
}

}  // namespace

// The tests' child processes: a signal reaches the child while it runs and
// nothing at all once it has ended and been reaped, when its pid is gone.
#include <gtest/gtest.h>

#include <signal.h>

#include "child_process.h"
#include "test_support.h"

namespace {

using kovtest::ChildProcess;

TEST(ChildProcess, ASignalReachesTheRunningChildAndNothingOnceItHasEnded) {
    ChildProcess sleeper;
    ASSERT_TRUE(sleeper.start({"sleep", "600"}, ChildProcess::Options{}));
    EXPECT_TRUE(sleeper.send_signal(SIGINT));
    EXPECT_EQ(sleeper.wait(), -1) << "ended by the signal";
    EXPECT_EQ(sleeper.pid(), -1);
    EXPECT_FALSE(sleeper.send_signal(SIGINT)) << "a reaped child takes no signal";

    // A child that ended by itself, reaped while the test waited for it.
    ChildProcess quick;
    ASSERT_TRUE(quick.start({"true"}, ChildProcess::Options{}));
    ASSERT_TRUE(kovtest::wait_until([&] { return !quick.running(); }));
    EXPECT_EQ(quick.pid(), -1);
    EXPECT_FALSE(quick.send_signal(SIGINT));
    EXPECT_EQ(quick.wait(), 0);
}

}  // namespace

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

// A test program whose parent ignores SIGINT (a shell's background job, a
// CI runner) inherits the ignored signal: its children still take the
// test's signals as they would from a terminal.
TEST(ChildProcess, ASignalTheTestProgramIgnoresStillReachesTheChild) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before {};
    ASSERT_EQ(sigaction(SIGINT, &ignore, &before), 0);
    sigset_t blocked, mask_before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);
    ChildProcess interrupted, terminated;
    const bool started = interrupted.start({"sleep", "600"}, ChildProcess::Options{}) &&
                         terminated.start({"sleep", "600"}, ChildProcess::Options{});
    sigaction(SIGINT, &before, nullptr);
    pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
    ASSERT_TRUE(started);
    EXPECT_TRUE(interrupted.send_signal(SIGINT));
    EXPECT_TRUE(terminated.send_signal(SIGTERM));
    // The deadline is a safety net: a child that ignores them would sleep
    // on (and is killed when the test ends).
    EXPECT_TRUE(kovtest::wait_until([&] { return !interrupted.running() && !terminated.running(); }));
}

}  // namespace

// The network discovery's thread: one at a time, and a stop that names a
// thread still running after its bound, waits for it and closes its handle.
#include <gtest/gtest.h>

#include "gateway/kov_network_discovery.h"
#include "kovplatform/clock.h"
#include "kovplatform/event.h"
#include "kovplatform/thread.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

constexpr char kLate[] = "network discover thread is still valid.\n";

// The event is borrowed through the parameter and must outlive the thread.
unsigned long waits_for_event(void* parameter) {
    static_cast<kovplatform::Event*>(parameter)->wait(kovplatform::kInfinite);
    return 0;
}

// Holds the thread back until the log contains kLate, so it is still running when the test's bound
// expires.
unsigned long ends_once_named(void* parameter) {
    auto* log = static_cast<const kovtest::LogCapture*>(parameter);
    kovtest::wait_until([&] { return log->contains(kLate); });
    return 0;
}

TEST(NetworkDiscoveryTest, ASecondStartKeepsTheRunningThread) {
    kovplatform::Event quit(kovplatform::EventReset::Manual);
    KovNetworkDiscovery discovery;
    ASSERT_TRUE(discovery.Start(&waits_for_event, &quit));
    const kov_thread_handle first = discovery.Thread();
    ASSERT_TRUE(discovery.Start(&waits_for_event, &quit));
    EXPECT_EQ(discovery.Thread(), first);
    EXPECT_TRUE(discovery.IsRunning());

    quit.set();
    // JoinUntil takes a point in time, not a duration: the current clock value plus 60000 ms
    // leaves the thread a minute to end.
    EXPECT_TRUE(discovery.JoinUntil(kovplatform::monotonic_ms() + 60000));
    EXPECT_FALSE(discovery.IsRunning());
    discovery.Close(false);
    EXPECT_EQ(discovery.Thread(), nullptr);
}

TEST(NetworkDiscoveryTest, ALateThreadIsNamedWaitedForAndClosed) {
    // The thread reads this capture through its parameter, so it must stay alive until the thread
    // has been joined.
    kovtest::LogCapture log(5);
    KovNetworkDiscovery discovery;
    ASSERT_TRUE(discovery.Start(&ends_once_named, &log));
    // A deadline of now has already come, while the thread still waits to be named, so the join
    // must report failure.
    EXPECT_FALSE(discovery.JoinUntil(kovplatform::monotonic_ms()));
    discovery.WaitOut(true);
    EXPECT_FALSE(discovery.IsRunning());
    // Closing follows the wait as a step of its own, and after it the handle must read null.
    discovery.Close(true);
    EXPECT_EQ(discovery.Thread(), nullptr);
    EXPECT_TRUE(log.contains(kLate, 2));
    EXPECT_TRUE(log.contains("close handle of network discover thread\n"));
}

}  // namespace

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kovplatform/clock.h"
#include "kovplatform/event.h"

using namespace kovplatform;

namespace {

TEST(PlatformEventThreads, SetFromAnotherThreadWakesTheWaiter) {
    Event first(EventReset::Auto), second(EventReset::Auto);
    Event* events[] = {&first, &second};
    std::thread setter([&] { second.set(); });
    EXPECT_EQ(wait_any(events, 2, 5000), 1);
    setter.join();
    EXPECT_FALSE(second.is_set());
}

// Each signal of an auto-reset event releases exactly one waiter.
TEST(PlatformEventThreads, AutoResetSignalGoesToOneWaiterOnly) {
    Event event(EventReset::Auto);
    Event quit(EventReset::Manual);
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            Event* events[] = {&quit, &event};
            while (wait_any(events, 2, kInfinite) == 1)
                ++woken;
        });
    constexpr int kSignals = 200;
    for (int i = 0; i < kSignals; ++i) {
        event.set();
        // Wait until someone took it, so no two sets merge into one signal.
        while (event.is_set())
            std::this_thread::yield();
    }
    Deadline deadline(60000);  // a safety net
    while (woken.load() < kSignals && !deadline.passed())
        std::this_thread::yield();
    quit.set();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(woken.load(), kSignals);
}

TEST(PlatformEventThreads, SocketDataFromAnotherThreadWakesTheJointWait) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Event event(EventReset::Manual);
    Event* events[] = {&event};
    pollfd sockets[] = {{pair[0], POLLIN, 0}};
    std::thread writer([&] { ASSERT_EQ(write(pair[1], "x", 1), 1); });
    EXPECT_EQ(wait_events_and_sockets(events, 1, sockets, 1, 60000), kWaitSocketReady);
    writer.join();
    close(pair[0]);
    close(pair[1]);
}

TEST(PlatformEventThreads, WaitAllNeedsEveryEvent) {
    Event a(EventReset::Manual), b(EventReset::Manual);
    Event* events[] = {&a, &b};
    a.set();
    EXPECT_FALSE(wait_all(events, 2, 20));
    std::thread setter([&] { b.set(); });
    EXPECT_TRUE(wait_all(events, 2, 60000));
    setter.join();
}

// Two threads that end at the same moment, as a connect that a disconnect
// cancels ends with it: the waiter's one wait on the countdown sees both,
// however their ends fall among its looks (the deadline is a safety net).
TEST(PlatformEventThreads, CountdownWakesTheWaiterWhenBothThreadsEndTogether) {
    for (int round = 0; round < 200; ++round) {
        CountdownEvent ended(2);
        Event go(EventReset::Manual);
        std::thread first([&] { go.wait(); ended.arrive(); });
        std::thread second([&] { go.wait(); ended.arrive(); });
        go.set();
        bool woke = true;
        while (woke && !ended.is_set()) {
            pollfd fd{ended.fd(), POLLIN, 0};
            woke = poll(&fd, 1, 60000) == 1;
        }
        first.join();
        second.join();
        ASSERT_TRUE(woke) << "round " << round;
    }
}

}  // namespace

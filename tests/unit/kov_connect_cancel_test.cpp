// The cancellation of a connect in progress: hooks, the event, the exempt
// thread (the stop's logout) and its bounded waits, and the resolution that
// a cancellation abandons. A hung resolution itself is in
// tests/integration/tirnel_connect_cancel_test.cpp.
#include <gtest/gtest.h>

#include <netdb.h>
#include <poll.h>

#include "kov_connect_cancel.h"

namespace {

// Every test leaves the cancellation as it found it (not asked for).
class ConnectCancel : public ::testing::Test {
protected:
    void TearDown() override { kov_connect_cancel_clear(); }
};

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, 0) == 1;
}

TEST_F(ConnectCancel, HooksRunOnceWhenAskedAndAtOnceWhenMadeAfterwards) {
    int before = 0, after = 0;
    KovConnectCancelHook early([&] { ++before; });
    EXPECT_FALSE(kov_connect_cancelled());
    EXPECT_FALSE(readable(kov_connect_cancel_fd()));
    kov_connect_cancel();
    kov_connect_cancel();  // a second request is the same one
    EXPECT_EQ(before, 1);
    EXPECT_TRUE(kov_connect_cancelled());
    EXPECT_TRUE(readable(kov_connect_cancel_fd()));
    KovConnectCancelHook late([&] { ++after; });
    EXPECT_EQ(after, 1);
    kov_connect_cancel_clear();
    EXPECT_FALSE(kov_connect_cancelled());
    EXPECT_FALSE(kov_connect_cancel_event().is_set());
}

TEST_F(ConnectCancel, AnExemptThreadIsNotCancelledAndWaitsBounded) {
    EXPECT_EQ(kov_connect_cancel_bound_ms(30000), 30000);
    kov_connect_cancel();
    EXPECT_EQ(kov_connect_cancel_bound_ms(30000), 30000);  // not exempt: not bounded, but cancelled
    {
        KovConnectCancelExemption logout;
        EXPECT_FALSE(kov_connect_cancelled());
        EXPECT_EQ(kov_connect_cancel_fd(), -1);
        int calls = 0;
        KovConnectCancelHook inert([&] { ++calls; });
        EXPECT_EQ(calls, 0);
        EXPECT_EQ(kov_connect_cancel_bound_ms(30000), kKovConnectCancelExemptWaitMs);
        EXPECT_EQ(kov_connect_cancel_bound_ms(-1), kKovConnectCancelExemptWaitMs);
        EXPECT_EQ(kov_connect_cancel_bound_ms(100), 100);
    }
    EXPECT_TRUE(kov_connect_cancelled());
}

TEST_F(ConnectCancel, ResolutionAnswersUntilCancelledThenRefuses) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    ASSERT_EQ(kov_getaddrinfo_abortable("127.0.0.1", "443", &hints, &found), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->ai_family, AF_INET);
    freeaddrinfo(found);
    found = nullptr;
    kov_connect_cancel();
    EXPECT_EQ(kov_getaddrinfo_abortable("127.0.0.1", "443", &hints, &found), EAI_CANCELED);
    EXPECT_EQ(found, nullptr);
}

}  // namespace

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "kovplatform/event.h"
#include "kovplatform/platform_error.h"

using namespace kovplatform;

namespace {

TEST(PlatformEvent, ManualStaysSetAutoIsConsumed) {
    Event manual(EventReset::Manual, true);
    Event automatic(EventReset::Auto, true);
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(manual.wait(0));
    EXPECT_TRUE(automatic.wait(0));
    EXPECT_FALSE(automatic.wait(0));
    manual.reset();
    EXPECT_FALSE(manual.wait(0));
    // Setting twice still gives one signal.
    automatic.set();
    automatic.set();
    EXPECT_TRUE(automatic.wait(0));
    EXPECT_FALSE(automatic.wait(10));
}

TEST(PlatformEvent, DescriptorIsReadableExactlyWhileSignalled) {
    Event event(EventReset::Auto);
    pollfd fd{event.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&fd, 1, 0), 0);
    event.set();
    EXPECT_EQ(poll(&fd, 1, 0), 1);
    EXPECT_TRUE(event.wait(0));
    fd.revents = 0;
    EXPECT_EQ(poll(&fd, 1, 0), 0);
}

// A countdown event is set by the last of its parties, in whichever order
// they end and wherever their ends fall between a waiter's look and its
// wait: each case is a sequence of the waiter's looks and the parties'
// arrivals, and a waiter that looked before an arrival still wakes.
TEST(PlatformEvent, CountdownIsSetByTheLastPartyWheneverItEnds) {
    struct Case {
        const char* what;
        const char* steps;  // 'a': a party arrives; 'l': the waiter looks (is_set)
    } cases[] = {
        {"both end between the waiter's look and its wait", "laa"},
        {"one ends before the look, the other after it", "ala"},
        {"both end before the look", "aal"},
        {"a party arrives twice", "laaa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountdownEvent ended(2);
        bool looked_set = false;
        for (const char* step = c.steps; *step; ++step) {
            if (*step == 'a')
                ended.arrive();
            else
                looked_set = ended.is_set();
        }
        EXPECT_EQ(looked_set, std::string(c.steps).find('l') == 2) << "set only once both arrived";
        pollfd fd{ended.fd(), POLLIN, 0};
        EXPECT_EQ(poll(&fd, 1, 0), 1) << "the one wait sees both ends";
        EXPECT_TRUE(ended.wait(0));
    }
    CountdownEvent one_short(2);
    one_short.arrive();
    EXPECT_FALSE(one_short.wait(0));
    pollfd fd{one_short.fd(), POLLIN, 0};
    EXPECT_EQ(poll(&fd, 1, 0), 0);
    EXPECT_TRUE(CountdownEvent(0).is_set()) << "no party: nothing to wait for";
}

// Several events signalled at once: the lowest index wins and only that
// auto-reset event loses its signal.
TEST(PlatformEvent, WaitAnyLowestSignalledIndexWins) {
    struct Case {
        std::vector<EventReset> modes;
        std::vector<bool> set;
        int expected;
    };
    const EventReset A = EventReset::Auto, M = EventReset::Manual;
    const std::vector<Case> cases = {
        {{A, A, A}, {false, true, true}, 1},
        {{M, A, A}, {true, true, false}, 0},
        {{A, M, A}, {false, false, true}, 2},
        {{A, A}, {false, false}, kWaitTimeout},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<Event>> owned;
        std::vector<Event*> events;
        for (size_t i = 0; i < c.modes.size(); ++i) {
            owned.push_back(std::make_unique<Event>(c.modes[i], c.set[i]));
            events.push_back(owned.back().get());
        }
        EXPECT_EQ(wait_any(events.data(), events.size(), 0), c.expected);
        for (size_t i = 0; i < events.size(); ++i) {
            bool consumed = static_cast<int>(i) == c.expected && c.modes[i] == A;
            EXPECT_EQ(events[i]->is_set(), c.set[i] && !consumed) << "event " << i;
        }
    }
}

TEST(PlatformEvent, WaitAnyTakesUpTo64Events) {
    std::vector<std::unique_ptr<Event>> owned;
    std::vector<Event*> events;
    for (int i = 0; i < 65; ++i) {
        owned.push_back(std::make_unique<Event>(EventReset::Auto));
        events.push_back(owned.back().get());
    }
    events[63]->set();
    EXPECT_EQ(wait_any(events.data(), 64, 0), 63);
    EXPECT_THROW(wait_any(events.data(), 65, 0), PlatformError);
    EXPECT_THROW(wait_any(events.data(), 0, 0), PlatformError);
}

TEST(PlatformEvent, WaitsTogetherWithSockets) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    Event event(EventReset::Auto);
    Event* events[] = {&event};
    pollfd sockets[] = {{pair[0], POLLIN, 0}};

    EXPECT_EQ(wait_events_and_sockets(events, 1, sockets, 1, 0), kWaitTimeout);
    ASSERT_EQ(write(pair[1], "x", 1), 1);
    EXPECT_EQ(wait_events_and_sockets(events, 1, sockets, 1, 1000), kWaitSocketReady);
    EXPECT_TRUE(sockets[0].revents & POLLIN);
    // An event takes precedence over a ready socket.
    event.set();
    EXPECT_EQ(wait_events_and_sockets(events, 1, sockets, 1, 1000), 0);
    EXPECT_EQ(sockets[0].revents, 0);
    EXPECT_FALSE(event.is_set());
    close(pair[0]);
    close(pair[1]);
}

}  // namespace

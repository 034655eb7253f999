/*
 * Starts threads through Thread::start with a plain function and a void pointer, then checks what
 * the handle reports: join result, finished state, exit code and id. The helper routines return at
 * once, block on an Event, or leave early from inside the routine. Results written by a thread are
 * read after a successful join.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include "kovplatform/event.h"
#include "kovplatform/thread.h"

using namespace kovplatform;

namespace {

unsigned long return_parameter(void* parameter) {
    return reinterpret_cast<unsigned long>(parameter);
}

unsigned long wait_for_event(void* parameter) {
    static_cast<Event*>(parameter)->wait(kInfinite);
    return 1;
}

struct ExitProbe {
    std::atomic<bool> destroyed{false};
    std::atomic<uint32_t> id{0};
};

struct SetOnDestroy {
    ExitProbe& probe;
    ~SetOnDestroy() { probe.destroyed = true; }
};

// No return statement follows the exit call, so the routine relies on that call not coming back.
// The guard's destructor runs only if the exit unwinds the stack, which is what sets destroyed.
unsigned long exit_early(void* parameter) {
    auto* probe = static_cast<ExitProbe*>(parameter);
    probe->id = current_thread_id();
    SetOnDestroy guard{*probe};
    exit_current_thread(7);
}

TEST(PlatformThread, RunsTheRoutineAndReportsItsResult) {
    // The pointer is just the number 42 in disguise; the routine casts it back and never
    // dereferences it.
    auto thread = Thread::start(return_parameter, reinterpret_cast<void*>(42));
    ASSERT_TRUE(thread->join(5000));
    EXPECT_TRUE(thread->finished());
    EXPECT_EQ(thread->exit_code(), 42u);
    EXPECT_NE(thread->id(), 0u);
    EXPECT_NE(thread->id(), current_thread_id());
}

TEST(PlatformThread, TimedJoinOfARunningThread) {
    Event release(EventReset::Manual);
    auto thread = Thread::start(wait_for_event, &release);
    EXPECT_FALSE(thread->join(20));
    EXPECT_FALSE(thread->finished());
    // The routine waits without limit, so the join below can succeed only after this.
    release.set();
    EXPECT_TRUE(thread->join(5000));
}

TEST(PlatformThread, ExitCurrentThreadUnwindsAndSetsDone) {
    ExitProbe probe;
    auto thread = Thread::start(exit_early, &probe);
    ASSERT_TRUE(thread->join(5000));
    EXPECT_TRUE(probe.destroyed);
    EXPECT_EQ(thread->exit_code(), 7u);
    EXPECT_EQ(probe.id.load(), thread->id());
}

TEST(PlatformThread, DroppingTheHandleLeavesTheThreadRunning) {
    // Outlives the test: the detached thread may still read it.
    static Event release(EventReset::Manual);
    auto thread = Thread::start(wait_for_event, &release);
    thread.reset();
    release.set();  // the detached thread ends on its own
    // Starting another thread still works and the process stays sound.
    auto other = Thread::start(return_parameter, nullptr);
    EXPECT_TRUE(other->join(5000));
}

}  // namespace

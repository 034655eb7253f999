#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kov_log.h"
#include "kov_thread.h"
#include "kovplatform/clock.h"
#include "kovplatform/event.h"
#include "kovplatform/thread.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// Captures at the level the test runs with.
struct LogCapture : kovtest::LogCapture {
    LogCapture() : kovtest::LogCapture(kovtest::LogCapture::keep_level) {}
};

unsigned long quick(void*) {
    return 0;
}

unsigned long wait_release(void* parameter) {
    static_cast<kovplatform::Event*>(parameter)->wait(kovplatform::kInfinite);
    return 0;
}

unsigned long exits_early(void*) {
    kov_thread_exit();
}

// Starts count threads running routine(parameter); the handles and the
// references the joint wait takes.
struct Threads {
    std::vector<kov_thread_handle> handles;
    std::vector<kov_thread_handle*> refs;
    Threads(size_t count, kov_thread_routine routine, void* parameter) : handles(count, nullptr) {
        for (auto& handle : handles) {
            EXPECT_EQ(kov_thread_create(&handle, routine, parameter), 0);
            refs.push_back(&handle);
        }
    }
    ~Threads() {
        for (auto& handle : handles)
            kov_thread_close(&handle);
    }
};

TEST(KovThread, JointWaitOfNineEndedThreadsReturnsZero) {
    LogCapture log;
    uint32_t saved = kov_debug_level;
    kov_debug_level = 5;
    Threads threads(9, quick, nullptr);
    kov_debug_level = saved;
    EXPECT_TRUE(log.contains("has been created."));
    EXPECT_TRUE(log.contains("create thread 0x"));
    EXPECT_EQ(kov_thread_join_multiple(9, threads.refs.data()), 0);
}

TEST(KovThread, JointWaitReportsThreadsStillRunningWithinItsBound) {
    LogCapture log;
    kovplatform::Event release(kovplatform::EventReset::Manual);
    Threads ended(5, quick, nullptr);
    Threads running(4, wait_release, &release);
    std::vector<kov_thread_handle*> refs = ended.refs;
    refs.insert(refs.end(), running.refs.begin(), running.refs.end());
    // The quick threads have ended before the bounded wait starts, however
    // slowly they were scheduled: only the four waiting ones count.
    ASSERT_EQ(kov_thread_join_multiple_within(5, ended.refs.data(), 60000), 0);

    uint64_t start = kovplatform::monotonic_ms();
    EXPECT_EQ(kov_thread_join_multiple_within(9, refs.data(), 100), 4);
    uint64_t took = kovplatform::monotonic_ms() - start;
    EXPECT_GE(took, 100u);
    EXPECT_LT(took, 60000u);  // a safety net: without the bound the wait would last until the release
    EXPECT_TRUE(log.contains("4 still running"));

    release.set();
    EXPECT_EQ(kov_thread_join_multiple(9, refs.data()), 0);
}

TEST(KovThread, JointWaitTakesAtMostNineHandles) {
    LogCapture log;
    kovplatform::Event release(kovplatform::EventReset::Manual);
    Threads first(9, quick, nullptr);
    Threads beyond(3, wait_release, &release);  // never waited for
    std::vector<kov_thread_handle*> refs = first.refs;
    refs.insert(refs.end(), beyond.refs.begin(), beyond.refs.end());
    // The nine quick threads end at once; a wait that took in the waiting
    // three would last the whole minute and say 3.
    EXPECT_EQ(kov_thread_join_multiple_within(12, refs.data(), 60000), 0);
    EXPECT_TRUE(log.contains("too many handles 12"));
    EXPECT_EQ(kov_thread_join_multiple(0, nullptr), 0);
    release.set();
    EXPECT_EQ(kov_thread_join_multiple(3, beyond.refs.data()), 0);
}

TEST(KovThread, ExitAndCloseRules) {
    kov_thread_handle handle = nullptr;
    ASSERT_EQ(kov_thread_create(&handle, exits_early, nullptr), 0);
    kov_thread_handle* refs[] = {&handle};
    EXPECT_EQ(kov_thread_join_multiple(1, refs), 0);
    kov_thread_close(&handle);
    EXPECT_EQ(handle, nullptr);
    kov_thread_close(&handle);  // a closed handle stays closed
    EXPECT_EQ(handle, nullptr);
    kov_thread_close(nullptr);
    // Without a handle variable the thread runs on detached.
    EXPECT_EQ(kov_thread_create(nullptr, quick, nullptr), 0);
    EXPECT_EQ(kov_thread_create(&handle, nullptr, nullptr), -1);
    EXPECT_EQ(handle, nullptr);
}

// Ends once the join has logged that it is past its bound.
unsigned long ends_once_late(void* parameter) {
    auto* log = static_cast<const LogCapture*>(parameter);
    kovtest::wait_until([&] { return log->contains("slow thread did not end within 1 ms"); });
    return 0;
}

TEST(KovThread, JoinAndCloseLogsAThreadPastItsBoundAndStillJoinsIt) {
    LogCapture log;
    kov_thread_handle handle = nullptr;
    ASSERT_EQ(kov_thread_create(&handle, ends_once_late, &log), 0);
    kov_thread_join_and_close(&handle, "slow", 1);
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(log.contains("slow thread did not end within 1 ms, still waiting for it\n", 2));
    EXPECT_TRUE(log.contains("slow thread ended late\n", 2));
    kov_thread_join_and_close(&handle, "slow", 1);  // nothing left: nothing logged
    kov_thread_join_and_close(nullptr, "slow", 1);
}

}  // namespace

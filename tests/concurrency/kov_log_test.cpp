#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"

namespace {

// Eight threads log, some lines buffered and some direct, while the writer is
// started and stopped over and over. Every line must reach the file once and
// whole. The total stays below the ring's 2047 waiting lines, so none may be
// dropped even if the writer never got to drain.
TEST(LogConcurrency, WriterStartAndStopLoseAndTearNothing) {
    kovtest::reset_log();
    kov_debug_level = 5;
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 250;

    // The loggers move on every 50 lines only after another writer cycle, so
    // their lines spread over several starts and stops.
    std::atomic<int> running{kThreads};
    std::atomic<int> cycles{0};
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t, &running, &cycles] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                while (cycles < i / 50)
                    std::this_thread::yield();
                if (i % 5 == 4)
                    KOV_LOG_DIRECT(KOV_LEVEL_INFO, "worker %d line %d direct\n", t, i);
                else
                    KOV_INFO("worker %d line %d buffered\n", t, i);
                if (i % 16 == 0)
                    std::this_thread::yield();
            }
            --running;
        });
    }
    while (running > 0) {
        kovtest::LogWriter writer;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        writer.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++cycles;
    }
    for (auto& thread : loggers)
        thread.join();
    EXPECT_EQ(kov_log_pending_lines(), 0u);

    const std::string buffered =
        "\\(T[0-9]+\\) " + kovtest::kLogStamp + " Info \\( *[0-9]+\\): worker ([0-9]) line ([0-9]+) buffered";
    const std::string direct = kovtest::kLogStamp + " Info \\( *[0-9]+\\): worker ([0-9]) line ([0-9]+) direct";
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLinesPerThread, 0));
    std::istringstream in(kovtest::read_log());
    int total = 0;
    for (std::string line; std::getline(in, line); ++total) {
        std::vector<std::string> m;
        ASSERT_TRUE(kovtest::full_match(line, buffered, &m) || kovtest::full_match(line, direct, &m))
            << "torn: " << line;
        int t = std::stoi(m[0]);
        int i = std::stoi(m[1]);
        ASSERT_LT(t, kThreads);
        ASSERT_LT(i, kLinesPerThread);
        ++seen[t][i];
    }
    EXPECT_EQ(total, kThreads * kLinesPerThread);
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kLinesPerThread; ++i)
            ASSERT_EQ(seen[t][i], 1) << "worker " << t << " line " << i;
    kov_debug_level = 4;
}

// Removing an observer waits for the calls in flight: its context may be
// freed right after (AddressSanitizer and ThreadSanitizer check it).
TEST(LogConcurrency, RemovedObserverIsNeverCalledAgain) {
    struct Counter {
        std::atomic<int> calls{0};
    };
    std::atomic<bool> stop{false};
    uint32_t saved = kov_debug_level.load();
    kov_debug_level = KOV_LEVEL_DEBUG;
    std::thread logger([&] {
        while (!stop.load())
            KOV_DEBUG("observed line\n");
    });
    for (int i = 0; i < 200; ++i) {
        auto* counter = new Counter;
        kov_log_set_observer([](unsigned, const char*, void* context) { ++static_cast<Counter*>(context)->calls; },
                             counter);
        std::this_thread::yield();
        kov_log_set_observer(nullptr, nullptr);
        delete counter;
    }
    stop = true;
    logger.join();
    kov_debug_level = saved;
}

}  // namespace

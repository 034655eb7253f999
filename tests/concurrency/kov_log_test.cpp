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

// The message of worker t's line i: its length varies so that records of
// many sizes share the ring, and its text shows a torn or mixed-up copy.
std::string long_payload(int t, int i) {
    std::string text(1200 + (t * 131 + i * 17) % 700, '\0');
    for (size_t k = 0; k < text.size(); ++k)
        text[k] = static_cast<char>('a' + (t * 7 + i * 3 + k) % 26);
    return text;
}

// Many loggers fill the ring while the file cannot be opened (the ring is
// full and drops lines), then go on while the writer empties it, so the
// records wrap around the ring's end; the writer stops right after the
// last line. Every line kept is in the file once, whole, in each logger's
// order, with stamps that never go back; the dropped ones are counted.
TEST(LogConcurrency, FullRingWrapsAroundAndKeepsEveryLineWhole) {
    kovtest::reset_log();
    kov_debug_level = 5;
    constexpr int kThreads = 8;
    constexpr int kFirstLines = 300;  // per logger while the file is blocked
    constexpr int kLinesPerThread = 500;
    constexpr int kTotal = kThreads * kLinesPerThread;

    kovtest::LogWriter writer;
    kovtest::block_log_file(true);
    std::atomic<int> first_done{0};
    std::atomic<bool> go_on{false};
    std::vector<std::thread> loggers;
    // Lets the loggers finish and joins them, also when a check fails early.
    struct JoinLoggers {
        std::atomic<bool>& go_on;
        std::vector<std::thread>& loggers;
        ~JoinLoggers() {
            go_on = true;
            for (auto& thread : loggers)
                if (thread.joinable())
                    thread.join();
        }
    } join_loggers{go_on, loggers};
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([t, &first_done, &go_on] {
            for (int i = 0; i < kLinesPerThread; ++i) {
                if (i == kFirstLines) {
                    ++first_done;
                    while (!go_on)
                        std::this_thread::yield();
                }
                KOV_INFO("worker %d line %d %s\n", t, i, long_payload(t, i).c_str());
            }
        });
    }
    ASSERT_TRUE(kovtest::eventually([&] { return first_done == kThreads; }));
    // No drain could write a line: the ring holds the most it can, the rest
    // were dropped.
    EXPECT_EQ(kov_log_pending_lines(), 2047u);
    kovtest::block_log_file(false);
    kov_log_writer_wake();
    ASSERT_TRUE(kovtest::eventually([] { return kov_log_pending_lines() < 2047u; }));
    go_on = true;
    for (auto& thread : loggers)
        thread.join();
    writer.stop();
    EXPECT_EQ(kov_log_pending_lines(), 0u);

    const std::string pattern =
        "\\(T[0-9]+\\) (" + kovtest::kLogStamp + ") Info \\( *[0-9]+\\): worker ([0-9]) line ([0-9]+) ([a-z]+)";
    std::vector<int> last(kThreads, -1);
    std::string last_stamp;
    int kept = 0;
    int lost = 0;
    int notices = 0;
    // Over 5 MiB of lines: the log rotated once on the way.
    std::string old_generation;
    if (kovtest::file_exists(kov_log_old_file_path()))
        old_generation = kovtest::read_file(kov_log_old_file_path());
    std::istringstream in(old_generation + kovtest::read_log());
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> m;
        if (kovtest::full_match(line, "Lost ([0-9]+) lines", &m)) {
            // The first notice follows the first line written: it counts
            // exactly the lines dropped while the file was blocked.
            if (notices++ == 0) {
                EXPECT_EQ(std::stoi(m[0]), kThreads * kFirstLines - 2047);
            }
            lost += std::stoi(m[0]);
            continue;
        }
        ASSERT_TRUE(kovtest::full_match(line, pattern, &m)) << "torn: " << line.substr(0, 120);
        // month/day/year hour:minute:second:millisecond, compared as
        // year, month, day, time.
        const std::string& stamp = m[0];
        std::string key = stamp.substr(6, 2) + stamp.substr(0, 5) + stamp.substr(8);
        EXPECT_GE(key, last_stamp) << line.substr(0, 60);
        last_stamp = key;
        int t = std::stoi(m[1]);
        int i = std::stoi(m[2]);
        ASSERT_LT(t, kThreads);
        ASSERT_LT(i, kLinesPerThread);
        ASSERT_EQ(m[3], long_payload(t, i)) << "worker " << t << " line " << i;
        ASSERT_GT(i, last[t]) << "worker " << t << " out of order or twice";
        last[t] = i;
        ++kept;
    }
    EXPECT_GE(notices, 1);
    EXPECT_EQ(kept + lost, kTotal);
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

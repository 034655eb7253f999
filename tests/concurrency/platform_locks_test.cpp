/*
 * Runs the platform locks under contention, with plain non-atomic longs as evidence: an increment
 * lost to overlapping owners shows up as a wrong final total. Atomic counts of the readers inside
 * let a writer notice a reader that should have been kept out. Threads report through these shared
 * variables, and the main thread checks them only after joining.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kovplatform/locks.h"

using namespace kovplatform;

namespace {

TEST(PlatformLocks, RecursiveLockIsReenteredByItsOwnerAndExcludesOthers) {
    RecursiveLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                RecursiveLockGuard outer(lock);
                // A lock without re-entry would block here on its own thread. Both guards must go
                // before another thread can enter.
                RecursiveLockGuard inner(lock);  // same thread again
                ++counter;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(counter, 4000);
}

TEST(PlatformLocks, ReadersShareWritersExclude) {
    ReadWriteLock lock;
    std::atomic<int> readers_inside{0};
    std::atomic<int> max_readers{0};
    std::atomic<bool> writer_saw_reader{false};
    long value = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                ReadGuard guard(lock);
                int inside = ++readers_inside;
                int seen = max_readers.load();
                while (inside > seen && !max_readers.compare_exchange_weak(seen, inside)) {
                }
                (void)value;
                // Drops the count while the read side is still held, so a writer admitted later
                // sees zero and a nonzero count means real overlap.
                --readers_inside;
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                WriteGuard guard(lock);
                if (readers_inside.load() != 0)
                    writer_saw_reader = true;
                ++value;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(writer_saw_reader);
    EXPECT_EQ(value, 1000);
}

// More reader threads alive than there are reader slots (the last ones share
// the fallback lock), each taking the read side twice over: writers still
// find no reader inside, and nested readers go on while a writer waits.
TEST(PlatformLocks, ReadersBeyondTheSlotsAndNestedReadersStillExcludeWriters) {
    ReadWriteLock lock;
    constexpr int kReaders = static_cast<int>(kThreadSlots) + 12;
    std::atomic<int> started{0};
    std::atomic<int> inside{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> writer_saw_reader{false};
    long value = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&] {
            {
                ReadGuard first(lock);  // takes the thread's slot (or none)
            }
            ++started;
            // Keeps the early threads alive until the last has done its first read, so
            // kThreadSlots + 12 threads exist at once and at least 12 cannot have a slot of their
            // own.
            while (started.load() < kReaders)
                std::this_thread::yield();
            while (!stop.load()) {
                ReadGuard outer(lock);
                // This must be granted even with a writer waiting: that writer waits for outer to
                // be released, so blocking here would deadlock both.
                ReadGuard nested(lock);
                ++inside;
                volatile long seen = value;  // under TSan: ordered after every writer
                (void)seen;
                --inside;
            }
        });
    while (started.load() < kReaders)
        std::this_thread::yield();
    for (int i = 0; i < 200; ++i) {
        WriteGuard guard(lock);
        if (inside.load() != 0)
            writer_saw_reader = true;
        ++value;
    }
    stop = true;
    for (auto& thread : readers)
        thread.join();
    EXPECT_FALSE(writer_saw_reader);
    EXPECT_EQ(value, 200);
}

}  // namespace

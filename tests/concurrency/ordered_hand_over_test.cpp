#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "kovplatform/ordered_hand_over.h"

using kovplatform::OrderedHandOver;

namespace {

// Workers read batches one after another (some reads find nothing and take
// no turn), finish them in whatever order the scheduler gives, and each
// batch is handed on exactly once, in reading order, one hand-on at a time,
// however few slots the ring has.
TEST(OrderedHandOver, HandsOnEveryBatchOnceInReadingOrder) {
    constexpr uint64_t kBatches = 20000;
    constexpr int kWorkers = 4;
    for (size_t slots : {1u, 3u, 9u}) {
        SCOPED_TRACE(std::to_string(slots) + " slots");
        OrderedHandOver<uint64_t> order(slots);
        std::mutex reads;
        uint64_t next_batch = 0;
        uint64_t empty_reads = 0;
        std::vector<uint64_t> handed;  // written by the one handing on
        std::atomic<int> handing{0};
        std::atomic<int> overlaps{0};
        auto worker = [&] {
            for (;;) {
                uint64_t* batch = nullptr;
                uint64_t ticket = 0;
                {
                    std::lock_guard reading(reads);
                    if (next_batch == kBatches)
                        return;
                    batch = &order.free_batch();
                    if (++empty_reads % 5 == 0)
                        continue;  // nothing read: the slot stays free
                    *batch = next_batch++;
                    ticket = order.take();
                }
                if (*batch % 3 == 0)
                    std::this_thread::yield();  // a longer transform
                order.finish(ticket, [&](uint64_t& done) {
                    if (handing.fetch_add(1) != 0)
                        ++overlaps;
                    handed.push_back(done);
                    handing.fetch_sub(1);
                });
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < kWorkers; ++i)
            threads.emplace_back(worker);
        for (std::thread& thread : threads)
            thread.join();
        std::vector<uint64_t> expected(kBatches);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(handed, expected);
        EXPECT_EQ(overlaps.load(), 0);
    }
}

}  // namespace

/*
 * Runs four producers and two consumers on one list, then checks by a sum and a final count that
 * the nodes came through.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kov_list.h"

namespace {

// Producers append under the list's lock while consumers take heads: every
// node arrives exactly once.
TEST(KovSafeList, ProducersAndConsumersShareOneList) {
    constexpr int producers = 4, per_producer = 5000;
    CKovSafeList list;
    std::atomic<int> taken{0};
    std::atomic<long> sum{0};
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < per_producer; ++i) {
                auto* node = new CKovBufNode;
                // Gives each node its own value from 0 to 19999: producer 2 at i = 7 stores 10007.
                node->m_nDataLen = static_cast<uint32_t>(p * per_producer + i);
                std::lock_guard<kov_mutex> guard(*list.GetLock());
                list.AddTail(node);
            }
        });
    }
    for (int c = 0; c < 2; ++c) {
        threads.emplace_back([&] {
            // An empty list does not end a consumer, since producers may still be adding; only the
            // shared count of 20000 does.
            while (taken.load() < producers * per_producer) {
                if (CKovNode* node = list.RemoveHead()) {
                    sum += static_cast<CKovBufNode*>(node)->m_nDataLen;
                    delete node;
                    ++taken;
                } else {
                    std::this_thread::yield();
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    const long n = producers * per_producer;
    // The values 0 to 19999 add up to 20000 * 19999 / 2 = 199990000, so a lost node other than 0
    // lowers the sum.
    EXPECT_EQ(sum.load(), n * (n - 1) / 2);
    EXPECT_EQ(list.GetCountLocked(), 0u);
}

}  // namespace

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "kov_mem.h"

namespace {

TEST(Arena, BlocksAreZeroedAlignedReusedAndCounted) {
    kov_mem_stats stats{};
    kov_arena* arena = kov_arena_create(&stats);
    ASSERT_NE(arena, nullptr);
    std::vector<void*> blocks;
    // Enough blocks of varied sizes to need several chunks, and some larger
    // than the arena hands out itself.
    for (size_t i = 0; i < 3000; ++i) {
        const size_t size = i % 100 == 99 ? 5000 : 1 + i % 300;
        auto* block = static_cast<unsigned char*>(kov_arena_alloc(arena, size));
        ASSERT_NE(block, nullptr);
        ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
        for (size_t j = 0; j < size; ++j)
            ASSERT_EQ(block[j], 0) << "block " << i;
        memset(block, 0xAB, size);
        blocks.push_back(block);
    }
    // A block given back serves the next request of its size, zeroed again.
    void* given = blocks[10];
    kov_arena_free(arena, given, 1 + 10 % 300);
    auto* reused = static_cast<unsigned char*>(kov_arena_alloc(arena, 1 + 10 % 300));
    EXPECT_EQ(reused, given);
    for (size_t j = 0; j < 11; ++j)
        EXPECT_EQ(reused[j], 0);
    kov_arena_free(arena, blocks[99], 5000);  // a large block goes back to the heap
    EXPECT_GT(stats.allocated.load(), stats.freed.load());

    kov_arena_retain(arena);
    kov_arena_drop(arena);
    EXPECT_GT(stats.allocated.load(), stats.freed.load());  // one user left
    for (size_t i = 199; i < blocks.size(); i += 100)
        kov_arena_free(arena, blocks[i], 5000);
    kov_arena_drop(arena);
    EXPECT_EQ(stats.allocated.load(), stats.freed.load());
}

}  // namespace

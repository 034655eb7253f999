// What reading the kernel's route tables costs in memory. The tables are read
// before every tunnel's interface goes up; a read that takes room for the most
// a table may hold (megabytes) for a table of a few lines leaves the
// allocator holding that much long after: glibc raises its thresholds after a
// large block is freed, and the next such reads are then served from, and
// kept in, a thread's arena. This program replaces the global operator new to
// see the largest block asked for while the tables are read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "test_support.h"
#include "tunnel/kov_tunnel_answer_check.h"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<size_t> g_largest{0};

// The largest block asked for while fn runs (on any thread).
template <typename Fn>
size_t largest_block_during(Fn&& fn) {
    g_largest = 0;
    g_watching = true;
    fn();
    g_watching = false;
    return g_largest.load();
}

}  // namespace

void* operator new(std::size_t size) {
    if (g_watching.load(std::memory_order_relaxed)) {
        size_t seen = g_largest.load(std::memory_order_relaxed);
        while (size > seen && !g_largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

// The blocks come from malloc, so they go back to free: the sanitizers
// check that each block is freed the way it was taken.
void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}

namespace {

// The tables of this machine hold a few lines: reading them asks for blocks
// of about their size, not of the bound on what is read.
TEST(RouteTableMemory, ReadingTheTablesTakesRoomForWhatTheyHold) {
    const size_t table_bytes = kovtest::read_file("/proc/net/route").size() +
                               kovtest::read_file("/proc/net/ipv6_route").size();
    ASSERT_LT(table_bytes, 64u * 1024) << "this machine's route tables are too large for the test";
    const size_t largest = largest_block_during([] { (void)kov_current_routers(); });
    EXPECT_LT(largest, 256u * 1024) << "a block of " << largest << " bytes for " << table_bytes << " bytes of tables";
}

}  // namespace

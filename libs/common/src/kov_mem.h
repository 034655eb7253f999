#pragma once
// Counted allocation for the procedural modules (hash tables, XML store,
// string helpers). The statistics record may be null; nothing checks the
// counters, they are statistics.
#include <atomic>
#include <cstddef>
#include <cstdint>

// One record may be shared by threads (the service hands its record to every
// document it builds), so the counters are atomic; they are only added to.
struct kov_mem_stats {
    std::atomic<uint32_t> allocated{0};
    std::atomic<uint32_t> freed{0};
};

// A zeroed block of count * size bytes (counted as allocated), or null when
// it cannot be allocated or the product overflows.
void* kov_calloc(kov_mem_stats* stats, size_t count, size_t size);

// Counts size as freed, overwrites the block's size bytes with zeros and
// frees it. A null block does nothing.
void kov_free(kov_mem_stats* stats, void* block, size_t size);

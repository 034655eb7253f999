#include "kov_mem.h"

#include <cstdlib>
#include <cstring>

void* kov_calloc(kov_mem_stats* stats, size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size)
        return nullptr;
    void* block = std::calloc(count ? count : 1, size ? size : 1);
    if (block && stats)
        stats->allocated.fetch_add(static_cast<uint32_t>(count * size), std::memory_order_relaxed);
    return block;
}

void kov_free(kov_mem_stats* stats, void* block, size_t size) {
    if (!block)
        return;
    if (stats)
        stats->freed.fetch_add(static_cast<uint32_t>(size), std::memory_order_relaxed);
    // explicit_bzero is never dropped as a dead store before the free
    explicit_bzero(block, size);
    std::free(block);
}

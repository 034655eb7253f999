#include "kov_mem.h"

#include <cstdlib>
#include <cstring>
#include <new>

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
    // explicit_bzero is never dropped as a dead store before the free
    explicit_bzero(block, size);
    kov_free_unwiped(stats, block, size);
}

void kov_free_unwiped(kov_mem_stats* stats, void* block, size_t size) {
    if (!block)
        return;
    if (stats)
        stats->freed.fetch_add(static_cast<uint32_t>(size), std::memory_order_relaxed);
    std::free(block);
}

namespace {

constexpr size_t kGrain = 16;                    // block sizes and alignment
constexpr size_t kLargestBlock = 1024;           // larger blocks come from the heap
constexpr size_t kFirstChunk = 2048;             // with the arena's own record
constexpr size_t kLargestChunk = 64 * 1024;  // below the C library's mmap threshold
constexpr size_t kBins = kLargestBlock / kGrain + 1;

}  // namespace

// A block of memory the arena cuts its blocks from (named outside the
// anonymous namespace: the arena, a type of the header, points to it).
struct kov_arena_chunk {
    kov_arena_chunk* next;
    size_t size;  // with this header
};

namespace {

constexpr size_t kChunkHeader = (sizeof(kov_arena_chunk) + kGrain - 1) / kGrain * kGrain;

size_t rounded(size_t size) { return size == 0 ? kGrain : (size + kGrain - 1) / kGrain * kGrain; }

}  // namespace

struct kov_arena {
    kov_mem_stats* stats;
    kov_arena_chunk* chunks;   // the newest first; the first chunk also holds this record
    char* cursor;    // free space of the newest chunk
    char* end;
    size_t next_chunk_size;
    uint32_t users;
    void* bins[kBins];  // blocks given back, by size / kGrain; the first word links them
};

namespace {

constexpr size_t kArenaRecord = (sizeof(kov_arena) + kGrain - 1) / kGrain * kGrain;

kov_arena_chunk* new_chunk(kov_mem_stats* stats, size_t size) {
    auto* chunk = static_cast<kov_arena_chunk*>(std::malloc(size));
    if (!chunk)
        return nullptr;
    if (stats)
        stats->allocated.fetch_add(static_cast<uint32_t>(size), std::memory_order_relaxed);
    chunk->size = size;
    chunk->next = nullptr;
    return chunk;
}

}  // namespace

kov_arena* kov_arena_create(kov_mem_stats* stats) {
    static_assert(kFirstChunk > kChunkHeader + kArenaRecord + kLargestBlock);
    kov_arena_chunk* chunk = new_chunk(stats, kFirstChunk);
    if (!chunk)
        return nullptr;
    auto* arena = new (reinterpret_cast<char*>(chunk) + kChunkHeader) kov_arena{};
    arena->stats = stats;
    arena->chunks = chunk;
    arena->cursor = reinterpret_cast<char*>(chunk) + kChunkHeader + kArenaRecord;
    arena->end = reinterpret_cast<char*>(chunk) + kFirstChunk;
    arena->next_chunk_size = kFirstChunk * 4;
    arena->users = 1;
    return arena;
}

void kov_arena_retain(kov_arena* arena) {
    if (arena)
        ++arena->users;
}

void kov_arena_drop(kov_arena* arena) {
    if (!arena || --arena->users != 0)
        return;
    kov_mem_stats* stats = arena->stats;
    // The first chunk holds the record: it goes last.
    for (kov_arena_chunk* chunk = arena->chunks; chunk;) {
        kov_arena_chunk* next = chunk->next;
        kov_free_unwiped(stats, chunk, chunk->size);
        chunk = next;
    }
}

void* kov_arena_alloc(kov_arena* arena, size_t size) {
    if (!arena)
        return nullptr;
    if (size > kLargestBlock)
        return kov_calloc(arena->stats, 1, size);
    size = rounded(size);
    void*& bin = arena->bins[size / kGrain];
    void* block = bin;
    if (block) {
        memcpy(&bin, block, sizeof bin);
    } else {
        if (static_cast<size_t>(arena->end - arena->cursor) < size) {
            kov_arena_chunk* chunk = new_chunk(arena->stats, arena->next_chunk_size);
            if (!chunk)
                return nullptr;
            if (arena->next_chunk_size < kLargestChunk)
                arena->next_chunk_size *= 2;
            // The rest of the old chunk stays unused; the first chunk stays
            // at the end of the list, as it holds the record.
            chunk->next = arena->chunks;
            arena->chunks = chunk;
            arena->cursor = reinterpret_cast<char*>(chunk) + kChunkHeader;
            arena->end = reinterpret_cast<char*>(chunk) + chunk->size;
        }
        block = arena->cursor;
        arena->cursor += size;
    }
    memset(block, 0, size);
    return block;
}

void kov_arena_free(kov_arena* arena, void* block, size_t size) {
    if (!arena || !block)
        return;
    if (size > kLargestBlock) {
        kov_free_unwiped(arena->stats, block, size);
        return;
    }
    void*& bin = arena->bins[rounded(size) / kGrain];
    memcpy(block, &bin, sizeof bin);
    bin = block;
}

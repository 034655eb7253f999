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

// As kov_free without overwriting: for blocks that hold no secret, or whose
// secrets the caller has already wiped.
void kov_free_unwiped(kov_mem_stats* stats, void* block, size_t size);

// An arena for the many small blocks of one XML document: blocks are cut
// from larger chunks, a block given back is kept on a free list of its size
// for the next block of that size, and the chunks go back to the system
// when the last user drops the arena. Blocks are never wiped here: callers
// wipe what can hold secrets before they give it back. Only the chunks are
// counted in the statistics (allocated when taken, freed when the arena
// goes). An arena is used by one thread at a time.
struct kov_arena;

// A new arena with one user (the caller), or null.
kov_arena* kov_arena_create(kov_mem_stats* stats);
// Another user: the arena stays until every user has dropped it.
void kov_arena_retain(kov_arena* arena);
// Drops one user; the last one frees the chunks. Null does nothing.
void kov_arena_drop(kov_arena* arena);
// A zeroed block of size bytes, or null. Large blocks come from the heap
// (counted there) and go back to it when given back.
void* kov_arena_alloc(kov_arena* arena, size_t size);
// Gives a block of size bytes back (size as allocated). Null does nothing.
void kov_arena_free(kov_arena* arena, void* block, size_t size);

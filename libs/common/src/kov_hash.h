#pragma once
// The system's hash table: byte-string keys and values copied into each
// entry, a fixed power-of-two number of buckets, chained entries kept in
// insertion order, and an optional callback that releases whatever a value
// refers to when its entry goes. Text keys are passed with their NUL.
//
// A table has no lock; its owner serialises access.
#include <cstddef>
#include <cstdint>

#include "kov_mem.h"

// Called with the stored value bytes and their length when an entry goes.
using kov_hash_free_fn = void (*)(void* value, uint16_t value_length);

// One entry. The key bytes follow the record, padded with spare bytes to a
// multiple of 4; the value bytes follow the padded key. Use
// kov_hash_node_key() and kov_hash_node_value() to reach them.
struct kov_hash_node {
    kov_hash_node* next;
    kov_hash_node** link;  // the bucket head or the previous entry's next
    uint16_t key_length;
    uint16_t value_length;
};

struct kov_hash {
    kov_hash_node** buckets;
    kov_mem_stats* stats;
    uint32_t bucket_count;  // a power of two
    int32_t entry_count;
    kov_hash_free_fn free_fn;
    kov_arena* arena;       // where the table and its entries live; null: the heap
};

struct kov_hash_iter {
    kov_hash* table;
    kov_hash_node* next;  // the next entry to hand out, null at the end
    uint32_t bucket;      // the bucket of next
    kov_mem_stats* stats; // so that the iterator can go after its table
};

constexpr uint32_t kov_hash_max_length = 0xFFFF;

inline uint32_t kov_hash_padded_length(uint32_t key_length) { return (key_length + 3u) & ~3u; }
inline unsigned char* kov_hash_node_key(kov_hash_node* node) {
    return reinterpret_cast<unsigned char*>(node + 1);
}
inline unsigned char* kov_hash_node_value(kov_hash_node* node) {
    return kov_hash_node_key(node) + kov_hash_padded_length(node->key_length);
}

// The 32-bit hash of the bytes; the bucket is hash AND (bucket count - 1).
uint32_t kov_hash_string(const void* bytes, uint32_t length);

// A new empty table or null. A bucket count that is not a power of two is
// lowered to the power of two below it (with a warning); 0 is refused.
kov_hash* kov_hash_init(kov_mem_stats* stats, uint32_t bucket_count, kov_hash_free_fn free_fn);

// As kov_hash_init, with the table and its entries in the arena (null: the
// heap). The table does not hold a user of the arena: its owner does. An
// entry that goes has its value bytes wiped (values may be secrets); keys
// and the table's own memory are given back as they are. Tables on the heap
// wipe every block they free.
kov_hash* kov_hash_init_in(kov_arena* arena, kov_mem_stats* stats, uint32_t bucket_count,
                           kov_hash_free_fn free_fn);

// Stores a copy of key and value (a null value leaves the value bytes
// zeroed). An existing entry with the same key is replaced in its place
// (its callback runs); a new key goes to the end of its bucket's chain.
// 0, or -1 when the entry cannot be allocated or a length exceeds 65,535
// bytes (the table is then unchanged).
int _kov_hash_insert(kov_hash* table, const void* key, uint32_t key_length, const void* value,
                     uint32_t value_length);

// The entry with that key, or null.
kov_hash_node* kov_hash_find_node(const kov_hash* table, const void* key, uint32_t key_length);
// The stored value bytes of the entry with that key, or null.
void* kov_hash_find(const kov_hash* table, const void* key, uint32_t key_length);

// Removes the entry with that key (its callback first). 0, or -1 when absent.
int kov_hash_remove(kov_hash* table, const void* key, uint32_t key_length);

// Unlinks the entry, runs the callback on its value, zeroes and frees it
// (an arena's entry: its value is zeroed).
void kov_hash_delete_node(kov_hash* table, kov_hash_node* node);

// Removes every entry, bucket by bucket.
void kov_hash_clear(kov_hash* table);

// Clears, then zeroes and frees the buckets and the table. Null is ignored.
void kov_hash_free(kov_hash* table);

// Iteration from bucket 0 upwards, each chain in its order. The iterator
// stays valid only while the table is not changed.
kov_hash_iter* kov_hash_iter_construct(kov_hash* table);
// Hands out the next entry (null at the end) and moves on.
kov_hash_node* kov_hash_iter_next(kov_hash_iter* iter);
void kov_hash_iter_free(kov_hash_iter* iter);

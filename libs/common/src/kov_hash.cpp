/*
 * A chained hash table that copies keys and values into its own nodes, one block per entry. A node
 * in a chain also holds link, the address of the pointer that leads to it, so it can be taken out
 * without a search. Removal, replacement and clearing all end in kov_hash_delete_node, which runs
 * the free callback and lowers the count. Table and nodes come from the arena when there is one,
 * else from the counted allocator, and go back with their exact size. No lock is taken here, so
 * threads that change a shared table must serialise.
 */
#include "kov_hash.h"

#include <cstring>

#include "kov_log.h"

namespace {

constexpr size_t table_size = sizeof(kov_hash);

uint32_t be16(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// Bytes from 0x80 up are sign-extended, so 0xff adds 0xffffffff, whether or not plain char is
// signed on the platform.
uint32_t signed_byte(unsigned char c) {
    return static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
}

// Used for allocating and for freeing, so both must see the same lengths; a node's lengths may not
// change while it lives.
size_t node_size(uint32_t key_length, uint32_t value_length) {
    return sizeof(kov_hash_node) + kov_hash_padded_length(key_length) + value_length;
}

// The mask picks a bucket only because bucket_count is a power of two: 8 buckets give mask 7.
kov_hash_node** bucket_of(const kov_hash* table, const void* key, uint32_t key_length) {
    return &table->buckets[kov_hash_string(key, key_length) & (table->bucket_count - 1)];
}

// Lengths are compared first, so memcmp stays inside both keys. An empty key may be a null pointer
// and is not handed to memcmp.
bool same_key(kov_hash_node* node, const void* key, uint32_t key_length) {
    return node->key_length == key_length &&
           (key_length == 0 || memcmp(kov_hash_node_key(node), key, key_length) == 0);
}

void* table_alloc(const kov_hash* table, size_t size) {
    return table->arena ? kov_arena_alloc(table->arena, size) : kov_calloc(table->stats, 1, size);
}

}  // namespace

// Mixes four bytes at a time, then the one to three left over: 7 bytes are one group and a rest of
// 3. The length is the starting value, and an empty key hashes to 0 without reading bytes.
uint32_t kov_hash_string(const void* bytes, uint32_t length) {
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    uint32_t h = length;
    uint32_t rest = length & 3;
    for (uint32_t groups = length >> 2; groups > 0; --groups, p += 4) {
        h += be16(p);
        h = h ^ (h << 16) ^ (be16(p + 2) << 11);
        h += h >> 11;
    }
    switch (rest) {
    case 3:
        h += be16(p);
        h ^= h << 16;
        h ^= signed_byte(p[2]) << 18;
        h += h >> 11;
        break;
    case 2:
        h += be16(p);
        h ^= h << 11;
        h += h >> 17;
        break;
    case 1:
        h += signed_byte(p[0]);
        h ^= h << 10;
        h += h >> 1;
        break;
    default:
        break;
    }
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 2;
    h += h >> 15;
    h ^= h << 10;
    return h;
}

kov_hash* kov_hash_init(kov_mem_stats* stats, uint32_t bucket_count, kov_hash_free_fn free_fn) {
    return kov_hash_init_in(nullptr, stats, bucket_count, free_fn);
}

kov_hash* kov_hash_init_in(kov_arena* arena, kov_mem_stats* stats, uint32_t bucket_count,
                           kov_hash_free_fn free_fn) {
    if (bucket_count == 0) {
        KOV_ERROR("nbuckets %u is invalid\n", bucket_count);
        return nullptr;
    }
    if (bucket_count & (bucket_count - 1)) {
        KOV_WARN("nbuckets %u is not power of 2!\n", bucket_count);
        // Rounds down to a power of two, as bucket_of needs one: 100 becomes 64. Comparing with
        // half the count keeps the shift from overflowing.
        uint32_t power = 1;
        while (power <= bucket_count / 2)
            power <<= 1;
        bucket_count = power;
    }
    // The table and its bucket heads in one block.
    const size_t size = table_size + static_cast<size_t>(bucket_count) * sizeof(kov_hash_node*);
    auto* table = static_cast<kov_hash*>(arena ? kov_arena_alloc(arena, size) : kov_calloc(stats, 1, size));
    if (!table) {
        KOV_ERROR("kov_alloc(%zd) failed\n", size);
        return nullptr;
    }
    // The bucket heads start right behind the struct. Neither they nor entry_count are set here,
    // so the block has to come zeroed from the allocator.
    table->buckets = reinterpret_cast<kov_hash_node**>(table + 1);
    table->stats = stats;
    table->bucket_count = bucket_count;
    table->free_fn = free_fn;
    table->arena = arena;
    return table;
}

int _kov_hash_insert(kov_hash* table, const void* key, uint32_t key_length, const void* value,
                     uint32_t value_length) {
    if (!table || (!key && key_length))
        return -1;
    // Checked before the lengths are narrowed to the node's 16-bit fields.
    if (key_length > kov_hash_max_length || value_length > kov_hash_max_length) {
        KOV_ERROR("hash key (%u) or value (%u) too long\n", key_length, value_length);
        return -1;
    }
    const size_t size = node_size(key_length, value_length);
    auto* node = static_cast<kov_hash_node*>(table_alloc(table, size));
    if (!node) {
        KOV_ERROR("kov_alloc(%d) failed\n", static_cast<int>(size));
        return -1;
    }
    node->key_length = static_cast<uint16_t>(key_length);
    node->value_length = static_cast<uint16_t>(value_length);
    // The node is filled before the chain is touched. A failed allocation thus leaves an old entry
    // in place, and key or value may point into the entry being replaced. With a null value the
    // value bytes stay as allocated.
    if (key_length)
        memcpy(kov_hash_node_key(node), key, key_length);
    if (value && value_length)
        memcpy(kov_hash_node_value(node), value, value_length);

    kov_hash_node** link = bucket_of(table, key, key_length);
    // Walks the address of each pointer rather than the node, so link ends either at the pointer
    // to the equal key or at the empty slot that ends the chain; new keys go to the tail.
    while (*link && !same_key(*link, key, key_length))
        link = &(*link)->next;
    if (kov_hash_node* old = *link) {
        // Take the old entry's place in the chain, then let it go.
        node->next = old->next;
        node->link = link;
        if (old->next)
            old->next->link = &node->next;
        *link = node;
        // With link null, kov_hash_delete_node skips the unlinking, which would otherwise write
        // over the pointer that now leads to the new node.
        old->next = nullptr;
        old->link = nullptr;
        ++table->entry_count;  // kov_hash_delete_node lowers it again
        kov_hash_delete_node(table, old);
        return 0;
    }
    node->link = link;
    *link = node;
    ++table->entry_count;
    return 0;
}

kov_hash_node* kov_hash_find_node(const kov_hash* table, const void* key, uint32_t key_length) {
    if (!table || (!key && key_length))
        return nullptr;
    for (kov_hash_node* node = *bucket_of(table, key, key_length); node; node = node->next)
        if (same_key(node, key, key_length))
            return node;
    return nullptr;
}

// The pointer leads into the table's own node and holds until that entry is removed or replaced.
void* kov_hash_find(const kov_hash* table, const void* key, uint32_t key_length) {
    kov_hash_node* node = kov_hash_find_node(table, key, key_length);
    return node ? kov_hash_node_value(node) : nullptr;
}

int kov_hash_remove(kov_hash* table, const void* key, uint32_t key_length) {
    kov_hash_node* node = kov_hash_find_node(table, key, key_length);
    if (!node)
        return -1;
    kov_hash_delete_node(table, node);
    return 0;
}

void kov_hash_delete_node(kov_hash* table, kov_hash_node* node) {
    if (!table || !node)
        return;
    if (node->link) {
        *node->link = node->next;
        if (node->next)
            node->next->link = node->link;
    }
    // Runs while the node's block is still allocated. The block itself is freed below, so the
    // callback may release only what the value refers to.
    if (table->free_fn)
        table->free_fn(kov_hash_node_value(node), node->value_length);
    const size_t size = node_size(node->key_length, node->value_length);
    if (table->arena) {
        explicit_bzero(kov_hash_node_value(node), node->value_length);
        kov_arena_free(table->arena, node, size);
    } else {
        kov_free(table->stats, node, size);
    }
    --table->entry_count;
}

void kov_hash_clear(kov_hash* table) {
    if (!table)
        return;
    // Deleting the head moves the next node into the bucket through link, so the inner loop ends
    // when the chain is empty. The outer loop stops early once no entries are left.
    for (uint32_t i = 0; i < table->bucket_count && table->entry_count > 0; ++i)
        while (table->buckets[i])
            kov_hash_delete_node(table, table->buckets[i]);
}

void kov_hash_free(kov_hash* table) {
    if (!table)
        return;
    kov_hash_clear(table);
    // Uses the stored bucket count, already rounded, so the size equals the one allocated.
    const size_t size = table_size + static_cast<size_t>(table->bucket_count) * sizeof(kov_hash_node*);
    if (table->arena)
        kov_arena_free(table->arena, table, size);
    else
        kov_free(table->stats, table, size);
}

// Finds the first entry ahead of time; for an empty table next stays null. The iterator comes from
// the counted allocator even when the table lives in an arena, and needs kov_hash_iter_free.
kov_hash_iter* kov_hash_iter_construct(kov_hash* table) {
    if (!table)
        return nullptr;
    auto* iter = static_cast<kov_hash_iter*>(kov_calloc(table->stats, 1, sizeof(kov_hash_iter)));
    if (!iter) {
        KOV_ERROR("kov_alloc(%zd) failed\n", sizeof(kov_hash_iter));
        return nullptr;
    }
    iter->table = table;
    iter->stats = table->stats;
    for (iter->bucket = 0; iter->bucket < table->bucket_count; ++iter->bucket)
        if ((iter->next = table->buckets[iter->bucket]))
            break;
    return iter;
}

// Steps ahead before returning, so the caller may delete the returned node during the walk.
// Deleting the node after it would leave next dangling.
kov_hash_node* kov_hash_iter_next(kov_hash_iter* iter) {
    if (!iter || !iter->next)
        return nullptr;
    kov_hash_node* current = iter->next;
    iter->next = current->next;
    while (!iter->next && ++iter->bucket < iter->table->bucket_count)
        iter->next = iter->table->buckets[iter->bucket];
    return current;
}

// Uses the iterator's own copy of stats, so the table may already be gone.
void kov_hash_iter_free(kov_hash_iter* iter) {
    if (iter)
        kov_free(iter->stats, iter, sizeof(kov_hash_iter));
}

/*
 * Builds a tree of reference-counted nodes, each with an optional text, tag attributes and an
 * ordered list of keyed children, plus a document that owns the root. Adding a child constructs it
 * without a reference, appends its key to the parent's list, updates the index and only then
 * raises the child's count; removing a child unlinks the key first and then gives up that
 * reference. The list decides the order and what exists, while the index only speeds up look-ups.
 * A node takes its arena from the parent given at construction and counts as one of its users, so
 * the memory outlives the document while a node remains.
 */
#include "kov_obj.h"

#include <cstdio>
#include <cstring>

#include "kov_log.h"
#include "kov_util.h"

// Look-up of a node's children by key once it has more than
// kSmallChildCount of them (fewer are found by walking the key list): open
// addressing with linear probing over the list entries, doubled when half
// full.
struct kov_obj_child_index {
    // Slots are found with hash & (capacity - 1), which reaches every slot only for a power of
    // two; doubling from kFirstIndexCapacity keeps it one.
    uint32_t capacity;  // a power of two
    uint32_t used;
    struct Slot {
        uint32_t hash;
        kov_obj_list_node* item;  // null: empty
    } slots[1];
};

namespace {

// The low 15 bits of flags count references, up to 32767; the top bit is not part of the count and
// must survive every change to it.
constexpr uint16_t refcount_mask = 0x7FFF;
constexpr size_t key_buffer_size = 160;  // a tag of 127 characters, "___" and a number
constexpr uint32_t kSmallChildCount = 8;
// The ninth key builds the first table, so 32 slots start well below half full and last for 16
// keys.
constexpr uint32_t kFirstIndexCapacity = 32;

// Every block of a node comes from its arena, or from the heap without one.
void* node_alloc(kov_arena* arena, kov_mem_stats* stats, size_t size) {
    // Both sources return zeroed memory, and the callers rely on it: new nodes, lists and index
    // slots start out null without being set.
    return arena ? kov_arena_alloc(arena, size) : kov_calloc(stats, 1, size);
}

// Gives back a block that holds no secret.
void node_release(kov_arena* arena, kov_mem_stats* stats, void* block, size_t size) {
    if (arena)
        kov_arena_free(arena, block, size);
    else
        kov_free_unwiped(stats, block, size);
}

// The copy is exactly strlen + 1 bytes, because free_text works out the block's size from the text
// again. A stored text must therefore keep its length, or the block would be wiped and given back
// with the wrong size.
char* copy_text(kov_obj* node, const char* text) {
    size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(node_alloc(node->arena, node->stats, size));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

// A node's text may hold a secret: it is wiped before it goes.
void free_text(kov_obj* node) {
    if (!node->text)
        return;
    size_t size = strlen(node->text) + 1;
    explicit_bzero(node->text, size);
    node_release(node->arena, node->stats, node->text, size);
    node->text = nullptr;
}

// key_size counts the terminating NUL, which is hashed too. Every caller must do the same, or a
// key would be stored under one hash and looked up under another.
uint32_t key_hash(const char* key, size_t key_size) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (size_t i = 0; i < key_size; ++i)
        h = (h ^ static_cast<unsigned char>(key[i])) * 16777619u;
    return h;
}

size_t index_size(uint32_t capacity) {
    // The struct already contains one slot, so 32 slots need the struct plus 31 more.
    return sizeof(kov_obj_child_index) + (capacity - 1) * sizeof(kov_obj_child_index::Slot);
}

void index_put(kov_obj_child_index* index, uint32_t hash, kov_obj_list_node* item) {
    const uint32_t mask = index->capacity - 1;
    uint32_t i = hash & mask;
    // The probe ends only because the table keeps empty slots. Keys are not compared here:
    // _kov_obj_insert_attribute has already made sure the key is new.
    while (index->slots[i].item)
        i = (i + 1) & mask;
    index->slots[i] = {hash, item};
    ++index->used;
}

void free_index(kov_obj* node) {
    if (node->children)
        node_release(node->arena, node->stats, node->children, index_size(node->children->capacity));
    node->children = nullptr;
}

// A table of at least capacity slots holding every key of the list; false
// when it cannot be allocated (the old table, if any, stays).
bool build_index(kov_obj* node, uint32_t capacity) {
    auto* index = static_cast<kov_obj_child_index*>(node_alloc(node->arena, node->stats, index_size(capacity)));
    if (!index)
        return false;
    index->capacity = capacity;
    // The list already contains the key being added, so rebuilding from it indexes that key as
    // well and index_added need not put it in separately.
    for (kov_obj_list_node* item = node->keys->first; item; item = item->next)
        index_put(index, key_hash(item->key, strlen(item->key) + 1), item);
    free_index(node);
    node->children = index;
    return true;
}

// Keeps the index in step with a key just appended to the list.
bool index_added(kov_obj* node, kov_obj_list_node* item, size_t key_size) {
    kov_obj_child_index* index = node->children;
    if (!index) {
        // Up to eight keys need no index. Once built, the index stays even if removals bring the
        // list back below that.
        if (node->keys->count <= kSmallChildCount)
            return true;
        return build_index(node, kFirstIndexCapacity);
    }
    // With 32 slots and 16 used, the next key gives 17 * 2 = 34 > 32 and the table is rebuilt with
    // 64. If that fails, the old table is still valid but lacks the new key, so the caller must
    // unlink it.
    if ((index->used + 1) * 2 > index->capacity)
        return build_index(node, index->capacity * 2);
    index_put(index, key_hash(item->key, key_size), item);
    return true;
}

// Takes the key of item out of the index (backward-shift deletion).
void index_removed(kov_obj* node, kov_obj_list_node* item) {
    kov_obj_child_index* index = node->children;
    if (!index)
        return;
    const uint32_t mask = index->capacity - 1;
    uint32_t i = key_hash(item->key, strlen(item->key) + 1) & mask;
    // Compares the item itself, not its key. Reaching an empty slot means the item was never
    // indexed, as after a failed rebuild, and then nothing changes.
    while (index->slots[i].item != item) {
        if (!index->slots[i].item)
            return;
        i = (i + 1) & mask;
    }
    // Simply emptying the slot would cut the probe chain and hide the entries behind it, so later
    // entries of the run are moved back into the hole until an empty slot ends the run.
    for (uint32_t j = (i + 1) & mask; index->slots[j].item; j = (j + 1) & mask) {
        const uint32_t home = index->slots[j].hash & mask;
        // The entry at j may move to the hole at i unless its home lies
        // cyclically in (i, j].
        const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
        // With 32 slots, a hole at 30 and an entry at 1, home 31 lies after the hole, so the entry
        // stays; home 30 would be searched from the hole itself, so the entry moves there and slot
        // 1 becomes the new hole.
        if (!stays) {
            index->slots[i] = index->slots[j];
            i = j;
        }
    }
    index->slots[i] = {0, nullptr};
    --index->used;
}

kov_obj_list_node* item_under(const kov_obj* node, const char* key, size_t key_size) {
    if (!node->keys)
        return nullptr;
    if (const kov_obj_child_index* index = node->children) {
        // The stored hash is compared before the text, so strcmp runs only on a likely match. An
        // empty slot proves the key absent, which holds because index_removed leaves no gaps in a
        // run.
        const uint32_t hash = key_hash(key, key_size);
        const uint32_t mask = index->capacity - 1;
        for (uint32_t i = hash & mask; index->slots[i].item; i = (i + 1) & mask)
            if (index->slots[i].hash == hash && strcmp(index->slots[i].item->key, key) == 0)
                return index->slots[i].item;
        return nullptr;
    }
    for (kov_obj_list_node* item = node->keys->first; item; item = item->next)
        if (item->key[0] == key[0] && strcmp(item->key, key) == 0)
            return item;
    return nullptr;
}

kov_obj* child_under(const kov_obj* node, const char* key, size_t key_size) {
    kov_obj_list_node* item = item_under(node, key, key_size);
    return item ? item->child : nullptr;
}

// key = tag "___" counter (decimal); the key's length, or -1 when it does
// not fit.
int numbered_key(char* key, size_t size, const char* tag, uint32_t counter) {
    const size_t tag_length = strlen(tag);
    // Ten digits hold the largest 32-bit counter, 4294967295. They are produced lowest first and
    // copied in reverse: tag "entry" with counter 12 gives "21" here and "entry___12", length 10,
    // in key.
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + counter % 10);
        counter /= 10;
    } while (counter);
    const size_t length = tag_length + 3 + static_cast<size_t>(n);
    // The length excludes the NUL, so it must stay below size. A tag of 127 characters with ten
    // digits needs 141 bytes.
    if (length >= size)
        return -1;
    memcpy(key, tag, tag_length);
    memcpy(key + tag_length, "___", 3);
    for (int i = 0; i < n; ++i)
        key[tag_length + 3 + i] = digits[n - 1 - i];
    key[length] = '\0';
    return static_cast<int>(length);
}

// Children with these tags are numbered from the first one on; other tags get a number only when
// their plain key is taken.
bool is_numbered(const char* tag) { return strcmp(tag, "entry") == 0 || strcmp(tag, "member") == 0; }

size_t item_size(const kov_obj_list_node* item) { return sizeof *item + strlen(item->key) + 1; }

// Drops the node's reference to each child (freeing those left without
// one), then the list and the index.
void free_children(kov_obj* node) {
    kov_obj_key_list* list = node->keys;
    if (!list)
        return;
    for (kov_obj_list_node* item = list->first; item;) {
        // Read before the release, since the arena reuses the first word of a block given back for
        // its free list.
        kov_obj_list_node* next = item->next;
        kov_obj_free(item->child);
        node_release(node->arena, node->stats, item, item_size(item));
        item = next;
    }
    free_index(node);
    node_release(node->arena, node->stats, list, sizeof *list);
    node->keys = nullptr;
}

// Needs node->keys to exist and key_size to include the NUL. Item and key share one block, which
// is why item_size can work out its size from the key.
kov_obj_list_node* append_key(kov_obj* node, const char* key, size_t key_size, kov_obj* child) {
    auto* item = static_cast<kov_obj_list_node*>(
        node_alloc(node->arena, node->stats, sizeof(kov_obj_list_node) + key_size));
    if (!item)
        return nullptr;
    item->key = reinterpret_cast<char*>(item + 1);
    item->child = child;
    memcpy(item->key, key, key_size);
    kov_obj_key_list* list = node->keys;
    item->prev = list->last;
    if (list->last)
        list->last->next = item;
    else
        list->first = item;
    list->last = item;
    ++list->count;
    return item;
}

void unlink_key(kov_obj* node, kov_obj_list_node* item) {
    // Must come before the release, because finding the slot needs the item's key.
    index_removed(node, item);
    kov_obj_key_list* list = node->keys;
    if (item->prev)
        item->prev->next = item->next;
    else
        list->first = item->next;
    if (item->next)
        item->next->prev = item->prev;
    else
        list->last = item->prev;
    --list->count;
    node_release(node->arena, node->stats, item, item_size(item));
}

}  // namespace

// The parent supplies the arena and is recorded, but the new node is not in its list and has a
// count of 0 until _kov_obj_insert_attribute links it. Without a parent, or with one that has no
// arena, the node comes from the heap.
kov_obj* kov_obj_construct(kov_mem_stats* stats, kov_obj* parent, const char* text, uint32_t id,
                           const char* tag) {
    if (tag && strlen(tag) >= static_cast<size_t>(kov_obj_max_tag)) {
        KOV_ERROR("Error: Name '%s' exceeds max. length(%d) allowed\n", tag, kov_obj_max_tag);
        return nullptr;
    }
    // The tag never changes: it lives in the node's own block.
    const size_t tag_size = tag ? strlen(tag) + 1 : 0;
    kov_arena* arena = parent ? parent->arena : nullptr;
    auto* node = static_cast<kov_obj*>(node_alloc(arena, stats, sizeof(kov_obj) + tag_size));
    if (!node) {
        KOV_ERROR("kov_calloc(1, %d) failed\n", static_cast<int>(sizeof(kov_obj) + tag_size));
        return nullptr;
    }
    // Taken before anything else can fail, so that kov_obj_free on the error path below has a user
    // to drop.
    kov_arena_retain(arena);
    node->arena = arena;
    node->stats = stats;
    node->parent = parent;
    node->id = id;
    if (tag) {
        node->tag = reinterpret_cast<char*>(node + 1);
        memcpy(node->tag, tag, tag_size);
    }
    if (text && !(node->text = copy_text(node, text))) {
        KOV_ERROR("kov_calloc(1, %d) failed\n", static_cast<int>(sizeof(kov_obj)));
        kov_obj_free(node);
        return nullptr;
    }
    return node;
}

uint16_t kov_obj_refcount(const kov_obj* node) { return node ? node->flags & refcount_mask : 0; }

// Gives up one reference and returns the node if others remain, null once it is destroyed. A count
// of 0 (never linked) or 1 destroys it; 2 becomes 1 and the node stays. Parents' lists are not
// touched, so a linked child is taken out with kov_obj_remove_attribute.
kov_obj* kov_obj_free(kov_obj* node) {
    if (!node)
        return nullptr;
    uint16_t refs = node->flags & refcount_mask;
    if (refs > 0) {
        --refs;
        node->flags = static_cast<uint16_t>((node->flags & ~refcount_mask) | refs);
        if (refs > 0)
            return node;
    }
    // Kept in a local because the node's block is given back before the arena is dropped; the drop
    // comes last, as it may free the chunk the node lies in.
    kov_arena* arena = node->arena;
    kov_hash_free(node->attributes);  // wipes the values
    free_children(node);
    free_text(node);
    node_release(arena, node->stats, node, sizeof *node + (node->tag ? strlen(node->tag) + 1 : 0));
    kov_arena_drop(arena);
    return nullptr;
}

int kov_obj_set_name(kov_obj* node, const char* text) {
    if (!node)
        return -1;
    // The old text goes before the new one is copied, so a failed copy leaves the node without
    // text, and text must not point to the node's current text.
    free_text(node);
    if (!text)
        return 0;
    if (!(node->text = copy_text(node, text))) {
        KOV_ERROR("kov_alloc(%d) for obj name %s failed\n", static_cast<int>(strlen(text) + 1), node->tag ? node->tag : "");
        return -1;
    }
    return 0;
}

int kov_obj_add_tag_attr(kov_obj* node, const char* name, const char* value) {
    if (!node || !name || !value)
        return -1;
    // The attribute table is made with the first attribute, so nodes without any pay nothing for
    // it. Names are stored with their NUL, and kov_obj_get_tag_attr must pass the same size to
    // find them.
    if (!node->attributes &&
        !(node->attributes = kov_hash_init_in(node->arena, node->stats, kov_obj_attr_buckets, nullptr)))
        return -1;
    return _kov_hash_insert(node->attributes, name, static_cast<uint32_t>(strlen(name) + 1), value,
                            static_cast<uint32_t>(strlen(value) + 1));
}

const char* kov_obj_get_tag_attr(const kov_obj* node, const char* name) {
    if (!node || !name || !node->attributes)
        return nullptr;
    return static_cast<const char*>(kov_hash_find(node->attributes, name, static_cast<uint32_t>(strlen(name) + 1)));
}

const char* kov_obj_get_status_tag_attr(const kov_obj* node) { return kov_obj_get_tag_attr(node, "status"); }

// Does nothing if the list exists. It must succeed before append_key, which uses node->keys
// unchecked.
int kov_obj_init_attr_storage(kov_obj* node) {
    if (!node)
        return -1;
    if (!node->keys && !(node->keys = static_cast<kov_obj_key_list*>(
                             node_alloc(node->arena, node->stats, sizeof(kov_obj_key_list))))) {
        KOV_ERROR("kov_calloc(%d) failed\n", static_cast<int>(sizeof(kov_obj_key_list)));
        return -1;
    }
    return 0;
}

kov_obj* _kov_obj_insert_attribute(kov_obj* parent, const char* tag, kov_obj* child) {
    if (!parent || !tag || !child)
        return nullptr;
    // One more reference at 32767 would carry into the top bit of flags and make the count read 0.
    if ((child->flags & refcount_mask) == refcount_mask) {
        KOV_ERROR("reference count of %s exhausted\n", tag);
        return nullptr;
    }
    char key[key_buffer_size];
    int length;
    if (is_numbered(tag)) {
        length = numbered_key(key, sizeof key, tag, parent->dup_counter++);
    } else {
        length = static_cast<int>(strnlen(tag, sizeof key));
        if (static_cast<size_t>(length) < sizeof key)
            memcpy(key, tag, static_cast<size_t>(length) + 1);
    }
    if (length < 0 || static_cast<size_t>(length) >= sizeof key) {
        KOV_ERROR("Error: Name '%s' exceeds max. length(%d) allowed\n", tag, kov_obj_max_tag);
        return nullptr;
    }
    if (kov_obj_init_attr_storage(parent) != 0) {
        KOV_ERROR("kov_obj_init_attr_storage() failed\n");
        return nullptr;
    }
    // The counter belongs to the parent and is shared by all tags: in a new parent, a second "a"
    // becomes "a___0" and a second "b" then "b___1". The loop goes on while a numbered key is
    // taken as well, so keys stay unique.
    while (child_under(parent, key, static_cast<size_t>(length) + 1)) {
        length = numbered_key(key, sizeof key, tag, parent->dup_counter++);
        if (length < 0)
            return nullptr;
    }
    const size_t key_size = static_cast<size_t>(length) + 1;
    kov_obj_list_node* item = append_key(parent, key, key_size, child);
    if (!item) {
        KOV_ERROR("kov_obj_list_node_construct failed\n");
        return nullptr;
    }
    if (!index_added(parent, item, key_size)) {
        KOV_ERROR("kov_hash_insert() failed\n");
        // Takes the key off the list again, so that list and index agree and the child, whose
        // count is still unchanged, remains the caller's.
        unlink_key(parent, item);
        return nullptr;
    }
    child->flags = static_cast<uint16_t>(child->flags + 1);
    // A child linked under several parents keeps the first one as its parent.
    if (!child->parent)
        child->parent = parent;
    return child;
}

kov_obj* kov_obj_add_attribute_back(kov_obj* parent, const char* tag, const char* text) {
    if (!parent || !tag)
        return nullptr;
    kov_obj* child = kov_obj_construct(parent->stats, parent, text, kov_obj_no_id, tag);
    if (!child) {
        KOV_ERROR("kov_obj_construct(%s) failed\n", text ? text : "");
        return nullptr;
    }
    if (!_kov_obj_insert_attribute(parent, tag, child)) {
        // The child has no reference yet, so this destroys it at once.
        kov_obj_free(child);
        return nullptr;
    }
    return child;
}

kov_obj* kov_obj_add_attribute_or_enum(kov_obj* parent, const char* tag, const char* text) {
    return kov_obj_add_attribute_back(parent, tag, text);
}

int kov_obj_remove_attribute(kov_obj* parent, const char* key) {
    if (!parent || !key || !parent->keys)
        return -1;
    kov_obj_list_node* item = item_under(parent, key, strlen(key) + 1);
    if (!item)
        return -1;
    // Saved first, since unlink_key frees the item that points to the child.
    kov_obj* child = item->child;
    unlink_key(parent, item);
    kov_obj_free(child);
    return 0;
}

kov_obj* kov_obj_get_value(const kov_obj* node, const char* key) {
    if (!node || !key)
        return nullptr;
    return child_under(node, key, strlen(key) + 1);
}

const char* kov_obj_get_string(const kov_obj* node, const char* key, const char* default_text) {
    kov_obj* child = kov_obj_get_value(node, key);
    // A child with an empty text gives "", not the default; only a missing child or one without
    // text gives the default.
    return child && child->text ? child->text : default_text;
}

int kov_obj_count_attributes(const kov_obj* node, const char* pattern) {
    if (!node || !pattern || !node->keys)
        return 0;
    int count = 0;
    // Matches the pattern anywhere in the key: "entry" counts "entry___0" and also "reentry".
    for (kov_obj_list_node* item = node->keys->first; item; item = item->next)
        if (strstr(item->key, pattern))
            ++count;
    return count;
}

uint32_t kov_obj_child_count(const kov_obj* node) { return node && node->keys ? node->keys->count : 0; }

// The iterator comes from the heap even for a node in an arena, and it holds no reference, so the
// node must outlive its use.
kov_obj_iter* kov_obj_iter_construct(kov_obj* node) {
    if (!node)
        return nullptr;
    auto* iter = static_cast<kov_obj_iter*>(kov_calloc(node->stats, 1, sizeof(kov_obj_iter)));
    if (!iter) {
        KOV_ERROR("kov_alloc failed (%d)\n", static_cast<int>(sizeof(kov_obj_iter)));
        return nullptr;
    }
    iter->node = node;
    iter->next = node->keys ? node->keys->first : nullptr;
    iter->stats = node->stats;
    return iter;
}

int kov_obj_iter_next(kov_obj_iter* iter, const char** key, kov_obj** child) {
    if (!iter || !iter->next)
        return -1;
    kov_obj_list_node* item = iter->next;
    // Moves on before returning, so the caller may remove the child just returned; removing the
    // one after it would leave iter->next pointing to a freed item.
    iter->next = item->next;
    kov_obj* found = item->child;
    if (!found) {
        KOV_ERROR("Error finding obj from hash based on attr: %s\n", item->key);
        return -1;
    }
    if (key)
        *key = item->key;
    if (child)
        *child = found;
    return 0;
}

int kov_obj_iter_next_named(kov_obj_iter* iter, const char* tag, kov_obj** child) {
    if (!iter || !tag)
        return -1;
    const size_t tag_length = strlen(tag);
    while (kov_obj_list_node* item = iter->next) {
        iter->next = item->next;
        if (strncmp(item->key, tag, tag_length) != 0)
            continue;
        const char* rest = item->key + tag_length;
        // The tag must be the whole key or be followed by "___": "entry" finds "entry" and
        // "entry___3" but passes over "entryway".
        if (*rest != '\0' && strncmp(rest, "___", 3) != 0)
            continue;
        kov_obj* found = item->child;
        if (!found) {
            KOV_ERROR("Error finding obj from hash based on attr: %s\n", item->key);
            return -1;
        }
        if (child)
            *child = found;
        return 0;
    }
    return -1;
}

void kov_obj_iter_free(kov_obj_iter* iter) {
    if (iter)
        kov_free(iter->stats, iter, sizeof *iter);
}

kov_objdb* kov_objdb_construct(kov_mem_stats* stats, const char* root_text, uint32_t root_id) {
    kov_arena* arena = kov_arena_create(stats);
    auto* doc = static_cast<kov_objdb*>(kov_arena_alloc(arena, sizeof(kov_objdb)));
    // Covers a failed arena too: kov_arena_alloc returns null for a null arena, and kov_arena_drop
    // ignores one.
    if (!doc) {
        KOV_ERROR("kov_calloc(1, %d) failed\n", static_cast<int>(sizeof(kov_objdb)));
        kov_arena_drop(arena);
        return nullptr;
    }
    doc->stats = stats;
    doc->arena = arena;
    // The root is made as a child of a stand-in parent so that it lives in
    // the document's arena; it has no parent.
    kov_obj stand_in{};
    stand_in.arena = arena;
    doc->root = kov_obj_construct(stats, &stand_in, root_text, root_id, root_text);
    if (!doc->root) {
        KOV_ERROR("kov_obj_construct failed\n");
        kov_arena_drop(arena);
        return nullptr;
    }
    doc->root->parent = nullptr;
    // The document's own reference, which kov_objdb_free gives up.
    doc->root->flags = 1;
    return doc;
}

void kov_objdb_free(kov_objdb* doc) {
    if (!doc)
        return;
    // Read before doc's block is given back. The document's use of the arena is dropped last; if
    // the root is still referenced elsewhere, its own use keeps the chunks alive.
    kov_arena* arena = doc->arena;
    kov_obj_free(doc->root);
    kov_arena_free(arena, doc, sizeof *doc);
    kov_arena_drop(arena);
}

kov_obj* kov_objdb_get_root(const kov_objdb* doc) { return doc ? doc->root : nullptr; }

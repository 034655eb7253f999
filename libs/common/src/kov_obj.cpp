#include "kov_obj.h"

#include <cstdio>
#include <cstring>

#include "kov_log.h"
#include "kov_util.h"

namespace {

constexpr uint16_t refcount_mask = 0x7FFF;
constexpr size_t key_buffer_size = 160;  // a tag of 127 characters, "___" and a number

char* copy_text(kov_mem_stats* stats, const char* text) {
    size_t size = strlen(text) + 1;
    auto* copy = static_cast<char*>(kov_calloc(stats, 1, size));
    if (copy)
        memcpy(copy, text, size);
    return copy;
}

void free_text(kov_mem_stats* stats, char* text) {
    if (text)
        kov_free(stats, text, strlen(text) + 1);
}

// The child table's entry-free callback: the value is the child pointer.
void release_child(void* value, uint16_t length) {
    kov_obj* child = nullptr;
    if (length == sizeof child) {
        memcpy(&child, value, sizeof child);
        kov_obj_free(child);
    }
}

kov_obj* child_under(const kov_obj* node, const char* key, size_t key_size) {
    if (!node->children)
        return nullptr;
    void* value = kov_hash_find(node->children, key, static_cast<uint32_t>(key_size));
    if (!value)
        return nullptr;
    kov_obj* child;
    memcpy(&child, value, sizeof child);
    return child;
}

// key = tag "___" counter (decimal); the key's length, or -1 when it does
// not fit.
int numbered_key(char* key, size_t size, const char* tag, uint32_t counter) {
    const size_t tag_length = strlen(tag);
    char digits[10];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + counter % 10);
        counter /= 10;
    } while (counter);
    const size_t length = tag_length + 3 + static_cast<size_t>(n);
    if (length >= size)
        return -1;
    memcpy(key, tag, tag_length);
    memcpy(key + tag_length, "___", 3);
    for (int i = 0; i < n; ++i)
        key[tag_length + 3 + i] = digits[n - 1 - i];
    key[length] = '\0';
    return static_cast<int>(length);
}

bool is_numbered(const char* tag) { return strcmp(tag, "entry") == 0 || strcmp(tag, "member") == 0; }

void free_list(kov_obj* node) {
    kov_obj_key_list* list = node->keys;
    if (!list)
        return;
    for (kov_obj_list_node* item = list->first; item;) {
        kov_obj_list_node* next = item->next;
        kov_free(node->stats, item, sizeof *item + strlen(item->key) + 1);
        item = next;
    }
    kov_free(node->stats, list, sizeof *list);
    node->keys = nullptr;
}

kov_obj_list_node* append_key(kov_obj* node, const char* key, size_t key_size, kov_obj* child) {
    auto* item = static_cast<kov_obj_list_node*>(kov_calloc(node->stats, 1, sizeof(kov_obj_list_node) + key_size));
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
    kov_free(node->stats, item, sizeof *item + strlen(item->key) + 1);
}

}  // namespace

kov_obj* kov_obj_construct(kov_mem_stats* stats, kov_obj* parent, const char* text, uint32_t id,
                           const char* tag) {
    if (tag && strlen(tag) >= static_cast<size_t>(kov_obj_max_tag)) {
        KOV_ERROR("Error: Name '%s' exceeds max. length(%d) allowed\n", tag, kov_obj_max_tag);
        return nullptr;
    }
    // The tag never changes: it lives in the node's own block.
    const size_t tag_size = tag ? strlen(tag) + 1 : 0;
    auto* node = static_cast<kov_obj*>(kov_calloc(stats, 1, sizeof(kov_obj) + tag_size));
    if (!node) {
        KOV_ERROR("kov_calloc(1, %d) failed\n", static_cast<int>(sizeof(kov_obj) + tag_size));
        return nullptr;
    }
    node->stats = stats;
    node->parent = parent;
    node->id = id;
    if (tag) {
        node->tag = reinterpret_cast<char*>(node + 1);
        memcpy(node->tag, tag, tag_size);
    }
    if (text && !(node->text = copy_text(stats, text))) {
        KOV_ERROR("kov_calloc(1, %d) failed\n", static_cast<int>(sizeof(kov_obj)));
        kov_obj_free(node);
        return nullptr;
    }
    return node;
}

uint16_t kov_obj_refcount(const kov_obj* node) { return node ? node->flags & refcount_mask : 0; }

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
    kov_mem_stats* stats = node->stats;
    kov_hash_free(node->attributes);
    kov_hash_free(node->children);
    free_list(node);
    if (node->text) {
        size_t size = strlen(node->text) + 1;
        if (node->tag && strcmp(node->tag, "https-request") == 0)
            kov_wipe_string(node->text);
        kov_free(stats, node->text, size);
    }
    kov_free(stats, node, sizeof *node + (node->tag ? strlen(node->tag) + 1 : 0));
    return nullptr;
}

int kov_obj_set_name(kov_obj* node, const char* text) {
    if (!node)
        return -1;
    free_text(node->stats, node->text);
    node->text = nullptr;
    if (!text)
        return 0;
    if (!(node->text = copy_text(node->stats, text))) {
        KOV_ERROR("kov_alloc(%d) for obj name %s failed\n", static_cast<int>(strlen(text) + 1), node->tag ? node->tag : "");
        return -1;
    }
    return 0;
}

int kov_obj_add_tag_attr(kov_obj* node, const char* name, const char* value) {
    if (!node || !name || !value)
        return -1;
    if (!node->attributes && !(node->attributes = kov_hash_init(node->stats, kov_obj_attr_buckets, nullptr)))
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

int kov_obj_init_attr_storage(kov_obj* node) {
    if (!node)
        return -1;
    if (!node->children && !(node->children = kov_hash_init(node->stats, kov_obj_child_buckets, release_child))) {
        KOV_ERROR("kov_hash_construct() failed\n");
        return -1;
    }
    if (!node->keys && !(node->keys = static_cast<kov_obj_key_list*>(kov_calloc(node->stats, 1, sizeof(kov_obj_key_list))))) {
        KOV_ERROR("kov_calloc(%d) failed\n", static_cast<int>(sizeof(kov_obj_key_list)));
        return -1;
    }
    return 0;
}

kov_obj* _kov_obj_insert_attribute(kov_obj* parent, const char* tag, kov_obj* child) {
    if (!parent || !tag || !child)
        return nullptr;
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
    while (child_under(parent, key, static_cast<size_t>(length) + 1)) {
        length = numbered_key(key, sizeof key, tag, parent->dup_counter++);
        if (length < 0)
            return nullptr;
    }
    const size_t key_size = static_cast<size_t>(length) + 1;
    if (_kov_hash_insert(parent->children, key, static_cast<uint32_t>(key_size), &child, sizeof child) != 0) {
        KOV_ERROR("kov_hash_insert() failed\n");
        return nullptr;
    }
    child->flags = static_cast<uint16_t>(child->flags + 1);
    if (!append_key(parent, key, key_size, child)) {
        KOV_ERROR("kov_obj_list_node_construct failed\n");
        // Take the child out again without releasing it: the caller keeps it.
        child->flags = static_cast<uint16_t>(child->flags + 1);
        kov_hash_remove(parent->children, key, static_cast<uint32_t>(key_size));
        child->flags = static_cast<uint16_t>(child->flags - 1);
        return nullptr;
    }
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
        kov_obj_free(child);
        return nullptr;
    }
    return child;
}

kov_obj* kov_obj_add_attribute_or_enum(kov_obj* parent, const char* tag, const char* text) {
    return kov_obj_add_attribute_back(parent, tag, text);
}

int kov_obj_remove_attribute(kov_obj* parent, const char* key) {
    if (!parent || !key || !parent->keys || !parent->children)
        return -1;
    for (kov_obj_list_node* item = parent->keys->first; item; item = item->next) {
        if (strcmp(item->key, key) == 0) {
            unlink_key(parent, item);
            return kov_hash_remove(parent->children, key, static_cast<uint32_t>(strlen(key) + 1));
        }
    }
    return -1;
}

kov_obj* kov_obj_get_value(const kov_obj* node, const char* key) {
    if (!node || !key)
        return nullptr;
    return child_under(node, key, strlen(key) + 1);
}

const char* kov_obj_get_string(const kov_obj* node, const char* key, const char* default_text) {
    kov_obj* child = kov_obj_get_value(node, key);
    return child && child->text ? child->text : default_text;
}

int kov_obj_count_attributes(const kov_obj* node, const char* pattern) {
    if (!node || !pattern || !node->keys)
        return 0;
    int count = 0;
    for (kov_obj_list_node* item = node->keys->first; item; item = item->next)
        if (strstr(item->key, pattern))
            ++count;
    return count;
}

uint32_t kov_obj_child_count(const kov_obj* node) { return node && node->keys ? node->keys->count : 0; }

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
    auto* doc = static_cast<kov_objdb*>(kov_calloc(stats, 1, sizeof(kov_objdb)));
    if (!doc) {
        KOV_ERROR("kov_calloc(1, %d) failed\n", static_cast<int>(sizeof(kov_objdb)));
        return nullptr;
    }
    doc->stats = stats;
    doc->root = kov_obj_construct(stats, nullptr, root_text, root_id, root_text);
    if (!doc->root) {
        KOV_ERROR("kov_obj_construct failed\n");
        kov_free(stats, doc, sizeof *doc);
        return nullptr;
    }
    doc->root->flags = 1;
    return doc;
}

void kov_objdb_free(kov_objdb* doc) {
    if (!doc)
        return;
    kov_obj_free(doc->root);
    kov_free(doc->stats, doc, sizeof *doc);
}

kov_obj* kov_objdb_get_root(const kov_objdb* doc) { return doc ? doc->root : nullptr; }

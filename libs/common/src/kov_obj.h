#pragma once
// The XML object store: a document (kov_objdb) holds a tree of kov_obj
// nodes. A node has a tag (element name), a text, an optional numeric id,
// XML attributes, and children kept in a list of keys giving the order of
// insertion (with a look-up table once a node has many children).
//
// Child keys: a child is stored under its tag, except that "entry" and
// "member" children are always stored as "<tag>___<n>"; when the key is
// taken, "<tag>___<n>" is tried instead. n is the parent's duplicate
// counter, shared by all of its children and raised on each use.
//
// Memory: a document keeps its nodes, texts, key lists and tables in one
// arena (kov_mem.h). A node constructed under a parent lives in the
// parent's arena, a node constructed without one on the heap. Every node in
// an arena holds a user of it, so a node shared into another tree keeps its
// memory after its own document is freed. When a node goes, its text and
// its XML attribute values are wiped (they may hold secrets); tags, keys
// and tables are given back as they are.
//
// A document is used by one thread at a time; there is no lock.
#include <cstdint>

#include "kov_hash.h"
#include "kov_mem.h"

constexpr uint32_t kov_obj_no_id = 0xFFFFFFFFu;
constexpr int kov_obj_max_tag = 128;             // with the NUL
constexpr int kov_obj_attr_buckets = 16;
constexpr int kov_obj_child_buckets = 128;  // no longer used: child look-up tables grow

struct kov_obj;
struct kov_obj_child_index;

struct kov_obj_list_node {
    kov_obj_list_node* next;
    kov_obj_list_node* prev;
    char* key;       // stored in the same allocation, after the record
    kov_obj* child;  // the child stored under key (walks need no look-up)
};

struct kov_obj_key_list {
    kov_obj_list_node* first;
    kov_obj_list_node* last;
    uint32_t count;
};

struct kov_obj {
    kov_obj* parent;
    kov_hash* attributes;     // XML attributes other than "name" and "id"
    kov_obj_key_list* keys;   // children's keys in insertion order
    kov_mem_stats* stats;
    char* text;               // content, or the "name" attribute's value
    char* tag;                // element name
    kov_obj_child_index* children;  // key -> list entry, once a node has many children
    kov_arena* arena;         // the arena the node lives in, or null (the heap)
    uint32_t id;              // kov_obj_no_id when none
    uint32_t dup_counter;
    uint16_t flags;           // low 15 bits: reference count
};

struct kov_objdb {
    kov_mem_stats* stats;
    kov_obj* root;
    kov_arena* arena;
};

struct kov_obj_iter {
    kov_obj* node;
    kov_obj_list_node* next;
    kov_mem_stats* stats;  // so that the iterator can go after its node
};

// Nodes
kov_obj* kov_obj_construct(kov_mem_stats* stats, kov_obj* parent, const char* text, uint32_t id,
                           const char* tag);
// Drops one reference; frees the node and its subtree when none is left or
// it was never inserted. Null when freed, else the node.
kov_obj* kov_obj_free(kov_obj* node);
int kov_obj_set_name(kov_obj* node, const char* text);
int kov_obj_add_tag_attr(kov_obj* node, const char* name, const char* value);
// The value of the XML attribute name, or null.
const char* kov_obj_get_tag_attr(const kov_obj* node, const char* name);
const char* kov_obj_get_status_tag_attr(const kov_obj* node);
uint16_t kov_obj_refcount(const kov_obj* node);

// Children
kov_obj* _kov_obj_insert_attribute(kov_obj* parent, const char* tag, kov_obj* child);
int kov_obj_init_attr_storage(kov_obj* node);
kov_obj* kov_obj_add_attribute_back(kov_obj* parent, const char* tag, const char* text);
kov_obj* kov_obj_add_attribute_or_enum(kov_obj* parent, const char* tag, const char* text);
int kov_obj_remove_attribute(kov_obj* parent, const char* key);
kov_obj* kov_obj_get_value(const kov_obj* node, const char* key);
// The text of the child under key; the default when there is no such child
// or it has no text.
const char* kov_obj_get_string(const kov_obj* node, const char* key, const char* default_text);
int kov_obj_count_attributes(const kov_obj* node, const char* pattern);
uint32_t kov_obj_child_count(const kov_obj* node);

// Iteration in insertion order
kov_obj_iter* kov_obj_iter_construct(kov_obj* node);
// 0 with the next key and child, -1 at the end (or when a key has no child).
int kov_obj_iter_next(kov_obj_iter* iter, const char** key, kov_obj** child);
// Advances to the next child whose key is tag or begins with tag + "___".
int kov_obj_iter_next_named(kov_obj_iter* iter, const char* tag, kov_obj** child);
void kov_obj_iter_free(kov_obj_iter* iter);

// Documents
kov_objdb* kov_objdb_construct(kov_mem_stats* stats, const char* root_text, uint32_t root_id);
void kov_objdb_free(kov_objdb* doc);
kov_obj* kov_objdb_get_root(const kov_objdb* doc);

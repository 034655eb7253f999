// kov_obj tree to indented XML text. Values are escaped straight into the
// output, which is a caller's buffer (or a count of characters) or a
// buffer that grows as the text is printed in one pass.
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "kov_log.h"
#include "kov_obj_xml.h"

namespace {

// A buffer that doubles as it fills. The text may hold secrets: a buffer
// left behind by a move is wiped, and so is the whole text when the buffer
// goes without being handed out.
class GrowingText {
public:
    GrowingText() = default;
    // The object owns data_, so a copy would make two destructors wipe and free the same block.
    GrowingText(const GrowingText&) = delete;
    GrowingText& operator=(const GrowingText&) = delete;
    ~GrowingText() {
        if (data_) {
            explicit_bzero(data_, length_);
            std::free(data_);
        }
    }

    // length_ stays at or below capacity_, so the subtraction cannot wrap. A failed grow leaves
    // the buffer and its text as they were.
    bool append(const char* text, size_t length) {
        if (capacity_ - length_ < length && !grow(length))
            return false;
        memcpy(data_ + length_, text, length);
        length_ += length;
        return true;
    }

    // The text with a NUL after it; the caller owns it (capacity at least
    // length + 1 bytes). Null when there is no room for the NUL.
    char* release(size_t* length) {
        // The NUL goes through append and is counted: after the text "ab", *length becomes 3.
        if (!append("", 1))
            return nullptr;
        *length = length_;
        char* text = data_;
        // Dropping the pointer hands the block over and keeps the destructor from wiping it.
        data_ = nullptr;
        length_ = capacity_ = 0;
        return text;
    }

private:
    bool grow(size_t more) {
        size_t capacity = capacity_ ? capacity_ : 4096;
        // Doubles until the free part fits the request: with 4000 bytes used of 4096 and 5000 more
        // to come, 8192 leaves 4192, so 16384 is taken. The check against SIZE_MAX / 2 stops the
        // doubling before it can wrap.
        while (capacity - length_ < more) {
            if (capacity > SIZE_MAX / 2)
                return false;
            capacity *= 2;
        }
        // A new block and a copy instead of realloc, which may move the text and free the old
        // block without wiping it.
        auto* data = static_cast<char*>(std::malloc(capacity));
        if (!data)
            return false;
        if (data_) {
            memcpy(data, data_, length_);
            explicit_bzero(data_, length_);
            std::free(data_);
        }
        data_ = data;
        capacity_ = capacity;
        return true;
    }

    char* data_ = nullptr;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

// Where the characters go: counted only (measure), copied at the cursor, or
// appended to a growing buffer.
class Output {
public:
    // Both pointers refer to the caller's variables, and put updates them as it goes.
    Output(char** cursor, size_t* remaining) : cursor_(cursor), remaining_(remaining) {}
    explicit Output(GrowingText& text) : growing_(&text) {}

    bool measuring() const { return !growing_ && (!cursor_ || !*cursor_); }

    // When counting, length is added to *remaining_, so the caller starts it at 0 to get the plain
    // total. When copying, a piece that does not fit is left out whole; a shorter later piece may
    // still be written, so the text is complete only if failed() is false.
    void put(const char* text, size_t length) {
        if (growing_) {
            if (!growing_->append(text, length))
                overflow_ = true;
        } else if (measuring()) {
            *remaining_ += length;
        } else if (length > *remaining_) {
            overflow_ = true;
        } else {
            memcpy(*cursor_, text, length);
            *cursor_ += length;
            *remaining_ -= length;
        }
    }
    void put(const char* text) { put(text, strlen(text)); }

    // '<', '>', '&' and '"' become entities; every other byte stays.
    void put_escaped(const char* text) {
        if (!text)
            return;
        // run marks the start of the characters not yet written, so plain stretches go out in one
        // put: "a<b" gives the pieces "a", "&lt;" and "b".
        const char* run = text;
        for (const char* p = text;; ++p) {
            const char* entity;
            switch (*p) {
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '&': entity = "&amp;"; break;
            case '"': entity = "&quot;"; break;
            case '\0': put(run, static_cast<size_t>(p - run)); return;
            // This continue belongs to the for loop: an ordinary character lengthens the run and
            // skips the writes below the switch.
            default: continue;
            }
            put(run, static_cast<size_t>(p - run));
            put(entity);
            run = p + 1;
        }
    }

    void put_tabs(int depth) {
        static const char tabs[] = "\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t";
        while (depth > 0) {
            int n = depth < 16 ? depth : 16;
            put(tabs, static_cast<size_t>(n));
            depth -= n;
        }
    }

    void put_number(uint32_t value) {
        // Ten digits hold the largest value, 4294967295. They come out last digit first and are
        // turned round below; the do loop lets 0 print as "0".
        char digits[10];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value);
        char text[10];
        for (int i = 0; i < n; ++i)
            text[i] = digits[n - 1 - i];
        put(text, static_cast<size_t>(n));
    }

    // An element name from a key: "Number" before a leading digit,
    // otherwise at most 127 characters.
    void put_name(const char* name, size_t length) {
        // Start and end tags pass the same key and length, so both get the same name: "7zone"
        // becomes "Number7zone" in each.
        if (length > 0 && name[0] >= '0' && name[0] <= '9') {
            put("Number", 6);
        } else if (length > static_cast<size_t>(kov_obj_max_tag - 1)) {
            length = kov_obj_max_tag - 1;
        }
        put(name, length);
    }

    bool failed() const { return overflow_; }

private:
    char** cursor_ = nullptr;
    size_t* remaining_ = nullptr;
    GrowingText* growing_ = nullptr;
    bool overflow_ = false;
};

// Each XML attribute of the node as ' key="value"' (or 'key="value" ' for
// the root), in the table's order.
void put_attributes(Output& out, const kov_hash* attributes, bool blank_after) {
    if (!attributes)
        return;
    for (uint32_t b = 0; b < attributes->bucket_count; ++b) {
        for (kov_hash_node* node = attributes->buckets[b]; node; node = node->next) {
            const char* key = reinterpret_cast<const char*>(kov_hash_node_key(node));
            const char* value = reinterpret_cast<const char*>(kov_hash_node_value(node));
            // The stored lengths count the closing NUL: the key "id" has key_length 3. The value
            // must end in a NUL because put_escaped reads up to one.
            if (node->key_length == 0 || key[node->key_length - 1] != '\0' || node->value_length == 0 ||
                value[node->value_length - 1] != '\0')
                continue;  // not a text attribute
            if (!blank_after)
                out.put(" ", 1);
            out.put(key, node->key_length - 1u);
            out.put("=\"", 2);
            out.put_escaped(value);
            out.put(blank_after ? "\" " : "\"", blank_after ? 2 : 1);
        }
    }
}

// print_element and print_children call each other once per tree level, so stack use grows with
// the depth of the tree.
int print_children(Output& out, const kov_obj* node, int depth);

int print_element(Output& out, const char* key, const kov_obj* node, int depth) {
    const size_t key_length = strlen(key);
    const bool has_children = kov_obj_child_count(node) > 0;
    const bool has_text = node->text && node->text[0];

    // Here the name is cut at "___" and the node's text moves into a name attribute: "entry___5"
    // with the text "vpn" gives an entry element with name="vpn". A node with children takes this
    // path whatever its key.
    if (has_children || std::string_view(key).starts_with("entry___") || std::string_view(key).starts_with("Prod")) {
        const char* cut = strstr(key, "___");
        const size_t name_length = cut ? static_cast<size_t>(cut - key) : key_length;
        out.put_tabs(depth);
        out.put("<", 1);
        out.put_name(key, name_length);
        if (has_text) {
            out.put(" name=\"", 7);
            out.put_escaped(node->text);
            out.put("\"", 1);
        }
        if (node->id != kov_obj_no_id) {
            out.put(" id=\"", 5);
            out.put_number(node->id);
            out.put("\"", 1);
        }
        put_attributes(out, node->attributes, false);
        if (!has_children) {
            out.put("/>\n", 3);
            return 0;
        }
        out.put(">\n", 2);
        if (print_children(out, node, depth + 1) != 0)
            return -1;
        out.put_tabs(depth);
        out.put("</", 2);
        out.put_name(key, name_length);
        out.put(">\n", 2);
        return 0;
    }

    out.put_tabs(depth);
    // The part of the key after the prefix is not printed. A null text still gives the pair of
    // tags, with nothing between them.
    if (std::string_view(key).starts_with("member___")) {
        out.put("<member>", 8);
        out.put_escaped(node->text);
        out.put("</member>\n", 10);
        return 0;
    }
    out.put("<", 1);
    out.put_name(key, key_length);
    if (!has_text) {
        out.put("/>\n", 3);
        return 0;
    }
    out.put(">", 1);
    out.put_escaped(node->text);
    out.put("</", 2);
    out.put_name(key, key_length);
    out.put(">\n", 2);
    return 0;
}

int print_children(Output& out, const kov_obj* node, int depth) {
    if (!node->keys)
        return 0;
    for (kov_obj_list_node* item = node->keys->first; item; item = item->next) {
        kov_obj* child = item->child;
        // A listed key without its object fails the whole print; what was written before it stays
        // in the output, so the caller must drop that text.
        if (!child) {
            KOV_ERROR("Error finding obj from hash based on attr: %s\n", item->key);
            return -1;
        }
        if (print_element(out, item->key, child, depth) != 0)
            return -1;
    }
    return 0;
}

}  // namespace

int kov_obj_xml_do_print_attr(const char* key, const kov_obj* node, int depth, char** cursor, size_t* remaining) {
    if (!key || !node || !remaining)
        return -1;
    Output out(cursor, remaining);
    // Overflow does not stop the walk, so it is asked for at the end.
    if (print_element(out, key, node, depth) != 0 || out.failed())
        return -1;
    return 0;
}

namespace {

int print_document(Output& out, const kov_obj* root) {
    // The root is named by its text, or by its tag when the text is null or empty. The name is
    // written as it stands, without the prefix or the length limit of put_name.
    const char* name = root->text && root->text[0] ? root->text : root->tag;
    if (!name || !name[0]) {
        KOV_ERROR("root element has no name\n");
        return -1;
    }
    out.put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    out.put("<", 1);
    out.put(name);
    if (root->attributes) {
        out.put(" ", 1);
        put_attributes(out, root->attributes, true);
    }
    out.put(">\n", 2);
    if (print_children(out, root, 1) != 0)
        return -1;
    out.put("</", 2);
    out.put(name);
    out.put(">\n", 2);
    return out.failed() ? -1 : 0;
}

}  // namespace

// A call with a null cursor and *remaining at 0 yields the size; a second call with a buffer of
// that size writes the text, without a closing NUL.
int kov_obj_xml_do_print_xml(const kov_obj* root, char** cursor, size_t* remaining) {
    if (!root || !remaining)
        return -1;
    Output out(cursor, remaining);
    return print_document(out, root);
}

int kov_obj_xml_print_to_buf(kov_mem_stats* stats, const kov_obj* root, char** text, uint32_t* length) {
    if (!text || !length)
        return -1;
    *text = nullptr;
    *length = 0;
    if (!root)
        return -1;
    GrowingText buffer;
    Output out(buffer);
    // On failure the destructor of buffer wipes and frees what was printed so far.
    if (print_document(out, root) != 0)
        return -1;
    size_t size = 0;
    char* printed = buffer.release(&size);
    if (!printed) {
        KOV_ERROR("no memory for the XML text\n");
        return -1;
    }
    // size counts the NUL, hence size - 1 in the message. The caller's length has 32 bits and
    // could not hold more.
    if (size > UINT32_MAX) {
        KOV_ERROR("XML text of %zu bytes is too long\n", size - 1);
        kov_free(nullptr, printed, size);
        return -1;
    }
    // The block came from plain malloc inside GrowingText, so its size is added to the statistics
    // here.
    if (stats)
        stats->allocated.fetch_add(static_cast<uint32_t>(size), std::memory_order_relaxed);
    *text = printed;
    *length = static_cast<uint32_t>(size);
    return 0;
}

// length must be the value kov_obj_xml_print_to_buf returned, which includes the NUL.
void kov_obj_xml_free_buf(kov_mem_stats* stats, char* text, uint32_t length) { kov_free(stats, text, length); }

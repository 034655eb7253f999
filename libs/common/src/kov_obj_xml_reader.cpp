// XML text to kov_objdb: a hand-written reader for the element model of the
// system's texts (see kov_obj_xml.h for its limits).
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "kov_log.h"
#include "kov_log_text.h"
#include "kov_obj_xml.h"
#include "kov_util.h"
#include "kovplatform/printable_text.h"

namespace {

enum class TagKind { element_content, text_content, empty, empty_with_attributes };

struct Attribute {
    char key[kov_xml_max_attr_key + 1];
    char value[kov_xml_max_attr_value + 1];
};

// One start tag; reused for every tag of a parse (its contents are used up
// before the next tag is read, so recursion keeps nothing of it).
struct StartTag {
    char name[kov_xml_max_name + 1];
    size_t name_length;
    bool has_name_value;
    char name_value[kov_xml_max_attr_value + 1];
    uint32_t id;
    int attr_count;
    Attribute attrs[kov_xml_max_attrs];
    TagKind kind;
};

// The reader's state. Each thread keeps one for its parses (a fresh one per
// parse cost a large allocation each time); what it held of the text is
// wiped when a parse ends, as it may be secret.
struct Reader {
    kov_mem_stats* stats;
    char* error_text;
    StartTag tag;
    std::string text;   // decoded element text, reused
    std::string value;  // decoded attribute value, reused
    int attrs_used = 0;  // attribute slots written since the last wipe
    bool busy = false;   // a parse on this thread uses it

    void wipe() {
        explicit_bzero(text.data(), text.capacity());
        explicit_bzero(value.data(), value.capacity());
        explicit_bzero(tag.name_value, sizeof tag.name_value);
        for (int i = 0; i < attrs_used; ++i)
            explicit_bzero(tag.attrs[i].value, sizeof tag.attrs[i].value);
        attrs_used = 0;
        tag.attr_count = 0;
        text.clear();
        value.clear();
    }
};

// Appends a message to the caller's error text, cut at its end.
void add_error(Reader& r, const char* format, ...) __attribute__((format(printf, 2, 3)));
void add_error(Reader& r, const char* format, ...) {
    size_t used = strnlen(r.error_text, kov_xml_error_size);
    if (used >= kov_xml_error_size) {
        r.error_text[0] = '\0';
        used = 0;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(r.error_text + used, kov_xml_error_size - used, format, args);
    va_end(args);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool starts_with(const char* p, const char* prefix) { return strncmp(p, prefix, strlen(prefix)) == 0; }

}  // namespace

static const char* kov_obj_xml_skip_space(const char* p) {
    while (is_space(*p))
        ++p;
    return p;
}

// Decodes the five predefined entities of [begin, end) into out; any other
// ampersand is copied unchanged.
static void kov_obj_xml_get_value(const char* begin, const char* end, std::string& out) {
    static const struct {
        const char* entity;
        size_t length;
        char c;
    } entities[] = {{"&apos;", 6, '\''}, {"&amp;", 5, '&'}, {"&gt;", 4, '>'}, {"&lt;", 4, '<'}, {"&quot;", 6, '"'}};
    out.clear();
    const char* p = begin;
    while (p < end) {
        const char* amp = static_cast<const char*>(memchr(p, '&', static_cast<size_t>(end - p)));
        if (!amp) {
            out.append(p, end);
            break;
        }
        out.append(p, amp);
        p = amp;
        bool decoded = false;
        for (const auto& e : entities) {
            if (static_cast<size_t>(end - p) >= e.length && memcmp(p, e.entity, e.length) == 0) {
                out.push_back(e.c);
                p += e.length;
                decoded = true;
                break;
            }
        }
        if (!decoded)
            out.push_back(*p++);
    }
}

// p is at "<!--": the position after "-->", or null.
static const char* kov_obj_xml_parse_comment(Reader& r, const char* p) {
    const char* end = strstr(p + 4, "-->");
    if (!end) {
        KOV_ERROR("Missing end of comment!\n");
        add_error(r, "Missing end of comment!\n");
        return nullptr;
    }
    return end + 3;
}

// Skips white space, a comment if one follows, and the white space after it.
static const char* skip_optional_comment(Reader& r, const char* p) {
    p = kov_obj_xml_skip_space(p);
    if (starts_with(p, "<!--")) {
        p = kov_obj_xml_parse_comment(r, p);
        if (p)
            p = kov_obj_xml_skip_space(p);
    }
    return p;
}

enum class PairResult { pair, none, failed };

// One key="value" pair of a start tag into key and value (decoded).
static PairResult kov_obj_xml_parse_keyvalue(Reader& r, const char*& p, char* key, std::string& value) {
    p = kov_obj_xml_skip_space(p);
    if (*p == '>' || *p == '/')
        return PairResult::none;
    const char* begin = p;
    while (*p && *p != '>' && *p != '=' && *p != ' ')
        ++p;
    const size_t key_length = static_cast<size_t>(p - begin);
    if (key_length > static_cast<size_t>(kov_xml_max_attr_key)) {
        const std::string shown = kovplatform::printable_text(std::string_view(begin, kov_xml_max_attr_key));
        KOV_ERROR("key '%s' is too long!\n", shown.c_str());
        add_error(r, "key '%s' is too long!\n", shown.c_str());
        return PairResult::failed;
    }
    memcpy(key, begin, key_length);
    key[key_length] = '\0';
    if (*p == '>' || *p == '\0') {
        const std::string shown = kovplatform::printable_text(key);
        KOV_ERROR("key '%s' not complete!\n", shown.c_str());
        add_error(r, "key '%s' not complete!\n", shown.c_str());
        return PairResult::failed;
    }
    while (*p == ' ' || *p == '=')
        ++p;
    if (*p == '"')
        ++p;
    begin = p;
    while (*p && *p != '"' && *p != '>')
        ++p;
    const size_t value_length = static_cast<size_t>(p - begin);
    // Values are not shown: they may hold secrets.
    if (value_length > static_cast<size_t>(kov_xml_max_attr_value)) {
        KOV_ERROR("Value [%s] is too long!\n", "******");  // the value may be a secret
        add_error(r, "Value is too long!\n");
        return PairResult::failed;
    }
    if (*p == '\0') {
        KOV_ERROR("Value '%s' of %s not complete!\n", "******", kovplatform::printable_text(key).c_str());
        add_error(r, "Value '%s' not complete!\n", "******");
        return PairResult::failed;
    }
    kov_obj_xml_get_value(begin, p, value);
    ++p;  // the closing quote (or '>')
    p = kov_obj_xml_skip_space(p);
    if (strcmp(key, "name") != 0 && value.size() > static_cast<size_t>(kov_xml_max_attr_value - 1)) {
        KOV_ERROR("value overflowed\n");
        add_error(r, "Value is too long!\n");
        return PairResult::failed;
    }
    return PairResult::pair;
}

static uint32_t parse_id(const char* text) {
    // Decimal like atoi, without its undefined overflow: wraps to 32 bits.
    long long value = strtoll(text, nullptr, 10);
    return static_cast<uint32_t>(value);
}

// p is at '<'. Fills r.tag; the position after the start tag (and after the
// white space and comment that follow it where the tag allows), or null.
static const char* kov_obj_xml_parse_open_tag(Reader& r, const char* p) {
    StartTag& t = r.tag;
    t.name_length = 0;
    t.has_name_value = false;
    t.id = kov_obj_no_id;
    t.attr_count = 0;
    while (*p == '<')
        ++p;
    const char* begin = p;
    while (*p && *p != '>' && *p != ' ')
        ++p;
    const size_t length = static_cast<size_t>(p - begin);
    if (length > static_cast<size_t>(kov_xml_max_name) || *p == '\0') {
        KOV_ERROR("Failed to parse begin tag\n");
        add_error(r, "Failed to parse begin tag\n");
        return nullptr;
    }
    memcpy(t.name, begin, length);
    t.name[length] = '\0';
    t.name_length = length;

    if (*p == '>') {
        if (length > 0 && t.name[length - 1] == '/') {
            t.name[--t.name_length] = '\0';
            t.kind = TagKind::empty;
            return p + 1;
        }
        p = kov_obj_xml_skip_space(p + 1);
        if (*p != '<') {
            t.kind = TagKind::text_content;
            return p;
        }
        t.kind = TagKind::element_content;
        return skip_optional_comment(r, p);
    }

    char key[kov_xml_max_attr_key + 1];
    std::string& value = r.value;
    for (;;) {
        PairResult result = kov_obj_xml_parse_keyvalue(r, p, key, value);
        if (result == PairResult::failed)
            return nullptr;
        if (result == PairResult::none) {
            if (p[0] == '/' && p[1] == '>') {
                t.kind = TagKind::empty_with_attributes;
                return p + 2;
            }
            if (p[0] == '>') {
                p = kov_obj_xml_skip_space(p + 1);
                t.kind = *p == '<' ? TagKind::element_content : TagKind::text_content;
                return p;
            }
            KOV_ERROR("Failed to parse begin tag\n");
            add_error(r, "Failed to parse begin tag\n");
            return nullptr;
        }
        if (strcmp(key, "name") == 0) {
            memcpy(t.name_value, value.c_str(), value.size() + 1);
            t.has_name_value = true;
        } else if (strcmp(key, "id") == 0) {
            t.id = parse_id(value.c_str());
        } else if (key[0] != '\0') {
            if (t.attr_count == kov_xml_max_attrs) {
                KOV_ERROR("Too many tag attriutes!\n");
                add_error(r, "Too many tag attributes!\n");
                return nullptr;
            }
            Attribute& a = t.attrs[t.attr_count++];
            if (t.attr_count > r.attrs_used)
                r.attrs_used = t.attr_count;
            memcpy(a.key, key, strlen(key) + 1);
            memcpy(a.value, value.c_str(), value.size() + 1);
        }
    }
}

static bool store_attributes(const StartTag& t, kov_obj* node) {
    for (int i = 0; i < t.attr_count; ++i)
        if (kov_obj_add_tag_attr(node, t.attrs[i].key, t.attrs[i].value) != 0)
            return false;
    return true;
}

static void make_end_tag(const char* name, char* end_tag, size_t size) {
    snprintf(end_tag, size, "</%s>", name);
}

// Parses content into node up to end_tag (the end tag of the element named
// name). The position after the end tag, or null.
static const char* kov_obj_xml_parse_end_tag(Reader& r, kov_obj* node, const char* name, const char* end_tag,
                                             const char* p, int depth) {
    if (depth > kov_xml_max_depth) {
        KOV_ERROR("XML nesting deeper than %d levels\n", kov_xml_max_depth);
        add_error(r, "XML nesting deeper than %d levels\n", kov_xml_max_depth);
        return nullptr;
    }
    const size_t end_length = strlen(end_tag);
    auto fail = [&]() -> const char* {
        const std::string shown = kovplatform::printable_text(end_tag);
        KOV_ERROR("end tag %s not found\n", shown.c_str());
        add_error(r, "end tag %s not found\n", shown.c_str());
        return nullptr;
    };
    for (;;) {
        if (strncmp(p, end_tag, end_length) == 0)
            return skip_optional_comment(r, p + end_length);

        const char* begin = p;
        while (*p && *p != '<')
            ++p;
        if (p > begin) {
            if (p - begin > kov_xml_max_text) {
                KOV_ERROR("value overflowed\n");
                add_error(r, "Text of %s is longer than %d characters\n", kovplatform::printable_text(name).c_str(),
                          kov_xml_max_text);
                return fail();
            }
            const char* c = begin;
            while (c < p && is_space(*c))
                ++c;
            if (c < p) {
                kov_obj_xml_get_value(begin, p, r.text);
                if (!kov_obj_add_attribute_or_enum(node, name, r.text.c_str()))
                    return fail();
            }
            continue;  // the end tag may follow
        }
        if (*p == '\0')
            return fail();

        p = kov_obj_xml_parse_open_tag(r, p);
        if (!p)
            return fail();
        const StartTag& t = r.tag;
        if (t.name_length == 0) {
            KOV_ERROR("end tag is invalid.  There may be missing '<' or '>'\n");
            add_error(r, "Error: end_tag is invalid. There may be missing '<' or '>'\n");
            return fail();
        }
        char child_name[kov_xml_max_name + 1];
        char child_end[kov_xml_max_name + 4];
        memcpy(child_name, t.name, t.name_length + 1);
        make_end_tag(child_name, child_end, sizeof child_end);

        switch (t.kind) {
        case TagKind::empty:
            if (!kov_obj_add_attribute_or_enum(node, child_name, ""))
                return fail();
            break;
        case TagKind::text_content:
            // The element's text becomes a child of this node; its
            // attributes are not kept.
            p = kov_obj_xml_parse_end_tag(r, node, child_name, child_end, p, depth + 1);
            if (!p)
                return fail();
            break;
        case TagKind::element_content:
        case TagKind::empty_with_attributes: {
            const bool has_content = t.kind == TagKind::element_content;
            kov_obj* child = kov_obj_construct(r.stats, node, t.has_name_value ? t.name_value : nullptr, t.id, child_name);
            if (!child) {
                KOV_ERROR("kov_obj_construct('%s') failed\n", kovplatform::printable_text(child_name).c_str());
                return fail();
            }
            if (!store_attributes(t, child)) {
                KOV_ERROR("Failed to insert tag attribute\n");
                add_error(r, "Error: fail to insert tag attribute\n");
                kov_obj_free(child);
                return fail();
            }
            if (!_kov_obj_insert_attribute(node, child_name, child)) {
                kov_obj_free(child);
                return fail();
            }
            if (has_content)
                p = kov_obj_xml_parse_end_tag(r, child, child_name, child_end, p, depth + 1);
            else
                p = skip_optional_comment(r, p);
            if (!p)
                return fail();
            break;
        }
        }
    }
}

// p is at the root's '<' of text. The document, with p moved past the
// root, or null.
static kov_objdb* parse_document(Reader& r, const char* text, const char*& p) {
    const char* q = kov_obj_xml_parse_open_tag(r, p);
    if (!q || *q == '\0') {
        KOV_ERROR("Corrupted XML buffer\n");
        add_error(r, "Corrupted XML buffer\n");
        return nullptr;
    }
    const StartTag& t = r.tag;
    if (t.name_length == 0 && strstr(text, "</>")) {
        // A nameless root whose end tag "</>" is there would be read
        // inside itself without end.
        KOV_ERROR("stack overflow in XML file: %s\n", kov_log_text(text).c_str());
        return nullptr;
    }
    if (t.name_length == 0) {
        KOV_ERROR("end tag is invalid.  There may be missing '<' or '>'\n");
        add_error(r, "Error: end_tag is invalid. There may be missing '<' or '>'\n");
        return nullptr;
    }
    char root_name[kov_xml_max_name + 1];
    char root_end[kov_xml_max_name + 4];
    memcpy(root_name, t.name, t.name_length + 1);
    make_end_tag(root_name, root_end, sizeof root_end);
    if (!strstr(q, root_end)) {
        KOV_ERROR("Corrupted XML buffer, missing %s\n", kovplatform::printable_text(root_end).c_str());
        return nullptr;
    }
    kov_objdb* doc = kov_objdb_construct(r.stats, root_name, t.id);
    if (!doc) {
        KOV_ERROR("kov_objdb_construct failed!\n");
        return nullptr;
    }
    if (!store_attributes(t, doc->root)) {
        KOV_ERROR("Failed to insert tag attribute\n");
        add_error(r, "Error: fail to insert tag attribute\n");
        kov_objdb_free(doc);
        return nullptr;
    }
    if (t.kind != TagKind::empty_with_attributes) {
        q = kov_obj_xml_parse_end_tag(r, doc->root, root_name, root_end, q, 1);
        if (!q) {
            kov_objdb_free(doc);
            return nullptr;
        }
    }
    p = q;
    return doc;
}

static kov_objdb* read_document(Reader& r, const char* text);

kov_objdb* kov_obj_xml_from_buf_base(kov_mem_stats* stats, const char* text, char* error_text) {
    if (!stats || !text || !error_text)
        return nullptr;
    // The reader is large: each thread keeps one on the heap (a large
    // thread-local block would not fit the static TLS a loaded module gets).
    thread_local std::unique_ptr<Reader> own;
    if (!own)
        own = std::make_unique<Reader>();
    std::unique_ptr<Reader> extra;  // only for a parse within a parse on this thread
    if (own->busy)
        extra = std::make_unique<Reader>();
    Reader& r = extra ? *extra : *own;
    r.busy = true;
    r.stats = stats;
    r.error_text = error_text;
    kov_objdb* doc = read_document(r, text);
    r.wipe();
    r.busy = false;
    return doc;
}

static kov_objdb* read_document(Reader& r, const char* text) {
    kov_objdb* doc = nullptr;
    const char* p = text;
    while ((p = strchr(p, '<'))) {
        if (starts_with(p, "<?BrightCloud") || starts_with(p, "<?xml") || starts_with(p, "<!DOCTYPE")) {
            const char* end = strchr(p, '>');
            if (!end) {
                KOV_ERROR("Corrupted XML buffer\n");
                add_error(r, "Corrupted XML buffer\n");
                kov_objdb_free(doc);
                return nullptr;
            }
            p = kov_obj_xml_skip_space(end + 1);
            continue;
        }
        if (doc) {
            KOV_ERROR("Corrupted XML buffer, content after the root element\n");
            add_error(r, "Corrupted XML buffer\n");
            kov_objdb_free(doc);
            return nullptr;
        }
        doc = parse_document(r, text, p);
        if (!doc)
            return nullptr;
    }
    if (!doc) {
        KOV_ERROR("Corrupted XML buffer, no element\n");
        add_error(r, "Corrupted XML buffer\n");
    }
    return doc;
}

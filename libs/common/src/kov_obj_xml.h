#pragma once
// XML text reader and writer for the object store (kov_obj.h).
//
// Reader limits (anything beyond fails with a log line, a message in the
// caller's error text and a null result; nothing partial is returned):
//   element names          at most 62 characters
//   attribute names        at most 31 characters
//   attribute values       at most 1023 characters (1022 once decoded,
//                          except "name")
//   attributes per element 20 besides "name" and "id"
//   element or text        at most 262,143 characters
//   nesting                at most 256 levels of elements (kov_xml_max_depth)
// Entities: &apos; &amp; &gt; &lt; &quot; are decoded; any other ampersand
// stays as it is. Values are taken in double quotes. Comments are read only
// right after a start tag without attributes that holds elements, after an
// end tag, and after an empty element with attributes.
//
// Both sides are reentrant: any number of threads may parse and print
// different documents at once.
#include <cstddef>
#include <cstdint>

#include "kov_mem.h"
#include "kov_obj.h"

constexpr int kov_xml_max_depth = 256;
constexpr int kov_xml_max_name = 62;
constexpr int kov_xml_max_attr_key = 31;
constexpr int kov_xml_max_attr_value = 1023;
constexpr int kov_xml_max_attrs = 20;
constexpr int kov_xml_max_text = 262143;
constexpr size_t kov_xml_error_size = 1024;

// Parses a NUL-terminated text into a new document, or null. Messages for
// the caller are appended to error_text, a buffer of kov_xml_error_size
// bytes holding a NUL-terminated text (cut at its end). A second top-level
// element is refused.
kov_objdb* kov_obj_xml_from_buf_base(kov_mem_stats* stats, const char* text, char* error_text);

// Prints the tree under root (an XML declaration, the root element named by
// the root's text, its attributes and every child). With a null cursor (or
// a null *cursor) it only measures, adding the characters needed to
// *remaining; otherwise it prints at *cursor, never more than *remaining
// characters, advancing the cursor and lowering the counter. 0 or -1.
int kov_obj_xml_do_print_xml(const kov_obj* root, char** cursor, size_t* remaining);

// Prints one element and its subtree at the given depth (see above).
int kov_obj_xml_do_print_attr(const char* key, const kov_obj* node, int depth, char** cursor,
                              size_t* remaining);

// Prints into a buffer that grows as needed (length + 1 bytes counted in
// stats). 0 with the text and its length including the NUL; -1 and a null
// text on failure.
// Release the text with kov_obj_xml_free_buf (or kov_free with the length).
int kov_obj_xml_print_to_buf(kov_mem_stats* stats, const kov_obj* root, char** text, uint32_t* length);
void kov_obj_xml_free_buf(kov_mem_stats* stats, char* text, uint32_t length);

#pragma once
// Outside text (a server's answer or a value it sent) on its way into a log
// line: its secrets masked first, while its line breaks still end a
// header's value, then its control characters escaped, so that it can
// neither end its log line nor start one of its own.
#include <cstddef>
#include <string>
#include <string_view>

// The text as one line: secrets masked (kov_mask_secrets_for_log), control
// characters escaped (kovplatform::printable_text), at most limit bytes of
// it (a cut text ends with "...").
std::string kov_log_text(std::string_view text, size_t limit = 4096);
// The same for a C text; null gives "".
std::string kov_log_text(const char* text, size_t limit = 4096);

// An XML answer for a dump over several lines: secrets masked, the white
// space between elements kept, every other text escaped
// (kovplatform::printable_xml).
std::string kov_log_xml(std::string_view xml);

// A dump that keeps its own layout, as rows of the log without time stamp,
// thread or prefix (like the hex dump's), kept together: each line of text
// is a row, its control characters escaped like any argument's, a long one
// cut into pieces whose continuations start with "... ". The text's line
// breaks are taken as they are, so it must be text whose every line break
// is layout: kov_log_xml_rows is the way in for outside text.
void kov_log_layout_rows(const char* text, size_t length);

// The same XML answer logged as a dump: its rows as kov_log_layout_rows
// writes them, after a heading line the caller logs. The caller tests the
// level first.
void kov_log_xml_rows(std::string_view xml);

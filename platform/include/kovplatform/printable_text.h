#pragma once
// Outside text (profile entries, server headers and answers, peer names) on
// its way into a log line or onto a terminal: its control characters are
// escaped, so it can neither end the line nor forge another one.
#include <string>
#include <string_view>

namespace kovplatform {

// The text with every control character (control_escape.h: C0, DEL, and
// in UTF-8 the C1 controls and the line and paragraph separators) written
// as "\n", "\r", "\t", "\xHH" or "\uHHHH", and every backslash doubled; at
// most limit bytes of the text are taken (a cut text ends with "...").
std::string printable_text(std::string_view text, size_t limit = 4096);

// An XML text (a reply, an answer) for a multi-line dump: the runs of plain
// white space between elements keep their line breaks (the dump's layout);
// every other run, a server's text or a tag with its attributes, is written
// as printable_text writes it, so a text cannot forge a log line.
std::string printable_xml(std::string_view xml);

}  // namespace kovplatform

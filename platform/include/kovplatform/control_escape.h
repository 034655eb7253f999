#pragma once
// One control character as outside text shows it in a log line or on a
// terminal, for printable_text and for the log's own formatting.
#include <cstddef>

namespace kovplatform {

// True for a control character: below 0x20, and 0x7F.
constexpr bool is_control_character(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The escape of one control character, "\n", "\r", "\t" or "\xHH", written
// to out; its length, 2 or 4.
size_t control_character_escape(unsigned char c, char (&out)[4]);

}  // namespace kovplatform

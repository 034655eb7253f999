#pragma once
// The control characters of outside text as a log line or a terminal shows
// them, for printable_text and for the log's own formatting: what counts
// as one is said here alone.
//
// A control character is a C0 control (below 0x20) or DEL, one byte each,
// or, written in UTF-8, a C1 control (U+0080 to U+009F: NEL, U+0085, ends
// a line for some readers, CSI, U+009B, starts a terminal's command), the
// line or paragraph separator (U+2028, U+2029), which readers of Unicode
// text take as line ends, or a bidirectional embedding, override or
// isolate (U+202A to U+202E, U+2066 to U+2069), which reorders the rest of
// a line as a terminal or viewer shows it, so that a line could show other
// words than it holds. A text that ends in the first bytes of one of these
// (a text cut short, or one that a neighbour's text would complete) ends
// in a control character too: its lead byte.
#include <cstddef>
#include <string_view>

namespace kovplatform {

// Whether a control character may start at the byte: a test of every
// byte, before the exact one, without a branch (a loop over a text's bytes
// becomes vector code).
constexpr bool may_start_control(unsigned char c) {
    return static_cast<bool>((c < 0x20) | (c == 0x7F) | (c == 0xC2) | (c == 0xE2));
}

// The length in bytes of the control character the text starts with; 0
// when it starts with none.
constexpr size_t control_character_at(std::string_view text) {
    if (text.empty() || !may_start_control(static_cast<unsigned char>(text[0])))
        return 0;
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    if (byte(0) == 0xC2) {
        if (text.size() == 1)
            return 1;
        return byte(1) >= 0x80 && byte(1) <= 0x9F ? 2 : 0;
    }
    if (byte(0) == 0xE2) {
        // U+2028 to U+202E: E2 80 A8-AE; U+2066 to U+2069: E2 81 A6-A9.
        if (text.size() == 1 || (text.size() == 2 && (byte(1) == 0x80 || byte(1) == 0x81)))
            return 1;
        if (text.size() < 3)
            return 0;
        const bool separator_or_embedding = byte(1) == 0x80 && byte(2) >= 0xA8 && byte(2) <= 0xAE;
        const bool isolate = byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9;
        return separator_or_embedding || isolate ? 3 : 0;
    }
    return 1;
}

// The longest escape.
inline constexpr size_t kControlEscapeSize = 6;

// The escape of the control character that control holds (as
// control_character_at measured it): "\n", "\r", "\t" or "\xHH" for a
// byte, "\uHHHH" for a character of several; written to out, its length.
size_t control_character_escape(std::string_view control, char (&out)[kControlEscapeSize]);

}  // namespace kovplatform

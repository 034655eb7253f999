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
// in a control character too: its lead byte. A byte of 0x80 to 0x9F that
// is no part of a UTF-8 character (text in another encoding, or bytes cut
// out of one) is a C1 control of its own to a terminal that reads 8-bit
// controls, and counts as one byte.
//
// A text is read character by character: a well-formed UTF-8 sequence
// whole (character_length_at), any other byte alone.
#include <cstddef>
#include <string_view>

namespace kovplatform {

// Whether a control character may start at the byte: a test of every
// byte, before the exact one, without a branch (a loop over a text's bytes
// becomes vector code).
constexpr bool may_start_control(unsigned char c) {
    return static_cast<bool>((c < 0x20) | (c == 0x7F) | ((c & 0xE0) == 0x80) | (c == 0xC2) | (c == 0xE2));
}

// The length in bytes of the character the text starts with: 2 to 4 for a
// well-formed UTF-8 sequence (no overlong form, no surrogate, nothing past
// U+10FFFF), else 1; 0 for an empty text.
constexpr size_t character_length_at(std::string_view text) {
    if (text.empty())
        return 0;
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    const unsigned char lead = byte(0);
    size_t length = 1;
    unsigned char low = 0x80;   // the second byte's range
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    }
    if (length == 1 || text.size() < length || byte(1) < low || byte(1) > high)
        return 1;
    for (size_t at = 2; at < length; ++at)
        if ((byte(at) & 0xC0) != 0x80)
            return 1;
    return length;
}

// The length in bytes of the control character the text starts with; 0
// when it starts with none. The text starts at a character (see above).
constexpr size_t control_character_at(std::string_view text) {
    if (text.empty() || !may_start_control(static_cast<unsigned char>(text[0])))
        return 0;
    const auto byte = [&](size_t at) { return static_cast<unsigned char>(text[at]); };
    if ((byte(0) & 0xE0) == 0x80)
        return 1;  // a C1 control byte that begins no UTF-8 character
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

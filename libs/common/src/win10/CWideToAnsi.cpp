/*
 * Converts UTF-16 text to UTF-8 in two passes over the input. The first pass adds up the encoded
 * sizes so that one buffer of the exact length can be chosen, and the second writes the bytes.
 * Both passes decode through next_code_point and size through utf8_size, which keeps the measured
 * and the written lengths equal.
 */
#include "CWideToAnsi.h"

#include <cstdint>
#include <new>

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at text[i] and moves i past it.
char32_t next_code_point(const char16_t* text, size_t& i) {
    char16_t unit = text[i++];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // After a high surrogate at the very end this reads the terminator, which is no low
        // surrogate, so i stays on it and the caller's loop stops there.
        char16_t low = text[i];
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++i;
            // For example 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            return 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{low} - 0xDC00);
        }
        return kReplacement;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF)
        return kReplacement;
    return unit;
}

size_t utf8_size(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

char* put_utf8(char* out, char32_t cp) {
    switch (utf8_size(cp)) {
    case 1:
        *out++ = static_cast<char>(cp);
        break;
    case 2:
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    case 3:
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    default:
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
        break;
    }
    return out;
}

}  // namespace

CWideToAnsi::CWideToAnsi(const char16_t* wide_text, unsigned /*code_page*/) {
    m_szBuffer[0] = '\0';
    if (!wide_text)
        return;
    size_t needed = 0;
    for (size_t i = 0; wide_text[i];)
        needed += utf8_size(next_code_point(wide_text, i));
    // The terminator counts too: 127 bytes of text still fit inline, 128 go to the heap.
    if (needed + 1 > kInlineSize) {
        m_heap.reset(new (std::nothrow) char[needed + 1]);
        if (!m_heap)
            return;  // stays empty
        m_psz = m_heap.get();
    }
    char* out = m_psz;
    for (size_t i = 0; wide_text[i];)
        out = put_utf8(out, next_code_point(wide_text, i));
    *out = '\0';
    m_length = needed;
}

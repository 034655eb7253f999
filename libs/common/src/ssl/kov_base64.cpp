/*
 * Turns bytes into base64 text in a single pass: whole groups of three first, then a padded tail,
 * then the NUL.
 */
#include "kov_base64.h"

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

int kov_base64_encode(char* out, const void* bytes, size_t length) {
    const unsigned char* in = static_cast<const unsigned char*>(bytes);
    char* p = out;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        // Bytes 1, 2, 3 give 0x010203, whose 6-bit groups 0, 16, 8, 3 become "AQID".
        unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    size_t rest = length - i;
    // A lone 0xff byte gives "/w==".
    if (rest) {
        unsigned v = in[i] << 16 | (rest == 2 ? in[i + 1] << 8 : 0);
        *p++ = kAlphabet[(v >> 18) & 63];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *p++ = '=';
    }
    *p = '\0';
    return static_cast<int>(p - out);
}

/*
 * Computes MD5 incrementally. kov_md5_init sets the starting state, kov_md5_update gathers input
 * into 64-byte blocks and passes full ones to kov_md5_transform, and kov_md5_final pads, emits the
 * digest and zeroes the context. The bit count does double duty: it is the length appended at the
 * end and also tells how many bytes are waiting in the buffer. A context must therefore be
 * initialised again before it can serve another message.
 */
#include "kov_md5.h"

#include <cstring>

namespace {

// n must lie between 1 and 31, as a shift by 32 is undefined; the kShift values run from 4 to 23.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembling the word byte by byte gives the same result on any host byte order and needs no
// alignment. The casts keep the top byte from being shifted into a signed int's sign bit.
inline uint32_t load_le32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline void store_le32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// One row per round; the four shifts repeat within it, chosen by i % 4.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

}  // namespace

void kov_md5_init(kov_md5_ctx* context) {
    context->count_lo = 0;
    context->count_hi = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
    memset(context->buffer, 0, sizeof context->buffer);
}

void kov_md5_transform(kov_md5_ctx* context, const unsigned char block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);
    uint32_t a = context->state[0], b = context->state[1], c = context->state[2], d = context->state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        int round = i / 16;
        // g picks the message word for the step, and each round visits all 16 words once in its
        // own order. Round 1 starts with words 1, 6, 11; round 2 with 5, 8, 11; round 3 with 0, 7,
        // 14.
        switch (round) {
        case 0: f = (b & c) | (~b & d); g = i; break;
        case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
        case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
        default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
        }
        uint32_t next = b + rotl(a + f + kSine[i] + x[g], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the previous state, which chains the blocks together.
    context->state[0] += a;
    context->state[1] += b;
    context->state[2] += c;
    context->state[3] += d;
}

void kov_md5_update(kov_md5_ctx* context, const void* bytes, size_t length) {
    const unsigned char* input = static_cast<const unsigned char*>(bytes);
    // The count is in bits, so shifting by 3 gives bytes, and the low six bits of that are the
    // bytes left in the buffer.
    size_t used = (context->count_lo >> 3) & 0x3f;
    uint32_t bits_lo = static_cast<uint32_t>(length << 3);
    context->count_lo += bits_lo;
    // An unsigned sum smaller than one of its addends has wrapped, which is the carry into the
    // high word. The bits that length << 3 loses above 32 are added separately as length >> 29.
    if (context->count_lo < bits_lo)
        ++context->count_hi;
    context->count_hi += static_cast<uint32_t>(static_cast<uint64_t>(length) >> 29);

    size_t room = 64 - used;
    size_t i = 0;
    // With 10 bytes buffered and 100 arriving, 54 complete the block, no further full block fits,
    // and the last 46 are kept. Full blocks after the first are transformed straight from the
    // input.
    if (length >= room) {
        memcpy(context->buffer + used, input, room);
        kov_md5_transform(context, context->buffer);
        for (i = room; i + 64 <= length; i += 64)
            kov_md5_transform(context, input + i);
        used = 0;
    }
    if (length > i)
        memcpy(context->buffer + used, input + i, length - i);
}

void kov_md5_final(kov_md5_ctx* context, unsigned char out[KOV_MD5_DIGEST_SIZE]) {
    unsigned char length_bytes[8];
    // Saved before padding, because the padding goes through kov_md5_update and would change the
    // count.
    store_le32(length_bytes, context->count_lo);
    store_le32(length_bytes + 4, context->count_hi);
    size_t used = (context->count_lo >> 3) & 0x3f;
    // Fills up to byte 56 of a block, leaving 8 for the length. With 55 bytes used the pad is 1
    // byte; with 56 it is 64, spilling into another block, so the 0x80 marker is present every
    // time.
    size_t pad = used < 56 ? 56 - used : 120 - used;
    static const unsigned char padding[64] = {0x80};
    kov_md5_update(context, padding, pad);
    kov_md5_update(context, length_bytes, 8);
    for (int i = 0; i < 4; ++i)
        store_le32(out + 4 * i, context->state[i]);
    memset(context, 0, sizeof *context);
}

void kov_md5_string(const char* text, unsigned char out[KOV_MD5_DIGEST_SIZE]) {
    kov_md5_ctx context;
    kov_md5_init(&context);
    if (text)
        kov_md5_update(&context, text, strlen(text));
    kov_md5_final(&context, out);
}

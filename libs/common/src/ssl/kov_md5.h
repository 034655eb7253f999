#pragma once
// MD5 (RFC 1321), used for names, cache checks and key derivation. Not for
// anything that must resist collisions.
#include <cstddef>
#include <cstdint>

inline constexpr size_t KOV_MD5_DIGEST_SIZE = 16;

struct kov_md5_ctx {
    uint32_t count_lo;  // message length in bits, low word
    uint32_t count_hi;  // message length in bits, high word
    uint32_t state[4];
    uint8_t buffer[64];
};

// Both counts 0 and the four initial state words.
void kov_md5_init(kov_md5_ctx* context);

// Adds length bytes; the bit count carries into the high word.
void kov_md5_update(kov_md5_ctx* context, const void* bytes, size_t length);

// Pads, appends the bit length and writes the 16-byte digest.
void kov_md5_final(kov_md5_ctx* context, unsigned char out[KOV_MD5_DIGEST_SIZE]);

// Runs one 64-byte block through the state.
void kov_md5_transform(kov_md5_ctx* context, const unsigned char block[64]);

// The digest of a NUL-terminated text (its bytes without the NUL); a null
// text counts as the empty one.
void kov_md5_string(const char* text, unsigned char out[KOV_MD5_DIGEST_SIZE]);

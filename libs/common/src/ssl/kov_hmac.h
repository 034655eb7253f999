#pragma once
// Digest descriptors and HMAC (RFC 2104) set-up for the ESP code.
//
// A digest state is an opaque block of KOV_MD_STATE_SIZE bytes. The MD5 and
// SHA-1 descriptors keep an OpenSSL digest context in it, so a state is
// duplicated with the descriptor's copy operation (never by copying bytes)
// and ended with its release operation. A state must be zeroed before its
// first init; init on a state that already holds a context reuses it.
#include <cstddef>
#include <cstdint>

inline constexpr size_t KOV_MD_STATE_SIZE = 128;
inline constexpr size_t KOV_HMAC_BLOCK_SIZE = 64;

enum : uint32_t {
    KOV_MD_ID_NULL = 0,
    KOV_MD_ID_MD5 = 1,
    KOV_MD_ID_SHA1 = 3,
};

struct kov_md_desc {
    uint32_t id;
    uint32_t digest_size;
    // Each returns a negative number on failure.
    int (*init)(void* state, size_t state_size);
    int (*update)(void* state, const void* bytes, size_t length);
    int (*final)(unsigned char* out, void* state);
    // Makes destination (an initialised state) a copy of source.
    int (*copy)(void* destination, const void* source);
    // Frees what the state holds and zeroes it.
    void (*release)(void* state);
};

// Identifier 0, size 0: every operation does nothing and succeeds.
extern const kov_md_desc kov_md_null;
// Identifier 1, size 16; the state size given to init must be at least 92.
extern const kov_md_desc kov_md_md5;
// Identifier 3, size 20; the state size given to init must be at least 48.
extern const kov_md_desc kov_md_sha1;

struct kov_hmac_ctx {
    const kov_md_desc* md;
    alignas(16) unsigned char inner_saved[KOV_MD_STATE_SIZE];  // after the key block XOR 0x36
    alignas(16) unsigned char outer[KOV_MD_STATE_SIZE];        // after the key block XOR 0x5c
    alignas(16) unsigned char inner[KOV_MD_STATE_SIZE];        // working copy per message
};

// Prepares an HMAC for key under md. context must be zeroed (kov_hmac_ctx{})
// or released with kov_hmac_free. 0, or -1 (the context is then released).
// A message is then authenticated by copying inner_saved into inner,
// updating inner with the message, finishing it, and running the outer
// state (or a copy of it) over that digest.
int kov_hmac_init(kov_hmac_ctx* context, const void* key, size_t key_length, const kov_md_desc* md);

// Frees the three states and zeroes the context; a zeroed context is fine.
void kov_hmac_free(kov_hmac_ctx* context);

#pragma once
// Keyed HMAC (RFC 2104) for the ESP integrity check, built once per security
// association and run per packet without touching the heap.
//
// OpenSSL 3.0 reallocates a digest context on every EVP_DigestInit and every
// EVP_MD_CTX_copy, so a per-packet HMAC through EVP_MAC costs two
// allocations. Here the digest is fetched through EVP once, and its
// provider's own context functions are kept: a packet then only resets the
// two contexts it owns, which allocates nothing.
#include <cstddef>
#include <cstdint>

inline constexpr size_t KOV_ESP_MAC_BLOCK = 64;   // MD5 and SHA-1 block size
inline constexpr size_t KOV_ESP_MAC_MAX_DIGEST = 64;

struct kov_esp_digest_impl;

struct kov_esp_mac {
    const kov_esp_digest_impl* impl = nullptr;
    void* inner = nullptr;  // provider digest contexts, owned
    void* outer = nullptr;
    unsigned char ipad[KOV_ESP_MAC_BLOCK] = {};  // key block XOR 0x36
    unsigned char opad[KOV_ESP_MAC_BLOCK] = {};  // key block XOR 0x5c

    kov_esp_mac() = default;
    ~kov_esp_mac();
    kov_esp_mac(const kov_esp_mac&) = delete;
    kov_esp_mac& operator=(const kov_esp_mac&) = delete;
};

// Keys mac for the digest named "MD5" or "SHA1" (as OpenSSL names it). The
// key must not be longer than a block. 0, or -1 (mac is then empty).
int kov_esp_mac_init(kov_esp_mac* mac, const char* digest_name, const void* key, size_t key_length);

// Frees the contexts and wipes the pads; an empty mac is fine.
void kov_esp_mac_free(kov_esp_mac* mac);

// The digest length of a keyed mac (0 when empty).
size_t kov_esp_mac_size(const kov_esp_mac* mac);

// HMAC of length bytes; the first out_length bytes of the digest go to out
// (out_length at most the digest length). 0, or -1.
int kov_esp_mac_compute(kov_esp_mac* mac, const void* data, size_t length, unsigned char* out, size_t out_length);

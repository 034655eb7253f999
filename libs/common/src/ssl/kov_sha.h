#pragma once
// SHA-1 and SHA-256 of a buffer through OpenSSL's EVP digests.
#include <cstddef>

inline constexpr size_t KOV_SHA1_DIGEST_SIZE = 20;
inline constexpr size_t KOV_SHA256_DIGEST_SIZE = 32;

// 0, or -1 after a logged failure. A length of 0 hashes nothing.
int kov_sha1(unsigned char out[KOV_SHA1_DIGEST_SIZE], const void* bytes, size_t length);
int kov_sha256(unsigned char out[KOV_SHA256_DIGEST_SIZE], const void* bytes, size_t length);

#pragma once
// The ESP algorithms: names as the tunnel configuration carries them,
// identifiers, and the cipher and integrity descriptors.
#include <cstddef>
#include <cstdint>

enum : uint16_t {
    KOV_ENC_3DES = 0,
    KOV_ENC_AES256 = 1,
    KOV_ENC_AES192 = 2,
    KOV_ENC_AES128 = 3,
    KOV_ENC_NULL = 4,
    KOV_ENC_AES128GCM8 = 6,
    KOV_ENC_AES128GCM12 = 7,
    KOV_ENC_AES128GCM16 = 8,
    KOV_ENC_AES192GCM8 = 9,
    KOV_ENC_AES192GCM12 = 10,
    KOV_ENC_AES192GCM16 = 11,
    KOV_ENC_AES256GCM8 = 12,
    KOV_ENC_AES256GCM12 = 13,
    KOV_ENC_AES256GCM16 = 14,
    KOV_ENC_NONE = 0xffff,  // no such name
};

enum : uint16_t {
    KOV_AUTH_NULL = 0,
    KOV_AUTH_MD5 = 1,
    KOV_AUTH_SHA1 = 2,
    KOV_AUTH_NONE = 0xffff,
};

inline constexpr uint32_t KOV_ESP_HMAC_ICV = 12;  // HMAC-MD5-96, HMAC-SHA1-96
inline constexpr uint32_t KOV_ESP_GCM_SALT = 4;
inline constexpr uint32_t KOV_ESP_MAX_IV = 16;

// One encryption algorithm. AEAD rows have a salt and their own ICV; the
// others take their ICV from the integrity algorithm.
struct kov_esp_cipher_desc {
    uint16_t id;
    bool aead;
    uint32_t block_size;
    uint32_t key_length;  // without the GCM salt
    uint32_t iv_length;
    uint32_t salt_length;
    uint32_t icv_length;      // AEAD only
    const char* evp_name;     // null for "null"
};

struct kov_esp_auth_desc {
    uint16_t id;
    uint32_t digest_length;  // also the key length
    const char* digest_name; // null for "null"
};

// The identifier of the encryption or integrity algorithm of that name
// (exact, case-sensitive), or KOV_ENC_NONE / KOV_AUTH_NONE.
uint16_t kov_ipsec_get_enc_algo(const char* name);
uint16_t kov_ipsec_get_auth_algo(const char* name);

// The descriptor of an identifier, or null.
const kov_esp_cipher_desc* kov_esp_cipher_of(uint16_t id);
const kov_esp_auth_desc* kov_esp_auth_of(uint16_t id);

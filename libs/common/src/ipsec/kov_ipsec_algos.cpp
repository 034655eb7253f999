/*
 * Translates algorithm names into identifiers and identifiers into the parameters that ESP
 * processing needs. A name is looked up in a name table first, and the resulting identifier then
 * selects a cipher or integrity descriptor. All tables are constant, so lookups need no lock and
 * returned descriptors stay valid for the whole run.
 */
#include "kov_ipsec_algos.h"

#include <cstring>

namespace {

struct name_row {
    const char* name;
    uint16_t id;
};

// The CBC group, then the GCM group, each closed by a row without a name.
const name_row enc_names[] = {
    {"3des", KOV_ENC_3DES},
    {"aes256", KOV_ENC_AES256},
    {"aes192", KOV_ENC_AES192},
    {"aes128", KOV_ENC_AES128},
    {"null", KOV_ENC_NULL},
    {nullptr, KOV_ENC_NONE},
    {"aes128gcm8", KOV_ENC_AES128GCM8},
    {"aes128gcm12", KOV_ENC_AES128GCM12},
    {"aes128gcm16", KOV_ENC_AES128GCM16},
    {"aes192gcm8", KOV_ENC_AES192GCM8},
    {"aes192gcm12", KOV_ENC_AES192GCM12},
    {"aes192gcm16", KOV_ENC_AES192GCM16},
    {"aes256gcm8", KOV_ENC_AES256GCM8},
    {"aes256gcm12", KOV_ENC_AES256GCM12},
    {"aes256gcm16", KOV_ENC_AES256GCM16},
    {nullptr, KOV_ENC_NONE},
};

const name_row auth_names[] = {
    {"null", KOV_AUTH_NULL},
    {"md5", KOV_AUTH_MD5},
    {"sha1", KOV_AUTH_SHA1},
    {nullptr, KOV_AUTH_NONE},
};

// The columns follow kov_esp_cipher_desc: id, AEAD flag, block, key, IV, salt and ICV length,
// OpenSSL name. The GCM variants of one key size differ only in id and ICV length. Null encryption
// has a block size of 4, so its payload is still padded to a multiple of 4.
const kov_esp_cipher_desc ciphers[] = {
    {KOV_ENC_3DES, false, 8, 24, 8, 0, 0, "DES-EDE3-CBC"},
    {KOV_ENC_AES256, false, 16, 32, 16, 0, 0, "AES-256-CBC"},
    {KOV_ENC_AES192, false, 16, 24, 16, 0, 0, "AES-192-CBC"},
    {KOV_ENC_AES128, false, 16, 16, 16, 0, 0, "AES-128-CBC"},
    {KOV_ENC_NULL, false, 4, 0, 0, 0, 0, nullptr},
    {KOV_ENC_AES128GCM8, true, 16, 16, 8, 4, 8, "AES-128-GCM"},
    {KOV_ENC_AES128GCM12, true, 16, 16, 8, 4, 12, "AES-128-GCM"},
    {KOV_ENC_AES128GCM16, true, 16, 16, 8, 4, 16, "AES-128-GCM"},
    {KOV_ENC_AES192GCM8, true, 16, 24, 8, 4, 8, "AES-192-GCM"},
    {KOV_ENC_AES192GCM12, true, 16, 24, 8, 4, 12, "AES-192-GCM"},
    {KOV_ENC_AES192GCM16, true, 16, 24, 8, 4, 16, "AES-192-GCM"},
    {KOV_ENC_AES256GCM8, true, 16, 32, 8, 4, 8, "AES-256-GCM"},
    {KOV_ENC_AES256GCM12, true, 16, 32, 8, 4, 12, "AES-256-GCM"},
    {KOV_ENC_AES256GCM16, true, 16, 32, 8, 4, 16, "AES-256-GCM"},
};

const kov_esp_auth_desc auths[] = {
    {KOV_AUTH_NULL, 0, nullptr},
    {KOV_AUTH_MD5, 16, "MD5"},
    {KOV_AUTH_SHA1, 20, "SHA1"},
};

// Returns none for a null or unknown name.
template <size_t N>
uint16_t lookup(const name_row (&rows)[N], const char* name, uint16_t none) {
    if (!name)
        return none;
    // Rows without a name are skipped and do not end the search, so "aes128gcm8" is found although
    // a closing row stands before it.
    for (const name_row& row : rows)
        if (row.name && strcmp(row.name, name) == 0)
            return row.id;
    return none;
}

}  // namespace

uint16_t kov_ipsec_get_enc_algo(const char* name) { return lookup(enc_names, name, KOV_ENC_NONE); }

uint16_t kov_ipsec_get_auth_algo(const char* name) { return lookup(auth_names, name, KOV_AUTH_NONE); }

// Searches by id instead of indexing, because the identifiers have a gap: 5 is not assigned, so
// the GCM rows do not sit at their own number.
const kov_esp_cipher_desc* kov_esp_cipher_of(uint16_t id) {
    for (const kov_esp_cipher_desc& c : ciphers)
        if (c.id == id)
            return &c;
    return nullptr;
}

const kov_esp_auth_desc* kov_esp_auth_of(uint16_t id) {
    for (const kov_esp_auth_desc& a : auths)
        if (a.id == id)
            return &a;
    return nullptr;
}

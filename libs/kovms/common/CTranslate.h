#pragma once
// The cipher of the client's protected data (saved credentials, cached
// configuration and cookie files, command-channel messages): AES-256-CBC with
// PKCS#7 padding and a zero IV under a key derived from a passphrase. The
// passphrase is the setting "TranslatePassphrase" of the container "KovQvS";
// when it is absent or empty the built-in default is used, so everything
// written with the default stays readable.
//
// One object may be shared by threads; each call holds the object's lock.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <openssl/evp.h>

inline constexpr size_t KOV_TRANSLATE_KEY_MATERIAL_SIZE = 64;
inline constexpr size_t KOV_TRANSLATE_DIGEST_SIZE = 16;

// The ciphertext length of a plaintext of length bytes (the next multiple of
// 16 above it; an exact multiple gains a whole block).
constexpr int kov_translate_cipher_length(int length) { return (length / 16 + 1) * 16; }

class CTranslate {
public:
    // Reads the passphrase (setting or built-in default). When the settings
    // cannot be read, every call of the object fails.
    CTranslate();
    // Uses the given key material (at most 64 bytes are kept).
    CTranslate(const void* key_material, int key_length);
    ~CTranslate();
    CTranslate(const CTranslate&) = delete;
    CTranslate& operator=(const CTranslate&) = delete;

    // Enciphers length bytes. out receives the ciphertext followed by a NUL
    // that is not counted; *out_length is the room of out on entry (it must
    // hold kov_translate_cipher_length(length) + 1 bytes) and the
    // ciphertext's length on success. 0, or -1 (nothing written when out is
    // too small).
    int enc_safe(const unsigned char* in, int length, unsigned char* out, int* out_length);

    // Deciphers length bytes and removes the padding. out receives the
    // plaintext followed by a NUL; *out_length is the room of out on entry
    // (plaintext + 1 must fit) and the plaintext's length on success. 0, or
    // -1 (wrong key, bad padding, truncated data, out too small).
    int dec_safe(const unsigned char* in, int length, unsigned char* out, int* out_length);

private:
    int run(bool encipher, const unsigned char* in, int length, unsigned char* out, int* out_length);

    unsigned char m_keyMaterial[KOV_TRANSLATE_KEY_MATERIAL_SIZE];
    int m_keyLength;  // -1: no passphrase could be had
    unsigned char m_iv[16];
    EVP_CIPHER_CTX* m_ctx;
    std::mutex m_lock;
};

// The MD5 digest of the program's 10-byte constant.
void translate_const_digest(unsigned char out[KOV_TRANSLATE_DIGEST_SIZE]);

// The MD5 digest of key_length bytes of key material followed by the digest
// of translate_const_digest; written twice it is the AES-256 key.
void translate_derive_key(const unsigned char* key_material, int key_length,
                          unsigned char out[KOV_TRANSLATE_DIGEST_SIZE]);

// The passphrase in force: the setting, else the built-in default. Writes at
// most size - 1 bytes and a NUL; returns the passphrase's length, or -1 when
// the settings cannot be read.
int translate_passphrase(char* out, size_t size);

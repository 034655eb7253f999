/*
 * Turns a passphrase or caller-given bytes into an AES-256 key and runs buffers through OpenSSL's
 * CBC cipher with it. The constructors only store the key material and its length; the key itself
 * is derived anew in each run, under the object's lock, and wiped when the call ends. Enciphering
 * and deciphering share run, which checks its arguments before it touches the shared cipher
 * context. A failed settings read is kept as a negative length, so it surfaces as a failure of the
 * later calls, not at construction.
 */
#include "CTranslate.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <openssl/crypto.h>

#include "kov_log.h"
#include "kov_md5.h"
#include "kov_util.h"
#include "kov_translate_setting.h"

namespace {

// Clears a key block when it goes out of scope.
template <size_t N>
struct SecretBlock {
    unsigned char bytes[N] = {};
    // OPENSSL_cleanse, because a compiler may drop a plain memset on an object about to die. Being
    // a destructor, it also covers the early returns.
    ~SecretBlock() { OPENSSL_cleanse(bytes, N); }
};

}  // namespace

void translate_const_digest(unsigned char out[KOV_TRANSLATE_DIGEST_SIZE]) {
    unsigned char constant[10];
    constant[0] = 0x4b;
    constant[1] = 0x76;
    constant[2] = 0x51;
    constant[3] = 0x0e;
    constant[4] = 0xa7;
    constant[5] = 0x39;
    constant[6] = 0xd2;
    constant[7] = 0x18;
    constant[8] = 0x6c;
    constant[9] = 0xf3;
    kov_md5_ctx context;
    kov_md5_init(&context);
    kov_md5_update(&context, constant, sizeof constant);
    kov_md5_final(&context, out);
}

// The order is part of the data format: key material first, then the constant's digest. Swapping
// them, or changing a byte of the constant, gives another key, and data written before can no
// longer be deciphered. With a key_length of 0 the key rests on the constant alone.
void translate_derive_key(const unsigned char* key_material, int key_length,
                          unsigned char out[KOV_TRANSLATE_DIGEST_SIZE]) {
    SecretBlock<KOV_TRANSLATE_DIGEST_SIZE> constant;
    translate_const_digest(constant.bytes);
    kov_md5_ctx context;
    kov_md5_init(&context);
    if (key_length > 0)
        kov_md5_update(&context, key_material, static_cast<size_t>(key_length));
    kov_md5_update(&context, constant.bytes, sizeof constant.bytes);
    kov_md5_final(&context, out);
}

int translate_passphrase(char* out, size_t size) {
    if (!out || size == 0)
        return -1;
    char setting[KOV_TRANSLATE_KEY_MATERIAL_SIZE + 1] = {};
    int found = kov_translate_read_passphrase_setting(setting, sizeof setting);
    if (found < 0) {
        out[0] = '\0';
        return -1;
    }
    const char* passphrase = found && setting[0] ? setting : kov_translate_default_passphrase;
    size_t length = kov_strlcpy(out, passphrase, size);
    OPENSSL_cleanse(setting, sizeof setting);
    // The length is cut to what out really holds: with size 65, a passphrase of 70 characters
    // gives 64.
    return static_cast<int>(length < size ? length : size - 1);
}

CTranslate::CTranslate() : m_keyMaterial{}, m_keyLength(0), m_iv{}, m_ctx(EVP_CIPHER_CTX_new()) {
    char passphrase[KOV_TRANSLATE_KEY_MATERIAL_SIZE + 1];
    // The buffer has one byte more than m_keyMaterial for the NUL, so the returned length is at
    // most 64 and fits the copy below. A -1 is stored as it is, and run refuses it.
    m_keyLength = translate_passphrase(passphrase, sizeof passphrase);
    if (m_keyLength > 0)
        memcpy(m_keyMaterial, passphrase, static_cast<size_t>(m_keyLength));
    OPENSSL_cleanse(passphrase, sizeof passphrase);
}

CTranslate::CTranslate(const void* key_material, int key_length)
    : m_keyMaterial{}, m_keyLength(0), m_iv{}, m_ctx(EVP_CIPHER_CTX_new()) {
    if (key_material && key_length > 0) {
        // Bytes past the 64th are dropped, so two longer keys that agree in their first 64 bytes
        // are the same key. Null or empty material leaves the length at 0, which run accepts.
        m_keyLength = key_length < static_cast<int>(KOV_TRANSLATE_KEY_MATERIAL_SIZE)
                          ? key_length
                          : static_cast<int>(KOV_TRANSLATE_KEY_MATERIAL_SIZE);
        memcpy(m_keyMaterial, key_material, static_cast<size_t>(m_keyLength));
    }
}

CTranslate::~CTranslate() {
    EVP_CIPHER_CTX_free(m_ctx);
    OPENSSL_cleanse(m_keyMaterial, sizeof m_keyMaterial);
}

int CTranslate::enc_safe(const unsigned char* in, int length, unsigned char* out, int* out_length) {
    return run(true, in, length, out, out_length);
}

int CTranslate::dec_safe(const unsigned char* in, int length, unsigned char* out, int* out_length) {
    return run(false, in, length, out, out_length);
}

int CTranslate::run(bool encipher, const unsigned char* in, int length, unsigned char* out, int* out_length) {
    if ((!in && length != 0) || length < 0 || !out || !out_length || *out_length <= 0) {
        KOV_ERROR("%s: invalid parameter\n", encipher ? "enc_safe" : "dec_safe");
        return -1;
    }
    int room = *out_length;
    // The INT32_MAX test must come first, as it keeps the length arithmetic after it from
    // overflowing. Sixteen bytes encipher to 32, so the room must be at least 33 with the NUL.
    if (encipher && (length > INT32_MAX - 32 || kov_translate_cipher_length(length) + 1 > room)) {
        KOV_ERROR("enc_safe: output room %d too small for %d bytes\n", room, length);
        return -1;
    }
    if (!encipher && length > INT32_MAX - 32)
        return -1;

    if (m_keyLength < 0) {
        KOV_ERROR("%s: no passphrase, the settings cannot be read\n", encipher ? "enc_safe" : "dec_safe");
        return -1;
    }
    std::lock_guard lock(m_lock);
    if (!m_ctx) {
        KOV_ERROR("EVP_CIPHER_CTX_new failed\n");
        return -1;
    }
    // Declared after the lock, so the context is reset, and its key schedule dropped, before
    // another thread can take the lock.
    struct Reset {
        EVP_CIPHER_CTX* ctx;
        ~Reset() { EVP_CIPHER_CTX_reset(ctx); }
    } reset{m_ctx};

    SecretBlock<32> key;
    translate_derive_key(m_keyMaterial, m_keyLength, key.bytes);
    // The digest is 16 bytes and AES-256 takes 32, so the second half repeats the first.
    memcpy(key.bytes + 16, key.bytes, 16);

    if (encipher) {
        if (EVP_EncryptInit_ex(m_ctx, EVP_aes_256_cbc(), nullptr, key.bytes, m_iv) != 1) {
            KOV_ERROR("EVP_EncryptInit_ex failed\n");
            return -1;
        }
        int produced = 0, tail = 0;
        if (EVP_EncryptUpdate(m_ctx, out, &produced, in, length) != 1) {
            KOV_ERROR("EVP_EncryptUpdate failed\n");
            return -1;
        }
        if (EVP_EncryptFinal_ex(m_ctx, out + produced, &tail) != 1) {
            KOV_ERROR("EVP_EncryptFinal_ex failed\n");
            return -1;
        }
        // The NUL has its place because the room check counted one byte beyond the ciphertext.
        out[produced + tail] = '\0';
        *out_length = produced + tail;
        return 0;
    }

    // Decipher into scratch room (the plaintext is never longer than the
    // ciphertext, but OpenSSL wants a block more), then copy what fits.
    std::unique_ptr<unsigned char[]> scratch(new (std::nothrow) unsigned char[static_cast<size_t>(length) + 32]);
    if (!scratch) {
        KOV_ERROR("dec_safe: failed to allocate %d bytes\n", length + 32);
        return -1;
    }
    // Declared after scratch, so it is destroyed first and wipes the plaintext while the memory is
    // still allocated.
    struct Wipe {
        unsigned char* bytes;
        size_t size;
        ~Wipe() { OPENSSL_cleanse(bytes, size); }
    } wipe{scratch.get(), static_cast<size_t>(length) + 32};

    if (EVP_DecryptInit_ex(m_ctx, EVP_aes_256_cbc(), nullptr, key.bytes, m_iv) != 1) {
        KOV_ERROR("EVP_EncryptInit_ex failed\n");
        return -1;
    }
    int produced = 0, tail = 0;
    if (EVP_DecryptUpdate(m_ctx, scratch.get(), &produced, in, length) != 1) {
        KOV_ERROR("EVP_DecryptUpdate failed\n");
        return -1;
    }
    // The last block is held back until here, where its padding is checked and removed. For 20
    // bytes of plaintext the ciphertext is 32: the update yields 16 and this call 4. A length that
    // is no multiple of 16 fails here too.
    if (EVP_DecryptFinal_ex(m_ctx, scratch.get() + produced, &tail) != 1) {
        KOV_INFO("EVP_DecryptFinal_ex failed\n");
        return -1;
    }
    int plain = produced + tail;
    if (plain + 1 > room) {
        KOV_ERROR("dec_safe: output room %d too small for %d bytes\n", room, plain);
        return -1;
    }
    // out is written only now, after the padding and the room have passed, so a failed call leaves
    // it untouched, and in and out may be the same buffer.
    memcpy(out, scratch.get(), static_cast<size_t>(plain));
    out[plain] = '\0';
    *out_length = plain;
    return 0;
}

/*
 * Opens a PKCS#12 file under a private OpenSSL library context and hands back copies that belong
 * to the default one. The context is built once, on the first call, and shared by later calls.
 * Each read makes it the calling thread's default just for the parsing, then restores the previous
 * one and carries the key and certificates over by encoding them to DER and decoding them again.
 */
#include "kov_pkcs12_read.h"

#include <mutex>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>

namespace {

// The legacy library context, freed at process exit before the library's
// own clean-up (whose exit handler is registered first).
struct LegacyContext {
    OSSL_LIB_CTX* context = nullptr;
    OSSL_PROVIDER* providers[2] = {nullptr, nullptr};
    void release() {
        // Providers go before the context they were loaded into. The nulls let the destructor call
        // this again after a failed load without effect.
        for (OSSL_PROVIDER*& provider : providers) {
            if (provider)
                OSSL_PROVIDER_unload(provider);  // the legacy one holds a child context
            provider = nullptr;
        }
        if (context)
            OSSL_LIB_CTX_free(context);
        context = nullptr;
    }
    ~LegacyContext() { release(); }
};

OSSL_LIB_CTX* legacy_context() {
    static std::once_flag once;
    static LegacyContext* holder = nullptr;
    std::call_once(once, [] {
        // Runs before the static below is constructed, because exit handlers run in reverse order
        // of registration.
        OPENSSL_init_crypto(0, nullptr);
        static LegacyContext legacy;
        legacy.context = OSSL_LIB_CTX_new();
        if (legacy.context) {
            legacy.providers[0] = OSSL_PROVIDER_load(legacy.context, "default");
            legacy.providers[1] = OSSL_PROVIDER_load(legacy.context, "legacy");
            // With one provider missing the whole context is dropped, and since call_once does not
            // run again, later calls get null too.
            if (!legacy.providers[0] || !legacy.providers[1])
                legacy.release();
        }
        holder = &legacy;
    });
    return holder->context;
}

// A copy made in the default context.
EVP_PKEY* copy_key(EVP_PKEY* key) {
    unsigned char* der = nullptr;
    int length = i2d_PrivateKey(key, &der);
    if (length <= 0)
        return nullptr;
    // The decoder advances the pointer it is given, so der keeps the start for the free.
    const unsigned char* p = der;
    EVP_PKEY* copy = d2i_AutoPrivateKey(nullptr, &p, length);
    // The encoding holds the private key, so it is wiped as it is freed.
    OPENSSL_clear_free(der, static_cast<size_t>(length));
    return copy;
}

X509* copy_cert(X509* cert) {
    unsigned char* der = nullptr;
    int length = i2d_X509(cert, &der);
    if (length <= 0)
        return nullptr;
    const unsigned char* p = der;
    X509* copy = d2i_X509(nullptr, &p, length);
    OPENSSL_free(der);
    return copy;
}

}  // namespace

bool kov_pkcs12_read(const char* path, const char* passphrase, EVP_PKEY** key, X509** cert,
                     STACK_OF(X509)** chain) {
    *key = nullptr;
    *cert = nullptr;
    *chain = nullptr;
    OSSL_LIB_CTX* legacy = legacy_context();
    BIO* file = path ? BIO_new_file(path, "rb") : nullptr;
    if (!legacy || !file) {
        BIO_free(file);
        return false;
    }
    EVP_PKEY* parsed_key = nullptr;
    X509* parsed_cert = nullptr;
    STACK_OF(X509)* parsed_chain = nullptr;
    OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(legacy);
    PKCS12* p12 = d2i_PKCS12_bio(file, nullptr);
    bool ok = p12 && PKCS12_parse(p12, passphrase ? passphrase : "", &parsed_key, &parsed_cert, &parsed_chain) == 1 &&
              parsed_key && parsed_cert;
    PKCS12_free(p12);
    OSSL_LIB_CTX_set0_default(previous);
    BIO_free(file);

    // The previous default context must be back by now: the decoders in the copy helpers create
    // their objects in it.
    if (ok) {
        *key = copy_key(parsed_key);
        *cert = copy_cert(parsed_cert);
        *chain = sk_X509_new_null();
        ok = *key && *cert && *chain;
        for (int i = 0; ok && parsed_chain && i < sk_X509_num(parsed_chain); ++i) {
            X509* copy = copy_cert(sk_X509_value(parsed_chain, i));
            ok = copy && sk_X509_push(*chain, copy) > 0;
            // A copy that was not pushed still belongs to this loop.
            if (!ok)
                X509_free(copy);
        }
    }
    EVP_PKEY_free(parsed_key);
    X509_free(parsed_cert);
    sk_X509_pop_free(parsed_chain, X509_free);
    if (!ok) {
        EVP_PKEY_free(*key);
        X509_free(*cert);
        sk_X509_pop_free(*chain, X509_free);
        *key = nullptr;
        *cert = nullptr;
        *chain = nullptr;
    }
    return ok;
}

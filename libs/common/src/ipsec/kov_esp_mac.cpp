/*
 * Computes HMAC-MD5 and HMAC-SHA1 by calling the digest functions of an OpenSSL provider directly.
 * The first keying with a digest makes find_impl load that digest's functions into a process-wide
 * static, which later keyings share. kov_esp_mac_init then creates two contexts and stores the key
 * as two pads, and kov_esp_mac_compute runs the inner and the outer hash from those pads. Each
 * computation overwrites both contexts, so a mac serves one thread at a time.
 */
#include "kov_esp_mac.h"

#include <cstring>
#include <mutex>
#include <string>

#include <openssl/core.h>
#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "kov_log.h"

struct kov_esp_digest_impl {
    EVP_MD* md = nullptr;  // kept so the provider stays loaded
    void* provctx = nullptr;
    size_t size = 0;
    OSSL_FUNC_digest_newctx_fn* newctx = nullptr;
    OSSL_FUNC_digest_init_fn* init = nullptr;
    OSSL_FUNC_digest_update_fn* update = nullptr;
    OSSL_FUNC_digest_final_fn* final = nullptr;
    OSSL_FUNC_digest_freectx_fn* freectx = nullptr;
};

namespace {

// Looks for name in a colon-separated list, ignoring case. Text and length must both agree: an
// entry "SHA" equals "SHA1" over its three characters but is refused because the lengths differ.
bool names_contain(const char* names, const char* name) {
    std::string all = names ? names : "";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos)
            end = all.size();
        if (OPENSSL_strncasecmp(all.c_str() + start, name, end - start) == 0 && strlen(name) == end - start)
            return true;
        start = end + 1;
    }
    return false;
}

bool load(kov_esp_digest_impl* impl, const char* name) {
    impl->md = EVP_MD_fetch(nullptr, name, nullptr);
    if (!impl->md)
        return false;
    impl->size = static_cast<size_t>(EVP_MD_get_size(impl->md));
    const OSSL_PROVIDER* provider = EVP_MD_get0_provider(impl->md);
    if (!provider)
        return false;
    impl->provctx = OSSL_PROVIDER_get0_provider_ctx(provider);
    int no_cache = 0;
    const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_DIGEST, &no_cache);
    const OSSL_ALGORITHM* found = nullptr;
    for (const OSSL_ALGORITHM* a = algorithms; a && a->algorithm_names; ++a) {
        // Compares with the fetched digest's own name rather than the name asked for, since a
        // provider lists a digest under several aliases.
        if (names_contain(a->algorithm_names, EVP_MD_get0_name(impl->md))) {
            found = a;
            break;
        }
    }
    if (found) {
        for (const OSSL_DISPATCH* f = found->implementation; f->function_id != 0; ++f) {
            switch (f->function_id) {
            case OSSL_FUNC_DIGEST_NEWCTX: impl->newctx = OSSL_FUNC_digest_newctx(f); break;
            case OSSL_FUNC_DIGEST_INIT: impl->init = OSSL_FUNC_digest_init(f); break;
            case OSSL_FUNC_DIGEST_UPDATE: impl->update = OSSL_FUNC_digest_update(f); break;
            case OSSL_FUNC_DIGEST_FINAL: impl->final = OSSL_FUNC_digest_final(f); break;
            case OSSL_FUNC_DIGEST_FREECTX: impl->freectx = OSSL_FUNC_digest_freectx(f); break;
            default: break;
            }
        }
    }
    OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_DIGEST, algorithms);
    // A missing function fails the load, so run and kov_esp_mac_init can call the pointers
    // unchecked. The size limit keeps a digest within the fixed buffer of kov_esp_mac_compute.
    return impl->newctx && impl->init && impl->update && impl->final && impl->freectx && impl->size > 0 &&
           impl->size <= KOV_ESP_MAC_MAX_DIGEST;
}

// The implementations live as long as the process; each is looked up once.
const kov_esp_digest_impl* find_impl(const char* name) {
    static kov_esp_digest_impl md5, sha1;
    static bool md5_ok, sha1_ok;
    static std::once_flag md5_once, sha1_once;
    if (OPENSSL_strcasecmp(name, "MD5") == 0) {
        // Threads that arrive together wait for a single load. A load that returns false is not
        // tried again, so the digest then stays unavailable until the process ends.
        std::call_once(md5_once, [] { md5_ok = load(&md5, "MD5"); });
        return md5_ok ? &md5 : nullptr;
    }
    if (OPENSSL_strcasecmp(name, "SHA1") == 0) {
        std::call_once(sha1_once, [] { sha1_ok = load(&sha1, "SHA1"); });
        return sha1_ok ? &sha1 : nullptr;
    }
    return nullptr;
}

// One hash pass over pad and data. init resets the existing context, and out needs room for
// KOV_ESP_MAC_MAX_DIGEST bytes. data and out may be the same buffer, because update consumes the
// input before final writes.
bool run(const kov_esp_digest_impl* impl, void* ctx, const unsigned char* pad, const void* data, size_t length,
         unsigned char* out) {
    size_t written = 0;
    return impl->init(ctx, nullptr) == 1 && impl->update(ctx, pad, KOV_ESP_MAC_BLOCK) == 1 &&
           impl->update(ctx, static_cast<const unsigned char*>(data), length) == 1 &&
           impl->final(ctx, out, &written, KOV_ESP_MAC_MAX_DIGEST) == 1 && written == impl->size;
}

}  // namespace

kov_esp_mac::~kov_esp_mac() { kov_esp_mac_free(this); }

void kov_esp_mac_free(kov_esp_mac* mac) {
    if (!mac)
        return;
    // The contexts must go back through the functions that made them, so impl is cleared only
    // afterwards. impl itself is shared and is not freed.
    if (mac->impl) {
        if (mac->inner)
            mac->impl->freectx(mac->inner);
        if (mac->outer)
            mac->impl->freectx(mac->outer);
    }
    mac->impl = nullptr;
    mac->inner = mac->outer = nullptr;
    OPENSSL_cleanse(mac->ipad, sizeof mac->ipad);
    OPENSSL_cleanse(mac->opad, sizeof mac->opad);
}

int kov_esp_mac_init(kov_esp_mac* mac, const char* digest_name, const void* key, size_t key_length) {
    if (!mac || !digest_name || (!key && key_length) || key_length > KOV_ESP_MAC_BLOCK)
        return -1;
    // Releases the contexts of an earlier keying, which the assignments below would otherwise
    // leak.
    kov_esp_mac_free(mac);
    const kov_esp_digest_impl* impl = find_impl(digest_name);
    if (!impl) {
        KOV_ERROR("digest %s is not available\n", digest_name);
        return -1;
    }
    mac->impl = impl;
    mac->inner = impl->newctx(impl->provctx);
    mac->outer = impl->newctx(impl->provctx);
    if (!mac->inner || !mac->outer) {
        kov_esp_mac_free(mac);
        return -1;
    }
    for (size_t i = 0; i < KOV_ESP_MAC_BLOCK; ++i) {
        // A short key is extended with zeros to a full block. A key byte 0x0b gives 0x3d in ipad
        // and 0x57 in opad; past the key the pads hold plain 0x36 and 0x5c.
        unsigned char k = i < key_length ? static_cast<const unsigned char*>(key)[i] : 0;
        mac->ipad[i] = k ^ 0x36;
        mac->opad[i] = k ^ 0x5c;
    }
    return 0;
}

size_t kov_esp_mac_size(const kov_esp_mac* mac) { return mac && mac->impl ? mac->impl->size : 0; }

int kov_esp_mac_compute(kov_esp_mac* mac, const void* data, size_t length, unsigned char* out, size_t out_length) {
    if (!mac || !mac->impl || !out || out_length > mac->impl->size || (!data && length))
        return -1;
    unsigned char digest[KOV_ESP_MAC_MAX_DIGEST];
    // The outer pass hashes opad followed by the inner digest, 64 + 20 bytes for SHA1. out is
    // written only when both passes succeed.
    bool ok = run(mac->impl, mac->inner, mac->ipad, data, length, digest) &&
              run(mac->impl, mac->outer, mac->opad, digest, mac->impl->size, digest);
    if (ok)
        memcpy(out, digest, out_length);
    OPENSSL_cleanse(digest, sizeof digest);
    return ok ? 0 : -1;
}

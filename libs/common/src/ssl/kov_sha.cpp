/*
 * Hashes one buffer in a single call, by SHA-1 or SHA-256, through the same init, update and final
 * sequence. The owning pointer frees the digest context on each return, and any failing step logs
 * its own line and returns -1.
 */
#include "kov_sha.h"

#include "kov_evp_ptr.h"
#include "kov_log.h"

int kov_sha1(unsigned char out[KOV_SHA1_DIGEST_SIZE], const void* bytes, size_t length) {
    KovEvpMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1) {
        KOV_ERROR("kov_SHA_init() failed\n");
        return -1;
    }
    // Skipping the update for length 0 means bytes is not touched then and may be null; the result
    // is the digest of empty input.
    if (length && EVP_DigestUpdate(ctx.get(), bytes, length) != 1) {
        KOV_ERROR("kov_SHA_update() failed\n");
        return -1;
    }
    if (EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1) {
        KOV_ERROR("kov_SHA_final() failed\n");
        return -1;
    }
    return 0;
}

int kov_sha256(unsigned char out[KOV_SHA256_DIGEST_SIZE], const void* bytes, size_t length) {
    KovEvpMdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        KOV_ERROR("SHA256_Init() failed\n");
        return -1;
    }
    if (length && EVP_DigestUpdate(ctx.get(), bytes, length) != 1) {
        KOV_ERROR("SHA256_Update() failed\n");
        return -1;
    }
    // out is filled only here, so after a -1 its contents must not be used.
    if (EVP_DigestFinal_ex(ctx.get(), out, nullptr) != 1) {
        KOV_ERROR("SHA256_Final() failed\n");
        return -1;
    }
    return 0;
}

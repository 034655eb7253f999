/*
 * Ties OpenSSL digest and cipher contexts to unique_ptr, so that leaving a scope by whatever path
 * frees the context.
 */
#pragma once
// Owning pointers for OpenSSL EVP objects.
#include <memory>

#include <openssl/evp.h>

struct KovEvpMdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using KovEvpMdCtx = std::unique_ptr<EVP_MD_CTX, KovEvpMdCtxFree>;

struct KovEvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using KovEvpCipherCtx = std::unique_ptr<EVP_CIPHER_CTX, KovEvpCipherCtxFree>;

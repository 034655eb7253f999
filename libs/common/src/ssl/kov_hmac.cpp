/*
 * Supplies the digest descriptors and uses them to prepare a keyed HMAC context. The MD5 and SHA-1
 * descriptors share the evp_ functions, which keep a pointer to a heap-allocated OpenSSL context
 * inside the opaque state block. kov_hmac_init releases what the context held, then prepare starts
 * three states, feeds the padded key into inner and outer, and snapshots inner into inner_saved.
 * That snapshot lets later messages start without hashing the key again. A failure in prepare
 * releases all three states.
 */
#include "kov_hmac.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "kov_log.h"

namespace {

int null_init(void*, size_t) { return 0; }
int null_update(void*, const void*, size_t) { return 0; }
int null_final(unsigned char*, void*) { return 0; }
int null_copy(void*, const void*) { return 0; }
void null_release(void*) {}

// The state's first bytes hold the context pointer. memcpy reads it without requiring any
// alignment of the state, and a zeroed block reads as null, meaning no context yet.
EVP_MD_CTX* held_ctx(const void* state) {
    EVP_MD_CTX* ctx;
    memcpy(&ctx, state, sizeof ctx);
    return ctx;
}

void hold_ctx(void* state, EVP_MD_CTX* ctx) { memcpy(state, &ctx, sizeof ctx); }

int evp_init(void* state, size_t state_size, size_t minimum, const EVP_MD* md) {
    if (!state || state_size < minimum)
        return -1;
    // Reusing a context already held avoids leaking it when a state is initialised twice. Garbage
    // in an unzeroed state would be taken for a pointer here.
    EVP_MD_CTX* ctx = held_ctx(state);
    if (!ctx) {
        ctx = EVP_MD_CTX_new();
        if (!ctx)
            return -1;
        hold_ctx(state, ctx);
    }
    return EVP_DigestInit_ex(ctx, md, nullptr) == 1 ? 0 : -1;
}

int md5_init(void* state, size_t state_size) { return evp_init(state, state_size, 92, EVP_md5()); }
int sha1_init(void* state, size_t state_size) { return evp_init(state, state_size, 48, EVP_sha1()); }

int evp_update(void* state, const void* bytes, size_t length) {
    EVP_MD_CTX* ctx = state ? held_ctx(state) : nullptr;
    if (!ctx)
        return -1;
    return EVP_DigestUpdate(ctx, bytes, length) == 1 ? 0 : -1;
}

int evp_final(unsigned char* out, void* state) {
    EVP_MD_CTX* ctx = state ? held_ctx(state) : nullptr;
    if (!ctx || !out)
        return -1;
    return EVP_DigestFinal_ex(ctx, out, nullptr) == 1 ? 0 : -1;
}

// Both states must have been through init, because the copy goes into the destination's existing
// context and does not allocate one. Copying the raw block instead would leave two states owning
// one context, to be freed twice.
int evp_copy(void* destination, const void* source) {
    EVP_MD_CTX* to = destination ? held_ctx(destination) : nullptr;
    EVP_MD_CTX* from = source ? held_ctx(source) : nullptr;
    if (!to || !from)
        return -1;
    return EVP_MD_CTX_copy_ex(to, from) == 1 ? 0 : -1;
}

void evp_release(void* state) {
    if (!state)
        return;
    EVP_MD_CTX_free(held_ctx(state));
    // Clearing the pointer makes a second release harmless and lets init start afresh. The whole
    // KOV_MD_STATE_SIZE is written, so the state must be that large.
    memset(state, 0, KOV_MD_STATE_SIZE);
}

}  // namespace

const kov_md_desc kov_md_null = {KOV_MD_ID_NULL, 0, null_init, null_update, null_final, null_copy, null_release};
const kov_md_desc kov_md_md5 = {KOV_MD_ID_MD5, 16, md5_init, evp_update, evp_final, evp_copy, evp_release};
const kov_md_desc kov_md_sha1 = {KOV_MD_ID_SHA1, 20, sha1_init, evp_update, evp_final, evp_copy, evp_release};

// Must run before the context is discarded, since the states hold the only pointers to their
// OpenSSL contexts. It reads md first, so an uninitialised context must not be passed.
void kov_hmac_free(kov_hmac_ctx* context) {
    if (!context)
        return;
    if (context->md && context->md->release) {
        context->md->release(context->inner_saved);
        context->md->release(context->outer);
        context->md->release(context->inner);
    }
    memset(context, 0, sizeof *context);
}

namespace {

// Reduces a key longer than a block to its digest; the block is zero-filled.
bool load_key_block(const kov_md_desc* md, const void* key, size_t key_length,
                    unsigned char block[KOV_HMAC_BLOCK_SIZE]) {
    memset(block, 0, KOV_HMAC_BLOCK_SIZE);
    if (key_length <= KOV_HMAC_BLOCK_SIZE) {
        memcpy(block, key, key_length);
        return true;
    }
    // Zeroed so that init allocates a context instead of reading a stray pointer. With SHA-1, a
    // 65-byte key becomes 20 digest bytes followed by 44 zeros, while a 64-byte key is used as it
    // is.
    alignas(16) unsigned char temporary[KOV_MD_STATE_SIZE] = {};
    bool ok = false;
    if (md->init(temporary, KOV_MD_STATE_SIZE) < 0)
        KOV_ERROR("md->init() failed\n");
    else if (md->update(temporary, key, key_length) < 0)
        KOV_ERROR("md->update() failed\n");
    else if (md->final(block, temporary) < 0)
        KOV_ERROR("md->final() failed\n");
    else
        ok = true;
    md->release(temporary);
    return ok;
}

// Runs the key block XOR pad_byte into the state.
bool absorb_pad(const kov_md_desc* md, void* state, const unsigned char block[KOV_HMAC_BLOCK_SIZE],
                unsigned char pad_byte) {
    unsigned char pad[KOV_HMAC_BLOCK_SIZE];
    for (size_t i = 0; i < KOV_HMAC_BLOCK_SIZE; ++i)
        pad[i] = block[i] ^ pad_byte;
    bool ok = md->update(state, pad, sizeof pad) >= 0;
    // The pad is the key under a known XOR, so it is wiped whether or not the update succeeded.
    OPENSSL_cleanse(pad, sizeof pad);
    if (!ok)
        KOV_ERROR("md->update() failed\n");
    return ok;
}

bool prepare(kov_hmac_ctx* context, const void* key, size_t key_length) {
    const kov_md_desc* md = context->md;
    // inner_saved is initialised too, although no data is fed to it, because the copy below needs
    // a destination that already holds a context.
    if (md->init(context->inner_saved, KOV_MD_STATE_SIZE) < 0 || md->init(context->inner, KOV_MD_STATE_SIZE) < 0 ||
        md->init(context->outer, KOV_MD_STATE_SIZE) < 0) {
        KOV_ERROR("md->init() failed\n");
        return false;
    }
    unsigned char block[KOV_HMAC_BLOCK_SIZE];
    bool ok = load_key_block(md, key, key_length, block) && absorb_pad(md, context->inner, block, 0x36) &&
              absorb_pad(md, context->outer, block, 0x5c);
    OPENSSL_cleanse(block, sizeof block);
    if (ok && md->copy(context->inner_saved, context->inner) < 0) {
        KOV_ERROR("md->copy() failed\n");
        ok = false;
    }
    return ok;
}

}  // namespace

int kov_hmac_init(kov_hmac_ctx* context, const void* key, size_t key_length, const kov_md_desc* md) {
    // The digest size limit matters because load_key_block writes the digest of a long key
    // straight into a block of KOV_HMAC_BLOCK_SIZE bytes.
    if (!context || !key || !md || !md->init || !md->update || !md->final || !md->copy || !md->release ||
        md->digest_size > KOV_HMAC_BLOCK_SIZE)
        return -1;
    kov_hmac_free(context);
    context->md = md;
    if (!prepare(context, key, key_length)) {
        kov_hmac_free(context);
        return -1;
    }
    return 0;
}

/*
 * Checks the MD5, SHA-1, SHA-256, HMAC and base64 code against published vectors and against
 * OpenSSL, used both as a command and as a library. Digests and MACs are turned into hex text for
 * comparing. The HMAC tests go through helpers that prepare a keyed context once, run messages on
 * copies of its saved states and then free it. Random inputs use fixed seeds, so a failure can be
 * repeated.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "hex.h"
#include "kov_base64.h"
#include "kov_hmac.h"
#include "kov_md5.h"
#include "kov_sha.h"
#include "test_support.h"

namespace {

std::string md5_hex(const std::string& data) {
    unsigned char out[16];
    // The call takes a C string without a length, so this helper suits only text with no zero byte
    // inside.
    kov_md5_string(data.c_str(), out);
    return kovtest::hex(out, 16);
}

TEST(Md5, Rfc1321Vectors) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases)
        EXPECT_EQ(md5_hex(text), digest) << text;
}

TEST(Md5, BitCountCarriesIntoHighWord) {
    kov_md5_ctx ctx;
    kov_md5_init(&ctx);
    // The counter holds bits in two 32-bit words. One more byte adds 8, and 0xfffffff8 + 8 wraps
    // to 0 with a carry of 1 into the high word.
    ctx.count_lo = 0xfffffff8u;  // one byte short of 2^32 bits
    unsigned char byte = 'x';
    kov_md5_update(&ctx, &byte, 1);
    EXPECT_EQ(ctx.count_lo, 0u);
    EXPECT_EQ(ctx.count_hi, 1u);
}

// Digests of random inputs, MD5 fed in random pieces, against the openssl
// command.
TEST(Digests, MatchOpensslOnRandomInputs) {
    kovtest::TempDir dir;
    std::mt19937 rng(1234);
    // The sizes surround the padding limits. 55 bytes plus the 0x80 byte and the 8-byte length
    // fill exactly one 64-byte block, while 56 need a second; 119 and 120 do the same one block
    // later.
    for (size_t size : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 1000u, 100003u}) {
        std::string data(size, '\0');
        for (char& c : data)
            c = static_cast<char>(rng());
        std::string path = dir.file("input");
        kovtest::write_file(path, data);

        kov_md5_ctx ctx;
        kov_md5_init(&ctx);
        for (size_t at = 0; at < size;) {
            // Pieces run from 0 to 149 bytes, so updates may be empty, stay inside a block or
            // cross one or two block ends. For size 0 the loop does not run, and the digest is
            // finished without any update.
            size_t piece = std::min<size_t>(size - at, rng() % 150);
            kov_md5_update(&ctx, data.data() + at, piece);
            at += piece;
        }
        unsigned char md5[16], sha1[20], sha256[32];
        kov_md5_final(&ctx, md5);
        ASSERT_EQ(kov_sha1(sha1, data.data(), size), 0);
        ASSERT_EQ(kov_sha256(sha256, data.data(), size), 0);

        auto openssl = [&](const char* md) {
            std::string out = kovtest::command_output(std::string("openssl dgst -") + md + " -r " + path);
            // With -r the digest comes first on the line, followed by a space and the file name,
            // so the text is cut at the first space.
            return out.substr(0, out.find(' '));
        };
        EXPECT_EQ(kovtest::hex(md5, 16), openssl("md5")) << size;
        EXPECT_EQ(kovtest::hex(sha1, 20), openssl("sha1")) << size;
        EXPECT_EQ(kovtest::hex(sha256, 32), openssl("sha256")) << size;
    }
}

// A whole HMAC from a prepared context: the per-message steps of the ESP
// code, on copies of the saved states.
std::string hmac_with(kov_hmac_ctx* ctx, const std::string& message) {
    const kov_md_desc* md = ctx->md;
    unsigned char inner_digest[64], out[64];
    alignas(16) unsigned char outer[KOV_MD_STATE_SIZE] = {};
    // The message goes into the working inner state, which is first set back to the saved one.
    // Hashing into inner_saved itself would spoil the context for the next message.
    EXPECT_EQ(md->copy(ctx->inner, ctx->inner_saved), 0);
    EXPECT_EQ(md->update(ctx->inner, message.data(), message.size()), 0);
    EXPECT_EQ(md->final(inner_digest, ctx->inner), 0);
    // The local outer state is new and is set up before the keyed state is copied over it.
    // ctx->inner gets no such call here because kov_hmac_init has prepared it.
    EXPECT_EQ(md->init(outer, sizeof outer), 0);
    EXPECT_EQ(md->copy(outer, ctx->outer), 0);
    EXPECT_EQ(md->update(outer, inner_digest, md->digest_size), 0);
    EXPECT_EQ(md->final(out, outer), 0);
    // Only the local state is released here; those inside the context last until kov_hmac_free.
    md->release(outer);
    return kovtest::hex(out, md->digest_size);
}

std::string hmac(const kov_md_desc* md, const std::string& key, const std::string& message) {
    kov_hmac_ctx ctx{};
    EXPECT_EQ(kov_hmac_init(&ctx, key.data(), key.size(), md), 0);
    // The same message is run twice on one context. A second result that differs would mean that
    // the first run had changed a saved state.
    std::string first = hmac_with(&ctx, message);
    EXPECT_EQ(hmac_with(&ctx, message), first) << "the saved states must stay reusable";
    kov_hmac_free(&ctx);
    return first;
}

std::string reference_hmac(const char* digest, const std::string& key, const std::string& message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t length = 0;
    EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key.data(), key.size(),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, sizeof out, &length);
    return kovtest::hex(out, length);
}

std::string bytes_from(unsigned char first, size_t count) {
    std::string s;
    // Counts upwards from first: bytes_from(1, 25) gives 0x01 to 0x19. Unlike a repeated byte,
    // such a key shows up bytes taken in the wrong order.
    for (size_t i = 0; i < count; ++i)
        s += static_cast<char>(first + i);
    return s;
}

TEST(Hmac, Rfc2202Vectors) {
    struct Case {
        std::string key, data, md5, sha1;
    };
    const std::string large_key_text = "Test Using Larger Than Block-Size Key - Hash Key First";
    const std::string large_both_text = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
    const Case cases[] = {
        {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d", ""},
        {std::string(20, '\x0b'), "Hi There", "", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6", ""},
        {std::string(20, '\xaa'), std::string(50, '\xdd'), "", "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {bytes_from(1, 25), std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79",
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::string(80, '\xaa'), large_key_text, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::string(80, '\xaa'), large_both_text, "6f630fad67cda0ee1fb1f562db3aa53e",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    for (const Case& c : cases) {
        // An empty expected value means that the row does not apply to that digest. Some vectors
        // use a 16-byte key for MD5 and a 20-byte key for SHA-1, so they stand in separate rows.
        if (!c.md5.empty()) {
            EXPECT_EQ(hmac(&kov_md_md5, c.key, c.data), c.md5) << c.data;
        }
        if (!c.sha1.empty()) {
            EXPECT_EQ(hmac(&kov_md_sha1, c.key, c.data), c.sha1) << c.data;
        }
    }
}

// Keys around the block size: 64 bytes are used as they are, longer ones
// are first reduced to their digest.
TEST(Hmac, KeysAroundTheBlockSizeMatchOpenssl) {
    // Length 0 is a valid key here, since the pointer is still not null. 63 and 65 lie on either
    // side of the 64-byte block.
    for (size_t key_length : {0u, 63u, 64u, 65u, 100u, 200u}) {
        std::string key = bytes_from(7, key_length);
        EXPECT_EQ(hmac(&kov_md_md5, key, "payload"), reference_hmac("MD5", key, "payload")) << key_length;
        EXPECT_EQ(hmac(&kov_md_sha1, key, "payload"), reference_hmac("SHA1", key, "payload")) << key_length;
    }
}

TEST(Hmac, RefusesBadArgumentsAndAcceptsTheNullDigest) {
    kov_hmac_ctx ctx{};
    EXPECT_EQ(kov_hmac_init(nullptr, "k", 1, &kov_md_md5), -1);
    EXPECT_EQ(kov_hmac_init(&ctx, nullptr, 1, &kov_md_md5), -1);
    EXPECT_EQ(kov_hmac_init(&ctx, "k", 1, nullptr), -1);
    // The descriptor is copied before it is changed, so the shared kov_md_sha1 stays whole for the
    // other tests. A digest of 65 bytes is one more than the 64-byte buffers used in hmac_with.
    kov_md_desc too_wide = kov_md_sha1;
    too_wide.digest_size = 65;
    EXPECT_EQ(kov_hmac_init(&ctx, "k", 1, &too_wide), -1);
    kov_md_desc no_init = kov_md_sha1;
    no_init.init = nullptr;
    EXPECT_EQ(kov_hmac_init(&ctx, "k", 1, &no_init), -1);

    // The null digest has a size of 0 and is accepted, unlike a null descriptor pointer, which was
    // refused above.
    EXPECT_EQ(kov_hmac_init(&ctx, "k", 1, &kov_md_null), 0);
    EXPECT_EQ(ctx.md->digest_size, 0u);
    kov_hmac_free(&ctx);
    // A state given too little room is refused.
    alignas(16) unsigned char state[KOV_MD_STATE_SIZE] = {};
    EXPECT_LT(kov_md_md5.init(state, 91), 0);
    EXPECT_LT(kov_md_sha1.init(state, 47), 0);
}

TEST(Base64, Rfc4648VectorsAndRandomBytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [in, expected] : cases) {
        char out[16];
        EXPECT_EQ(kov_base64_encode(out, in, strlen(in)), static_cast<int>(strlen(expected)));
        EXPECT_STREQ(out, expected);
    }
    std::mt19937 rng(99);
    // Sizes 0 to 69 cover each remainder of a division by 3, and so no padding, one = and two.
    for (size_t size = 0; size < 70; ++size) {
        std::vector<unsigned char> data(size);
        for (auto& b : data)
            b = static_cast<unsigned char>(rng());
        // The stated size includes the terminator: 4 bytes encode to 8 characters, so it is 9 and
        // the call returns 8. One more byte, set to #, stands behind it to show a write past the
        // end.
        std::vector<char> ours(kov_base64_encoded_size(size) + 1, '#');
        std::vector<unsigned char> theirs(kov_base64_encoded_size(size));
        int length = kov_base64_encode(ours.data(), data.data(), size);
        EVP_EncodeBlock(theirs.data(), data.data(), static_cast<int>(size));
        EXPECT_STREQ(ours.data(), reinterpret_cast<char*>(theirs.data()));
        EXPECT_EQ(static_cast<size_t>(length) + 1, kov_base64_encoded_size(size));
        EXPECT_EQ(ours[kov_base64_encoded_size(size)], '#') << "wrote past the stated size";
    }
}

}  // namespace

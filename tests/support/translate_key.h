#pragma once
// The AES-256 key the service derives from its passphrase (the key of the
// protected files and of the command channel), in hex as `openssl enc -K`
// and the agent take it.
#include <gtest/gtest.h>

#include <string>

#include "CTranslate.h"
#include "hex.h"

namespace kovtest {

inline std::string translate_key_hex() {
    char passphrase[256];
    const int length = translate_passphrase(passphrase, sizeof passphrase);
    EXPECT_GT(length, 0);
    unsigned char half[KOV_TRANSLATE_DIGEST_SIZE];
    translate_derive_key(reinterpret_cast<const unsigned char*>(passphrase), length, half);
    return hex(half, sizeof half) + hex(half, sizeof half);
}

}  // namespace kovtest

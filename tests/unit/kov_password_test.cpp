/*
 * Encrypts passwords into buffers of the caller, decrypts them again, and checks the overwriting
 * of a password in memory. The length argument goes in as the buffer's size and comes back as the
 * bytes used, so it has to be set again before each new call. Each test runs with a state
 * directory of its own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kov_password.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"
#include "scoped_state_dir.h"

namespace {

class Password : public ::testing::Test {
protected:
    kovtest::ScopedStateDir dir_;
};

TEST_F(Password, RoundTripCountsTheNul) {
    unsigned char cipher[256];
    uint32_t cipher_length = sizeof cipher;
    ASSERT_EQ(kov_set_password("pw", cipher, &cipher_length), 1);
    // "pw" and its NUL are 3 bytes, which encrypt to one block of 16.
    EXPECT_EQ(cipher_length, 16u);
    char plain[256];
    uint32_t plain_length = sizeof plain;
    ASSERT_EQ(kov_get_password(cipher, cipher_length, plain, &plain_length), 1);
    EXPECT_EQ(plain_length, 3u);
    EXPECT_STREQ(plain, "pw");
}

// Buffers sized exactly, so that the sanitizers see any write past them.
TEST_F(Password, BuffersNeverOverflow) {
    std::string long_password(300, 'L');
    std::vector<unsigned char> slot(256);
    uint32_t length = static_cast<uint32_t>(slot.size());
    EXPECT_EQ(kov_set_password(long_password.c_str(), slot.data(), &length), 0);

    // 239 characters and the NUL make 240 bytes: 256 of ciphertext and a NUL.
    std::string fits(239, 'f');
    length = static_cast<uint32_t>(slot.size());
    EXPECT_EQ(kov_set_password(fits.c_str(), slot.data(), &length), 0) << "the trailing NUL needs one more byte";
    std::vector<unsigned char> roomy(257);
    length = static_cast<uint32_t>(roomy.size());
    ASSERT_EQ(kov_set_password(fits.c_str(), roomy.data(), &length), 1);
    // The reported length leaves out the extra NUL that made 257 bytes necessary.
    EXPECT_EQ(length, 256u);

    std::vector<char> small(100);
    uint32_t plain_length = static_cast<uint32_t>(small.size());
    // The 240 bytes of plain text do not fit in 100, so the call fails and does not return a part.
    EXPECT_EQ(kov_get_password(roomy.data(), length, small.data(), &plain_length), 0);
    std::vector<char> exact(241);
    plain_length = static_cast<uint32_t>(exact.size());
    ASSERT_EQ(kov_get_password(roomy.data(), length, exact.data(), &plain_length), 1);
    // The count includes the password's own NUL, so it is one more than the 239 characters.
    EXPECT_EQ(plain_length, 240u);
    EXPECT_EQ(std::string(exact.data()), fits);

    EXPECT_EQ(kov_set_password(nullptr, slot.data(), &length), 0);
    EXPECT_EQ(kov_get_password(nullptr, 16, exact.data(), &plain_length), 0);
}

// Multiply-with-carry words, little-endian, the states running on through
// all three passes; only the last pass remains.
TEST_F(Password, CleanWritesTheGeneratorsThirdPass) {
    // The starting states have to equal those of kov_clean_password, or each expected byte
    // differs.
    uint32_t z = 2457027476u, w = 1469268825u;
    auto next = [&] {
        z = 36969u * (z & 0xffffu) + (z >> 16);
        w = 18000u * (w & 0xffffu) + (w >> 16);
        return (z << 16) + w;
    };
    // Six bytes use two words in each pass, a whole one and the low half of another. Two passes
    // are therefore four words to skip, and the fifth and sixth give the final contents.
    for (int pass = 0; pass < 2; ++pass) {
        next();
        next();
    }
    uint32_t full = next(), partial = next();
    unsigned char expected[6];
    memcpy(expected, &full, 4);
    expected[4] = static_cast<unsigned char>(partial);
    expected[5] = static_cast<unsigned char>(partial >> 8);

    // The two 0x77 bytes lie beyond the length passed, to show a write that goes too far.
    unsigned char buffer[8] = {1, 2, 3, 4, 5, 6, 0x77, 0x77};
    kov_clean_password(buffer, 6);
    EXPECT_EQ(memcmp(buffer, expected, 6), 0);
    EXPECT_EQ(buffer[6], 0x77);
    kov_clean_password(nullptr, 6);
}

}  // namespace

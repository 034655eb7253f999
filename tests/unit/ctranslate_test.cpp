/*
 * Checks the AES-256-CBC text cipher by round trips, by exchange with the openssl command line,
 * and by its failure paths. Callers pass a length that holds the room on entry and the bytes
 * written on success; the trailing NUL needs room but is not counted. The key comes from a
 * passphrase, either given to the constructor or read from the stored setting, so tests that
 * change the setting do so before they create the object they examine.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "CKovRegKey.h"
#include "CTranslate.h"
#include "hex.h"
#include "kov_translate_setting.h"
#include "kovplatform/state_dir.h"
#include "log_capture.h"
#include "test_support.h"
#include "scoped_state_dir.h"

namespace {

class Translate : public ::testing::Test {
protected:

    // Padding takes up to 16 bytes and the NUL one more, hence size + 17: 16 characters get 33
    // bytes of room, 32 for ciphertext and out[32] for the NUL. The resize drops that NUL so that
    // callers compare ciphertext alone. The checks are EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    std::vector<unsigned char> encipher(const std::string& plain) {
        std::vector<unsigned char> out(plain.size() + 17);
        int length = static_cast<int>(out.size());
        EXPECT_EQ(translate_.enc_safe(reinterpret_cast<const unsigned char*>(plain.data()),
                                      static_cast<int>(plain.size()), out.data(), &length),
                  0);
        EXPECT_EQ(out[length], 0) << "a NUL follows the ciphertext";
        out.resize(length);
        return out;
    }

    // The AES-256 key in hex: the derived 16 bytes written twice.
    std::string key_hex() {
        unsigned char key[16];
        translate_derive_key(reinterpret_cast<const unsigned char*>(kov_translate_default_passphrase),
                             static_cast<int>(strlen(kov_translate_default_passphrase)), key);
        // Two copies of 32 hex digits make the 64 digits that -K takes for a 256-bit key.
        return kovtest::hex(key, 16) + kovtest::hex(key, 16);
    }

    // Declared before translate_ so that the state directory exists before the cipher object is
    // constructed and goes away after it.
    kovtest::ScopedStateDir dir_;
    CTranslate translate_;
};

TEST_F(Translate, DefaultPassphraseIsTheBuiltInSixteenCharacters) {
    char passphrase[65];
    EXPECT_EQ(translate_passphrase(passphrase, sizeof passphrase), 16);
    EXPECT_STREQ(passphrase, kov_translate_default_passphrase);
    // The same key and text give the same ciphertext, so equal bytes show that both objects use
    // the same key.
    CTranslate same(kov_translate_default_passphrase, 16);
    std::vector<unsigned char> ours = encipher("same key");
    std::vector<unsigned char> theirs(32);
    int length = 32;
    ASSERT_EQ(same.enc_safe(reinterpret_cast<const unsigned char*>("same key"), 8, theirs.data(), &length), 0);
    theirs.resize(length);
    EXPECT_EQ(ours, theirs);
}

TEST_F(Translate, CiphertextLengthsAndRoundTripOfEveryLengthUpTo64) {
    // Padding adds 1 to 16 bytes, so a full block of text grows by another whole block: 15 bytes
    // give 16, but 16 give 32.
    EXPECT_EQ(encipher("").size(), 16u);
    EXPECT_EQ(encipher(std::string(15, 'a')).size(), 16u);
    EXPECT_EQ(encipher(std::string(16, 'a')).size(), 32u);
    for (int n = 0; n <= 64; ++n) {
        std::string plain;
        for (int i = 0; i < n; ++i)
            plain += static_cast<char>(i * 37 + 1);
        std::vector<unsigned char> cipher = encipher(plain);
        ASSERT_EQ(cipher.size(), static_cast<size_t>(kov_translate_cipher_length(n)));
        // Filled with a nonzero byte so that the zero found at out[n] must have been written by
        // dec_safe.
        std::vector<unsigned char> out(cipher.size() + 1, 0xcc);
        int length = static_cast<int>(out.size());
        ASSERT_EQ(translate_.dec_safe(cipher.data(), static_cast<int>(cipher.size()), out.data(), &length), 0);
        ASSERT_EQ(length, n);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), n), plain);
        EXPECT_EQ(out[n], 0);
    }
}

TEST_F(Translate, InteroperatesWithOpensslEnc) {
    std::string plain = "user=alice;cookie=0123456789abcdef0123456789";
    std::vector<unsigned char> cipher = encipher(plain);
    std::string cipher_file = dir_.file("cipher.bin");
    kovtest::write_file(cipher_file, std::string(cipher.begin(), cipher.end()));
    std::string iv(32, '0');
    int status = 0;
    std::string deciphered = kovtest::command_output(
        "openssl enc -d -aes-256-cbc -K " + key_hex() + " -iv " + iv + " -in " + cipher_file, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(deciphered, plain);

    std::string plain_file = dir_.file("plain.txt");
    std::string theirs_file = dir_.file("theirs.bin");
    kovtest::write_file(plain_file, "written by openssl");
    kovtest::command_output("openssl enc -aes-256-cbc -K " + key_hex() + " -iv " + iv + " -in " + plain_file +
                             " -out " + theirs_file,
                         &status);
    ASSERT_EQ(status, 0);
    std::string theirs = kovtest::read_file(theirs_file);
    std::vector<unsigned char> out(theirs.size() + 1);
    int length = static_cast<int>(out.size());
    ASSERT_EQ(translate_.dec_safe(reinterpret_cast<const unsigned char*>(theirs.data()),
                                  static_cast<int>(theirs.size()), out.data(), &length),
              0);
    EXPECT_STREQ(reinterpret_cast<char*>(out.data()), "written by openssl");
}

TEST_F(Translate, TooSmallOutputIsACleanFailure) {
    const unsigned char plain[16] = {'x'};
    unsigned char out[64];
    memset(out, 0xcc, sizeof out);
    int length = 32;  // 32 bytes of ciphertext and the NUL need 33
    EXPECT_EQ(translate_.enc_safe(plain, 16, out, &length), -1);
    // The surviving fill byte and length show that a refused call leaves the caller's buffer and
    // length as they were.
    EXPECT_EQ(out[0], 0xcc);
    EXPECT_EQ(length, 32);

    std::vector<unsigned char> cipher = encipher(std::string(20, 'p'));
    // The room needed follows the 20 bytes of text, not the 32 bytes of ciphertext, so 21 must be
    // enough.
    length = 20;  // 20 bytes of text and the NUL need 21
    EXPECT_EQ(translate_.dec_safe(cipher.data(), static_cast<int>(cipher.size()), out, &length), -1);
    EXPECT_EQ(out[0], 0xcc);
    length = 21;
    EXPECT_EQ(translate_.dec_safe(cipher.data(), static_cast<int>(cipher.size()), out, &length), 0);
    EXPECT_EQ(length, 20);

    length = 0;
    EXPECT_EQ(translate_.enc_safe(plain, 1, out, &length), -1);
    EXPECT_EQ(translate_.enc_safe(plain, -1, out, &length), -1);
    EXPECT_EQ(translate_.enc_safe(plain, 1, out, nullptr), -1);
}

TEST_F(Translate, DamagedCiphertextFailsAtInfoLevel) {
    std::vector<unsigned char> cipher = encipher("a secret worth keeping");
    unsigned char out[64];
    struct Case {
        const char* what;
        std::vector<unsigned char> data;
    };
    std::vector<unsigned char> changed = cipher;
    // One flipped bit garbles the whole last block on decryption, padding included, which is how
    // the damage is noticed. The 22-byte text makes 32 bytes of ciphertext, so the cut copy has
    // 29.
    changed.back() ^= 0x01;
    std::vector<unsigned char> cut(cipher.begin(), cipher.end() - 3);
    for (const Case& c : {Case{"changed last block", changed}, Case{"length not a multiple of 16", cut}}) {
        kovtest::LogCapture log(4);
        int length = sizeof out;
        EXPECT_EQ(translate_.dec_safe(c.data.data(), static_cast<int>(c.data.size()), out, &length), -1) << c.what;
        EXPECT_TRUE(log.contains("EVP_DecryptFinal_ex failed\n", 4)) << c.what;
    }
    CTranslate other("another passphrase", 18);
    int length = sizeof out;
    unsigned char wrong[64];
    int rc = other.dec_safe(cipher.data(), static_cast<int>(cipher.size()), wrong, &length);
    // Padding deciphered with a wrong key can look valid by chance, so a result of 0 is accepted
    // as long as the text does not come back.
    EXPECT_TRUE(rc == -1 || memcmp(wrong, "a secret", 8) != 0);
}

// The passphrase is the setting "TranslatePassphrase" of "KovQvS"; absent
// or empty gives the built-in default.
TEST_F(Translate, PassphraseComesFromTheSetting) {
    const unsigned char plain[] = "setting";
    auto cipher_with = [&](CTranslate& t) {
        unsigned char out[32];
        int length = sizeof out;
        EXPECT_EQ(t.enc_safe(plain, sizeof plain, out, &length), 0);
        return std::string(reinterpret_cast<char*>(out), length);
    };
    CTranslate builtin(kov_translate_default_passphrase, 16);
    CTranslate configured_copy("a passphrase of our own", 23);

    CKovRegKey("KovQvS", 1).SetRegValue("TranslatePassphrase", "a passphrase of our own");
    CTranslate configured;
    EXPECT_EQ(cipher_with(configured), cipher_with(configured_copy));
    // Rules out that both passphrases lead to one key, which would make the equality above
    // meaningless.
    EXPECT_NE(cipher_with(configured), cipher_with(builtin));

    CKovRegKey("KovQvS", 1).SetRegValue("TranslatePassphrase", "");
    CTranslate empty_setting;
    EXPECT_EQ(cipher_with(empty_setting), cipher_with(builtin));
}

TEST_F(Translate, UnreadableSettingsDisableTheCipher) {
    mkdir(dir_.file("LocalSettings").c_str(), 0700);
    // A directory in the place of the settings file cannot be read as a file, even by root, whom
    // permission bits would not stop. The first mkdir goes unchecked because this one fails if the
    // parent is absent.
    ASSERT_EQ(mkdir(dir_.file("LocalSettings/KovQvS.json").c_str(), 0700), 0);
    CTranslate unusable;
    unsigned char out[32];
    int length = sizeof out;
    // Unreadable settings are not treated like an absent passphrase: the object refuses to
    // encipher instead of using the built-in default.
    EXPECT_EQ(unusable.enc_safe(reinterpret_cast<const unsigned char*>("x"), 1, out, &length), -1);
}

}  // namespace

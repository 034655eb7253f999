// The credential store's rules: the agent's answer is handed out once and
// cut to what a form field carries, and only the store's own ciphertext
// deciphers. (The password change's rule is checked through the service,
// in ckovmsservice_portal_address_test.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov_credential_store.h"
#include "scoped_state_dir.h"

namespace {

class CredentialStoreTest : public ::testing::Test {
protected:
    kovtest::ScopedStateDir dir_;
    KovCredentialStore store_;
};

TEST_F(CredentialStoreTest, TheAgentsAnswerIsTakenOnceAndCut) {
    store_.SetGatewayPassword(std::string(1000, 'a'));
    EXPECT_EQ(store_.TakeGatewayChallengeAnswer(), std::string(767, 'a'));
    EXPECT_FALSE(store_.HasGatewayPassword());
    EXPECT_EQ(store_.TakeGatewayChallengeAnswer(), "");
}

TEST_F(CredentialStoreTest, OnlyItsOwnCiphertextDeciphers) {
    unsigned char cipher[64];
    int length = sizeof cipher;
    ASSERT_EQ(store_.Encipher("cookie-value", cipher, &length), 1);
    char plain[64];
    ASSERT_EQ(store_.Decipher(plain, sizeof plain, cipher, length), 1);
    EXPECT_STREQ(plain, "cookie-value");

    std::vector<unsigned char> forged(cipher, cipher + length);
    forged[length - 1] ^= 0x55;
    std::string held(sizeof plain, 'x');
    EXPECT_EQ(store_.Decipher(held.data(), static_cast<int>(held.size()), forged.data(), length), 0);
    EXPECT_EQ(held[0], '\0') << "a failed decipher leaves no text behind";
    EXPECT_EQ(store_.Decipher(plain, 4, cipher, length), 0) << "too small a buffer";
    EXPECT_EQ(store_.Decipher(plain, sizeof plain, nullptr, length), 0);

    std::string passphrase;
    EXPECT_FALSE(store_.GetClientCertPassphrase(passphrase));
    store_.SetClientCertPassphrase("p12 secret");
    ASSERT_TRUE(store_.GetClientCertPassphrase(passphrase));
    EXPECT_EQ(passphrase, "p12 secret");
}

}  // namespace

// The credential store's rules: the agent's answer is handed out once and
// cut to what a form field carries, and only the store's own ciphertext
// deciphers. (The password change's rule is checked through the service,
// in ckovmsservice_portal_address_test.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "kov_credential_store.h"
#include "kov_log.h"
#include "kovplatform/settings_store.h"
#include "log_capture.h"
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

using LogLine = std::pair<unsigned, std::string>;

// The lines of want appear in the log in this order (other lines between).
void expect_lines_in_order(const std::vector<LogLine>& logged, const std::vector<LogLine>& want, const char* what) {
    size_t next = 0;
    for (const LogLine& line : logged)
        if (next < want.size() && line == want[next])
            ++next;
    EXPECT_EQ(next, want.size()) << what << ": missing level " << (next < want.size() ? want[next].first : 0)
                                 << " line \"" << (next < want.size() ? want[next].second : "") << "\"";
}

// Each setter names its own failures: a null text, an empty one (which
// empties the slot) and a cipher that cannot encipher. An unreadable
// settings container leaves the cipher without its passphrase.
TEST(CredentialStoreLines, EachSetterLogsItsOwnLines) {
    kovtest::ScopedStateDir dir;
    std::filesystem::create_directories(kovplatform::setting_container_path("KovQvS"));
    KovCredentialStore store;
    const struct {
        const char* name;
        int (KovCredentialStore::*set)(const char*);
        const char* invalid;
        const char* empty;
        const char* failed;
    } cases[] = {
        {"SetPassword", &KovCredentialStore::SetPassword, "SetPassword(): invalid parameter.\n",
         "Password is empty.\n", "SetPassword: Failed to encrypt password\n"},
        {"SetSavedPassword", &KovCredentialStore::SetSavedPassword, "SetSavedPassword(): invalid parameter.\n",
         "Saved password is empty.\n", "SetSavedPassword: Failed to encrypt saved password\n"},
        {"SetSsoPassword", &KovCredentialStore::SetSsoPassword, "SetSsoPassword(): invalid parameter.\n",
         "SSO password is empty\n", "SetSsoPassword: Failed to encrypt saved password\n"},
    };
    for (const auto& c : cases) {
        kovtest::LogCapture log;
        EXPECT_EQ((store.*c.set)(nullptr), 0) << c.name;
        EXPECT_EQ((store.*c.set)(""), 1) << c.name;
        EXPECT_EQ((store.*c.set)("secret"), 0) << c.name;
        expect_lines_in_order(log.lines(),
                              {{KOV_LEVEL_ERROR, c.invalid}, {KOV_LEVEL_DEBUG, c.empty}, {KOV_LEVEL_ERROR, c.failed}},
                              c.name);
    }
}

// The cipher of a caller's buffer and its reverse log as the password's
// setter and getter do; the saved password taken for a login says why it
// could not be had.
TEST_F(CredentialStoreTest, TheCipherOfABufferLogsAsThePasswordsSetterAndGetter) {
    kovtest::LogCapture log;
    unsigned char cipher[64];
    int length = sizeof cipher;
    EXPECT_EQ(store_.Encipher(nullptr, cipher, &length), 0);
    EXPECT_EQ(store_.Encipher("", cipher, &length), 1);
    length = 8;
    EXPECT_EQ(store_.Encipher("too long for eight bytes", cipher, &length), 0);
    char plain[64];
    EXPECT_EQ(store_.Decipher(plain, sizeof plain, cipher, 0), 0);
    const unsigned char forged[16] = {1, 2, 3};
    EXPECT_EQ(store_.Decipher(plain, sizeof plain, forged, sizeof forged), 0);
    std::string saved = "left over";
    EXPECT_FALSE(store_.GetSavedPassword(saved));
    EXPECT_EQ(saved, "");
    expect_lines_in_order(log.lines(),
                          {{KOV_LEVEL_ERROR, "SetPassword(): invalid parameter.\n"},
                           {KOV_LEVEL_DUMP, "Password is empty.\n"},
                           {KOV_LEVEL_ERROR, "SetPassword: Failed to encrypt password\n"},
                           {KOV_LEVEL_ERROR, "GetPassword(): invalid parameter.\n"},
                           {KOV_LEVEL_DEBUG, "Failed to decrypt data\n"},
                           {KOV_LEVEL_ERROR, "GetPassword(): invalid parameter.\n"}},
                          "cipher of a buffer");

    ASSERT_EQ(store_.SetSavedPassword("s%26ved"), 1);
    EXPECT_TRUE(store_.GetSavedPassword(saved));
    EXPECT_EQ(saved, "s%26ved");
    store_.m_savedPasswordSlot.back() ^= 0x55;
    log.clear();
    EXPECT_FALSE(store_.GetSavedPassword(saved));
    EXPECT_EQ(saved, "");
    expect_lines_in_order(log.lines(), {{KOV_LEVEL_DEBUG, "Failed to decrypt data\n"}}, "a spoilt saved slot");

    std::string current = "left over";
    EXPECT_TRUE(store_.GetPassword(current)) << "no password is not a failure";
    EXPECT_EQ(current, "");
}

}  // namespace

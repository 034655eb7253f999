#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "kovplatform/credential_vault.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/state_dir.h"
#include "platform_error_code.h"
#include "test_support.h"
#include "scoped_state_dir.h"

using namespace kovplatform;
using kovtest::platform_error_code;

namespace {

class CredentialVaultTest : public ::testing::Test {
protected:
    kovtest::ScopedStateDir dir_;
    CredentialVault vault_;
};

mode_t mode_of(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST_F(CredentialVaultTest, RoundTripKeepsThePasswordOutOfTheFile) {
    const std::string password = "Tr0ub4dor&3-unique-secret";
    vault_.add({"Qv-Portal", "DOMAIN\\alice", password});
    EXPECT_EQ(mode_of(CredentialVault::vault_path()), 0600);
    EXPECT_EQ(mode_of(CredentialVault::key_path()), 0600);
    std::string file = kovtest::read_file(CredentialVault::vault_path());
    EXPECT_EQ(file.find(password), std::string::npos);
    EXPECT_EQ(file.find("alice"), std::string::npos) << "user names are enciphered too";

    auto items = vault_.find_all_by_resource("Qv-Portal");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].user_name, "DOMAIN\\alice");
    EXPECT_TRUE(items[0].password.empty()) << "look-ups do not carry the password";
    EXPECT_EQ(vault_.retrieve("Qv-Portal", "DOMAIN\\alice").password, password);
}

TEST_F(CredentialVaultTest, AddReplacesSameUserAndRemoveEmpties) {
    vault_.add({"Qv-Portal", "alice", "one"});
    vault_.add({"Qv-Portal", "bob", "two"});
    vault_.add({"Other", "alice", "three"});
    vault_.add({"Qv-Portal", "alice", "four"});
    auto items = vault_.find_all_by_resource("Qv-Portal");
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].user_name, "alice");
    EXPECT_EQ(items[1].user_name, "bob");
    EXPECT_EQ(vault_.retrieve("Qv-Portal", "alice").password, "four");
    EXPECT_EQ(vault_.retrieve("Other", "alice").password, "three");

    for (const auto& item : items)
        vault_.remove(item);
    EXPECT_EQ(platform_error_code([&] { vault_.find_all_by_resource("Qv-Portal"); }), kErrorNotFound);
    EXPECT_EQ(platform_error_code([&] { vault_.remove({"Qv-Portal", "alice", ""}); }), kErrorNotFound);
    EXPECT_EQ(platform_error_code([&] { vault_.retrieve("Qv-Portal", "bob"); }), kErrorNotFound);
    EXPECT_EQ(vault_.find_all_by_resource("Other").size(), 1u);
}

TEST_F(CredentialVaultTest, NothingStoredIsNotFound) {
    EXPECT_EQ(platform_error_code([&] { vault_.find_all_by_resource("Qv-Portal"); }), kErrorNotFound);
    EXPECT_EQ(platform_error_code([&] { vault_.retrieve("Qv-Portal", "x"); }), kErrorNotFound);
    EXPECT_EQ(platform_error_code([&] { vault_.add({"", "x", "y"}); }), kErrorInvalidArg);
    EXPECT_FALSE(kovtest::file_exists(CredentialVault::key_path())) << "no key before a first add";
}

TEST_F(CredentialVaultTest, KeyIsRandomPerInstallationAndKept) {
    vault_.add({"Qv-Portal", "alice", "pw"});
    std::string key = kovtest::read_file(CredentialVault::key_path());
    EXPECT_EQ(key.size(), 32u);
    vault_.add({"Qv-Portal", "bob", "pw"});
    EXPECT_EQ(kovtest::read_file(CredentialVault::key_path()), key);

    kovtest::TempDir other;
    set_state_dir(other.path());
    vault_.add({"Qv-Portal", "alice", "pw"});
    EXPECT_NE(kovtest::read_file(CredentialVault::key_path()), key);
}

TEST_F(CredentialVaultTest, TamperingIsDetectedAndNeverReadAsData) {
    vault_.add({"Qv-Portal", "alice", "pw"});
    const std::string path = CredentialVault::vault_path();
    const std::string original = kovtest::read_file(path);
    struct Case {
        const char* what;
        std::string content;
    };
    std::string flipped_tag = original;
    flipped_tag.back() ^= 1;
    std::string flipped_body = original;
    flipped_body[original.size() / 2] ^= 0x40;
    std::string flipped_magic = original;
    flipped_magic[0] = 'X';
    const Case cases[] = {
        {"tag", flipped_tag},
        {"cipher text", flipped_body},
        {"header", flipped_magic},
        {"truncated", original.substr(0, 20)},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        kovtest::write_file(path, c.content);
        EXPECT_EQ(platform_error_code([&] { vault_.find_all_by_resource("Qv-Portal"); }), kErrorFail) << c.what;
        EXPECT_EQ(platform_error_code([&] { vault_.retrieve("Qv-Portal", "alice"); }), kErrorFail) << c.what;
    }
    // Under another key the untouched file does not open either.
    kovtest::write_file(path, original);
    kovtest::write_file(CredentialVault::key_path(), std::string(32, 'k'));
    EXPECT_EQ(platform_error_code([&] { vault_.find_all_by_resource("Qv-Portal"); }), kErrorFail);
    // An add keeps the unreadable file aside and starts over.
    vault_.add({"Qv-Portal", "carol", "new"});
    EXPECT_EQ(kovtest::read_file(path + ".broken"), original);
    auto items = vault_.find_all_by_resource("Qv-Portal");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].user_name, "carol");
}

}  // namespace

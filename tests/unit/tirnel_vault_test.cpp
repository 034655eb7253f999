/*
 * Saves, reads and clears the plug-in's one credential in a real vault file, and checks the
 * results, the file and the log. The plug-in reports failures by its return value and a log line,
 * so most tests look at both.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "TirnelImpl.h"
#include "kovplatform/credential_vault.h"
#include "kovplatform/state_dir.h"
#include "log_capture.h"
#include "test_support.h"
#include "scoped_state_dir.h"

using namespace kovplatform;

namespace {

// A new fixture is built for each test, so each starts with its own state directory.
class Vault : public ::testing::Test {
protected:
    kovtest::ScopedStateDir dir;
};

TEST_F(Vault, SaveKeepsOneItemEncipheredAndClearRemovesIt) {
    kovtest::LogCapture log(5);
    TirnelImpl plugin;
    EXPECT_FALSE(plugin.GetCredential().has_value());
    EXPECT_TRUE(log.contains("Exception in GetCredential", 5));
    EXPECT_TRUE(plugin.SaveCredential("first", "Secret-One"));
    EXPECT_FALSE(log.contains("Exception in SaveCredential", 5));
    // The second save must replace the first: two items under the resource would read as none.
    EXPECT_TRUE(plugin.SaveCredential("DOMAIN\\second", "Secret-Two"));
    auto credential = plugin.GetCredential();
    ASSERT_TRUE(credential.has_value());
    EXPECT_EQ(credential->resource, "Qv-Portal");
    EXPECT_EQ(credential->user_name, "DOMAIN\\second");
    EXPECT_EQ(credential->password, "Secret-Two");

    struct stat info;
    ASSERT_EQ(stat(CredentialVault::vault_path().c_str(), &info), 0);
    // The mask drops the file type; what remains must be read and write for the owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(kovtest::read_file(CredentialVault::vault_path()).find("Secret-Two"), std::string::npos);
    EXPECT_FALSE(log.contains("Secret-Two"));

    plugin.ClearCredential();
    EXPECT_FALSE(plugin.GetCredential().has_value());
    // Nothing is left to remove, which is logged and does not throw.
    plugin.ClearCredential();
    EXPECT_TRUE(log.contains("Exception in ClearCredential", 5));
}

// A save that fails (here: no user name, as a change whose prompt gave
// none would ask for) loses nothing: the saved credential stays.
TEST_F(Vault, SaveThatFailsKeepsTheSavedCredential) {
    kovtest::LogCapture log(5);
    TirnelImpl plugin;
    ASSERT_TRUE(plugin.SaveCredential("alice", "Secret-One"));
    EXPECT_FALSE(plugin.SaveCredential("", "Secret-Two"));
    EXPECT_TRUE(log.contains("Exception in SaveCredential", 5));
    CString user, password;
    ASSERT_TRUE(plugin.GetCredential(user, password));
    EXPECT_EQ(user, "alice");
    EXPECT_EQ(password, "Secret-One");
}

TEST_F(Vault, TwoItemsUnderTheResourceReadAsNone) {
    kovtest::LogCapture log(5);
    // The items are added to the vault directly, because SaveCredential keeps only one.
    CredentialVault vault;
    vault.add(PasswordCredential("Qv-Portal", "a", "pa"));
    vault.add(PasswordCredential("Qv-Portal", "b", "pb"));
    TirnelImpl plugin;
    EXPECT_FALSE(plugin.GetCredential().has_value());
    EXPECT_TRUE(log.contains("There are more than one set of credential.\n", 5));
    CString user, password;
    EXPECT_FALSE(plugin.GetCredential(user, password));
}

}  // namespace

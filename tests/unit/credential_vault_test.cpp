/*
 * Checks the credential vault, which keeps passwords enciphered in one file under a random key
 * held in a second file. Items are identified by resource and user name, and a look-up by resource
 * leaves the passwords out, so retrieve has to be called for each one. Reads and writes treat
 * damage differently: a read fails and changes nothing, while an add moves the unusable files
 * aside, reports the loss in a notice and starts a new vault. Both files live in the current state
 * folder, which the fixture replaces for each test.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "kovplatform/credential_vault.h"
#include "kovplatform/platform_error.h"
#include "kovplatform/state_dir.h"
#include "damaged_copies.h"
#include "notice_capture.h"
#include "platform_error_code.h"
#include "test_support.h"
#include "scoped_state_dir.h"

using namespace kovplatform;
using kovtest::platform_error_code;

namespace {

class CredentialVaultTest : public ::testing::Test {
protected:
    // Declared before vault_, so the temporary state folder is in place before the vault is built
    // and outlasts it.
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
    // Both files need the private mode, because whoever can read the two together can open the
    // vault.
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

// An item is replaced only when both resource and user name match: the second alice under
// Qv-Portal takes over the first one's place ahead of bob, and the alice under Other keeps her own
// password.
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

    // These items came from a look-up and carry no password, so removal must go by resource and
    // user name alone.
    for (const auto& item : items)
        vault_.remove(item);
    // A resource whose last item is gone throws not found; callers do not get an empty list.
    EXPECT_EQ(platform_error_code([&] { vault_.find_all_by_resource("Qv-Portal"); }), kErrorNotFound);
    EXPECT_EQ(platform_error_code([&] { vault_.remove({"Qv-Portal", "alice", ""}); }), kErrorNotFound);
    EXPECT_EQ(platform_error_code([&] { vault_.retrieve("Qv-Portal", "bob"); }), kErrorNotFound);
    EXPECT_EQ(vault_.find_all_by_resource("Other").size(), 1u);
}

// Replacing a resource's items is one write: the other users' items of
// the resource go, other resources stay, and a replacement that cannot be
// stored (no user name) leaves every item as it was.
TEST_F(CredentialVaultTest, ReplacingAResourceKeepsItsItemsUntilTheNewOneIsStored) {
    vault_.add({"Qv-Portal", "alice", "one"});
    vault_.add({"Qv-Portal", "bob", "two"});
    vault_.add({"Other", "carol", "three"});
    // The empty user name is refused with an error, and the checks below show that the old items
    // were not dropped first.
    EXPECT_EQ(platform_error_code([&] { vault_.replace_resource({"Qv-Portal", "", "four"}); }), kErrorInvalidArg);
    EXPECT_EQ(vault_.find_all_by_resource("Qv-Portal").size(), 2u);
    EXPECT_EQ(vault_.retrieve("Qv-Portal", "alice").password, "one");

    // Bob already has an item here, so his password changes and alice's item goes in the same
    // call.
    vault_.replace_resource({"Qv-Portal", "bob", "five"});
    auto items = vault_.find_all_by_resource("Qv-Portal");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].user_name, "bob");
    EXPECT_EQ(vault_.retrieve("Qv-Portal", "bob").password, "five");
    EXPECT_EQ(vault_.retrieve("Other", "carol").password, "three");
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
    // The same vault_ object follows the change of folder, so its paths and its key must not be
    // remembered from earlier calls.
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
    // Flipping a bit makes the byte differ from the original whatever it was; a fixed value could
    // happen to match it.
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
    // This key has the right length of 32 bytes, so the failure has to come from opening the vault
    // and not from the check of the key's size.
    kovtest::write_file(CredentialVault::key_path(), std::string(32, 'k'));
    EXPECT_EQ(platform_error_code([&] { vault_.find_all_by_resource("Qv-Portal"); }), kErrorFail);
    // An add keeps the unreadable file aside and starts over.
    vault_.add({"Qv-Portal", "carol", "new"});
    EXPECT_EQ(kovtest::read_file(path + ".broken"), original);
    // The new vault holds carol alone; nothing from the unreadable file is carried over.
    auto items = vault_.find_all_by_resource("Qv-Portal");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].user_name, "carol");
}

// What reads fail on, naming the file and why; the next add keeps what
// cannot serve aside under a name of its own (never over an earlier
// damage's copy), makes a new key where the old one cannot serve, says in
// one notice what was lost, and the vault serves again.
TEST_F(CredentialVaultTest, FilesThatCannotServeAreNamedKeptAsideAndReplaced) {
    kovtest::NoticeCapture notices;
    const std::string vault = CredentialVault::vault_path();
    const std::string key = CredentialVault::key_path();
    const std::string key_name = "the credential vault's key file " + key;
    const std::string vault_name = "the credential vault " + vault;
    // The cases share one state folder and must run in this order, because the copies are numbered
    // as they pile up: the first gets .broken, the next .broken-2 and so on. An empty damage
    // function means that the file is deleted, which leaves no copy of it to keep.
    struct Case {
        const char* name;
        std::string file;  // what is damaged
        std::function<std::string(const std::string&)> damage;  // its new content, from the whole one
        std::string cause;
        std::vector<std::string> kept;  // the copies the add makes, in the notice's order
    } cases[] = {
        {"key emptied", key, [](const std::string&) { return std::string(); }, key_name + " has 0 bytes, not 32",
         {key + ".broken", vault + ".broken"}},
        {"key cut", key, [](const std::string& whole) { return whole.substr(0, 16); },
         key_name + " has 16 bytes, not 32", {key + ".broken-2", vault + ".broken-2"}},
        {"key too long", key, [](const std::string& whole) { return whole + "\n"; },
         key_name + " has 33 bytes, not 32", {key + ".broken-3", vault + ".broken-3"}},
        {"key removed", key, nullptr,
         vault_name + " cannot be opened without its key file " + key + ", which is missing", {vault + ".broken-4"}},
        {"vault cut", vault, [](const std::string& whole) { return whole.substr(0, whole.size() / 2); },
         vault_name + " failed authentication (changed, or enciphered under another key)", {vault + ".broken-5"}},
        {"vault emptied", vault, [](const std::string&) { return std::string(); }, vault_name + " has no valid header",
         {vault + ".broken-6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each round a whole vault and key to damage. The round before ended by removing its
        // only item.
        vault_.add({"Qv-Portal", "alice", "before"});
        const std::string old_key = kovtest::read_file(key);
        // When the key is what was damaged, the vault set aside is still the whole one, so its
        // bytes are needed for the comparison below.
        const std::string old_vault = kovtest::read_file(vault);
        const std::string whole = kovtest::read_file(c.file);
        const std::string damaged = c.damage ? c.damage(whole) : std::string();
        if (c.damage) {
            kovtest::write_file(c.file, damaged);
        } else {
            ASSERT_EQ(unlink(c.file.c_str()), 0);
        }
        // The second read must fail with the same cause as the first; a read that repaired or
        // moved a file would show up as a different result.
        for (int read = 0; read < 2; ++read) {
            try {
                vault_.retrieve("Qv-Portal", "alice");
                // Reached only if retrieve did not throw. It records a failure and lets the round
                // go on.
                ADD_FAILURE() << "a damaged vault was read";
            } catch (const PlatformError& error) {
                EXPECT_EQ(error.code(), kErrorFail);
                EXPECT_EQ(std::string(error.what()), c.cause);
            }
        }
        EXPECT_TRUE(notices.take().empty()) << "a read changes nothing";

        vault_.add({"Qv-Portal", "bob", "after"});
        // Only a fault in the key file leads to a new key. A damaged vault is replaced under the
        // old key, which the comparison of now_key and old_key checks both ways.
        const bool new_key = c.file == key;
        std::string line = "the saved passwords are lost: " + c.cause + "; kept as " + c.kept[0];
        if (c.kept.size() > 1)
            line += " (the vault as " + c.kept[1] + ")";
        // With the key file missing a new key is made as well, but the notice does not mention it.
        if (new_key && c.damage)
            line += ", and a new key is made";
        // Exactly one notice is expected per round, so take must hand over only what has come in
        // since it was last called.
        EXPECT_EQ(notices.take(), std::vector<std::string>{line});
        // A copy whose path begins with the damaged file's path must hold the damaged bytes. Any
        // other copy is the vault set aside along with a bad key and must equal the vault as it
        // was before the damage.
        for (const std::string& kept : c.kept)
            EXPECT_EQ(kovtest::read_file(kept), kept.rfind(c.file, 0) == 0 ? damaged : old_vault) << kept;
        const std::string now_key = kovtest::read_file(key);
        EXPECT_EQ(now_key.size(), 32u);
        EXPECT_EQ(now_key != old_key, new_key);
        auto items = vault_.find_all_by_resource("Qv-Portal");
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(vault_.retrieve("Qv-Portal", "bob").password, "after");
        // Leaves the vault without items but keeps its file and key, so the next round starts with
        // the same key.
        vault_.remove(items[0]);
    }
    // Every damage kept its own copy.
    EXPECT_EQ(kovtest::read_file(key + ".broken"), "");
    EXPECT_EQ(kovtest::read_file(key + ".broken-2").size(), 16u);
    EXPECT_EQ(kovtest::read_file(key + ".broken-3").size(), 33u);

    // A key that cannot serve with no vault to lose: replaced, nothing lost.
    ASSERT_EQ(unlink(vault.c_str()), 0);
    // Copies are numbered for each file by itself. The key has used up .broken to .broken-3, so
    // this one becomes .broken-4, although the vault's copies already reach .broken-6.
    kovtest::write_file(key, "short");
    vault_.add({"Qv-Portal", "carol", "pw"});
    // With no vault file there are no passwords to lose, so the notice leaves out the words about
    // lost passwords and names only the key.
    EXPECT_EQ(notices.take(), std::vector<std::string>{key_name + " has 5 bytes, not 32; kept as " + key +
                                                       ".broken-4, and a new key is made"});
    EXPECT_EQ(vault_.retrieve("Qv-Portal", "carol").password, "pw");
}

// With every name for a copy taken, a vault that cannot serve is not
// written over: the add fails, the file stays as it was, and the notice
// says why it cannot be kept aside.
TEST_F(CredentialVaultTest, AVaultWithNoNameLeftForItsCopyStays) {
    kovtest::NoticeCapture notices;
    vault_.add({"Qv-Portal", "alice", "before"});
    const std::string vault = CredentialVault::vault_path();
    // Fills every name a copy could get and returns the last one, which the notice has to quote.
    const std::string last = kovtest::take_every_damaged_copy_name(vault);
    // An empty file has no valid header, so the next add must first try to set it aside.
    kovtest::write_file(vault, "");
    EXPECT_EQ(platform_error_code([&] { vault_.add({"Qv-Portal", "bob", "after"}); }), kErrorFail);
    // The file must still be empty: a vault started over in its place would have left bytes here.
    EXPECT_EQ(kovtest::read_file(vault), "");
    EXPECT_EQ(notices.take(), std::vector<std::string>{"the credential vault " + vault +
                                                       " has no valid header; it cannot be kept aside: no free "
                                                       "name to keep the damaged file " + vault + " under (" +
                                                       last + " is taken); no password is saved"});
}

}  // namespace

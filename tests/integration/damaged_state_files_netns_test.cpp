// Damaged files of the state directory, with tirnel-host as built against
// the test portal: a password saved on one connect serves the next one
// without a terminal. A settings file that cannot be read costs the saved
// password nothing; a vault or key that cannot serve ends the connect
// naming it, and the next save keeps it aside, makes what is needed anew
// and says so in one line. Each damaged file keeps a copy of its own, and
// the connect after the repair works from the same state directory. A
// settings file that is there but cannot be read at all (a folder in its
// place) ends the connect naming it, before anything is asked.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "damaged_copies.h"
#include "saved_password_connect.h"
#include "test_support.h"

namespace {

using kovtest::HostRun;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "Saved-Secret-7d2";
const std::string kNoTerminalEnding =
    "the portal asked for a password and there is no terminal to ask (give it in the profile or with --prompts)";

class DamagedStateFiles : public kovtest::SavedPasswordConnect {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(SavedPasswordConnect::SetUp());
        if (IsSkipped())
            return;
        ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {}, {{kUser, kPassword}}));
        // The first connect asks for the password and saves it.
        const Outcome saved = Connect(Answers());
        ASSERT_TRUE(saved.reached_gateway) << saved.run.err;
        ASSERT_TRUE(kovtest::file_exists(Vault())) << saved.run.err;
    }

    static std::string Answers() { return TypedCredentials(kUser, kPassword); }
    std::string Settings() const { return state_ + "/LocalSettings.json"; }
    std::string ServiceSettings() const { return state_ + "/LocalSettings/KovQvS.json"; }
    // The config-digest of the last portal login ("" when it asked for the
    // configuration whole).
    std::string LastDigestSent() const {
        const auto logins = Requests("/tavro/getconfig.esp");
        return logins.empty() ? std::string() : logins.back().field("config-digest");
    }
};

// The damaged file keeps its content under the name the line gives.
void ExpectKeptAs(const std::string& kept, const std::string& content, const std::string& err) {
    EXPECT_NE(err.find("kept as " + kept), std::string::npos) << err;
    ASSERT_TRUE(kovtest::file_exists(kept)) << err;
    EXPECT_EQ(kovtest::read_file(kept), content);
}

// A settings file emptied, then cut in half, and the copy each damage keeps.
struct SettingsDamage {
    const char* name;
    std::string content;
    std::string kept;
    std::string why;
};

std::vector<SettingsDamage> EmptiedThenCut(const std::string& file, const std::string& whole) {
    return {{"emptied", "", file + ".broken", "it is empty"},
            {"cut in half", whole.substr(0, whole.size() / 2), file + ".broken-2", "it is not a JSON object"}};
}

// The host names the damaged settings file and why, and its copy holds it.
void ExpectNamedAndKept(const std::string& file, const SettingsDamage& damage, const std::string& err) {
    EXPECT_NE(err.find("tirnel-host: settings file " + file + " cannot be read (" + damage.why + "); kept as " +
                       damage.kept),
              std::string::npos)
        << err;
    ExpectKeptAs(damage.kept, damage.content, err);
}

// LocalSettings.json emptied, then cut in half: no new installation, so
// the saved password still serves a connect without a terminal; the host
// says which file it was and where its copy is.
TEST_F(DamagedStateFiles, ASettingsFileThatCannotBeReadKeepsTheSavedPassword) {
    const std::string settings = state_ + "/LocalSettings.json";
    const std::string whole = kovtest::read_file(settings);
    ASSERT_FALSE(whole.empty());
    for (const SettingsDamage& c : EmptiedThenCut(settings, whole)) {
        SCOPED_TRACE(c.name);
        kovtest::write_file(settings, c.content);
        const Outcome outcome = Connect(std::nullopt);
        EXPECT_TRUE(outcome.reached_gateway) << outcome.run.err;
        EXPECT_EQ(outcome.portal_password, kPassword) << outcome.run.err;
        ExpectNamedAndKept(settings, c, outcome.run.err);
    }
    EXPECT_EQ(kovtest::read_file(settings + ".broken"), "") << "the second damage kept the first one's copy";
    const Outcome next = Connect(std::nullopt);
    EXPECT_TRUE(next.reached_gateway) << next.run.err;
    EXPECT_EQ(next.run.err.find("cannot be read"), std::string::npos) << next.run.err;
}

// The vault's key emptied or cut, the vault cut or emptied: a connect
// without a terminal ends naming the damaged file; the next connect that
// is given the password saves it, keeps the damaged file aside, makes a
// new key where the old one cannot serve and says that the saved
// passwords were lost; the connect after it takes the saved password.
TEST_F(DamagedStateFiles, AVaultOrKeyThatCannotServeIsNamedKeptAsideAndReplaced) {
    const std::string key = Key();
    const std::string vault = Vault();
    const std::string original_key = kovtest::read_file(key);
    ASSERT_EQ(original_key.size(), 32u);
    struct Case {
        const char* name;
        std::string file;
        bool is_key;
        bool cut;  // else emptied
        std::string kept;
        std::string cause;  // why the file cannot serve, as the host says it
    } cases[] = {
        {"key emptied", key, true, false, key + ".broken",
         "the credential vault's key file " + key + " has 0 bytes, not 32"},
        {"key cut", key, true, true, key + ".broken-2",
         "the credential vault's key file " + key + " has 16 bytes, not 32"},
        // The damaged keys took the vault's first two kept names.
        {"vault cut", vault, false, true, vault + ".broken-3",
         "the credential vault " + vault + " failed authentication (changed, or enciphered under another key)"},
        {"vault emptied", vault, false, false, vault + ".broken-4",
         "the credential vault " + vault + " has no valid header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string whole = kovtest::read_file(c.file);
        const std::string damaged = c.cut ? whole.substr(0, whole.size() / 2) : std::string();
        kovtest::write_file(c.file, damaged);

        const Outcome unasked = Connect(std::nullopt);
        EXPECT_FALSE(unasked.reached_gateway) << unasked.run.err;
        EXPECT_EQ(unasked.run.status, 1) << unasked.run.err;
        EXPECT_EQ(unasked.run.last_line, "tirnel-host: connection ended: the saved password cannot be read: " +
                                             c.cause + "; " + kNoTerminalEnding);

        const Outcome asked = Connect(Answers());
        EXPECT_TRUE(asked.reached_gateway) << asked.run.err;
        EXPECT_NE(asked.run.err.find("tirnel-host: the saved passwords are lost: " + c.cause + "; kept as " + c.kept),
                  std::string::npos)
            << asked.run.err;
        ExpectKeptAs(c.kept, damaged, asked.run.err);
        const std::string new_key = kovtest::read_file(key);
        EXPECT_EQ(new_key.size(), 32u);
        if (c.is_key) {
            EXPECT_NE(new_key, original_key);
            // The vault the old key enciphered is kept beside it.
            EXPECT_NE(asked.run.err.find("(the vault as " + vault + ".broken"), std::string::npos) << asked.run.err;
        }

        const Outcome saved = Connect(std::nullopt);
        EXPECT_TRUE(saved.reached_gateway) << saved.run.err;
        EXPECT_EQ(saved.portal_password, kPassword) << saved.run.err;
        EXPECT_EQ(saved.run.err.find("lost"), std::string::npos) << saved.run.err;
    }
    EXPECT_EQ(kovtest::read_file(key + ".broken"), "") << "a later damage kept the first one's copy";
}

// A settings file with a folder in its place (as one without read
// permission, it cannot be read at all): the connect ends at once naming
// the file and why, with or without a terminal, with no portal login and
// nothing asked; nothing is moved, and once the file is back the saved
// password serves again.
TEST_F(DamagedStateFiles, ASettingsFileThatCannotBeReadAtAllEndsTheConnectNamingIt) {
    for (const std::string& file : {Settings(), ServiceSettings()}) {
        SCOPED_TRACE(file);
        const std::string whole = kovtest::read_file(file);
        ASSERT_FALSE(whole.empty());
        ASSERT_EQ(unlink(file.c_str()), 0);
        ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
        const std::string ending = "tirnel-host: connection ended: The VPN connection cannot be set up: settings file " +
                                   file + " cannot be read (it is a directory)";
        for (const std::optional<std::string>& prompts : {std::optional<std::string>(), std::optional(Answers())}) {
            SCOPED_TRACE(prompts ? "prompt script" : "no terminal");
            const size_t logins = Requests("/tavro/getconfig.esp").size();
            const Outcome outcome = Connect(prompts);
            EXPECT_FALSE(outcome.reached_gateway) << outcome.run.err;
            EXPECT_EQ(outcome.run.status, 1) << outcome.run.err;
            EXPECT_EQ(outcome.run.last_line, ending) << outcome.run.err;
            EXPECT_EQ(Requests("/tavro/getconfig.esp").size(), logins) << "a portal login was sent";
            EXPECT_EQ(outcome.run.err.find("Password"), std::string::npos) << outcome.run.err;
        }
        EXPECT_FALSE(kovtest::file_exists(file + ".broken"));
        ASSERT_EQ(rmdir(file.c_str()), 0);
        kovtest::write_file(file, whole);
        const Outcome next = Connect(std::nullopt);
        EXPECT_TRUE(next.reached_gateway) << next.run.err;
        EXPECT_EQ(next.portal_password, kPassword) << next.run.err;
    }
}

// The service's settings file emptied or cut, with the portal's
// configuration cached from the connect before: the digest that would
// vouch for the cache is gone with the file, so the cache is not used and
// the login asks the portal for the configuration whole; the connect goes
// on, the damaged file is kept aside and named, and the next connect uses
// the cache again.
TEST_F(DamagedStateFiles, ACachedConfigurationThatCannotBeCheckedIsFetchedAgain) {
    const std::string file = ServiceSettings();
    const Outcome cached = Connect(std::nullopt);
    ASSERT_TRUE(cached.reached_gateway) << cached.run.err;
    ASSERT_FALSE(LastDigestSent().empty()) << "no configuration was cached";
    const std::string whole = kovtest::read_file(file);
    for (const SettingsDamage& c : EmptiedThenCut(file, whole)) {
        SCOPED_TRACE(c.name);
        kovtest::write_file(file, c.content);
        const Outcome fetched = Connect(std::nullopt);
        EXPECT_TRUE(fetched.reached_gateway) << fetched.run.err;
        EXPECT_EQ(fetched.portal_password, kPassword) << fetched.run.err;
        EXPECT_EQ(LastDigestSent(), "") << "the unchecked cache's digest was sent";
        ExpectNamedAndKept(file, c, fetched.run.err);

        const Outcome again = Connect(std::nullopt);
        EXPECT_TRUE(again.reached_gateway) << again.run.err;
        EXPECT_FALSE(LastDigestSent().empty()) << "the configuration fetched again was not cached";
        EXPECT_EQ(again.run.err.find("cannot be read"), std::string::npos) << again.run.err;
    }
}

// The portal's saved root CA cut short: kept aside and named on the
// terminal; the connect goes on (the portal's certificate verifies by the
// private root store here), and its configuration writes the file anew.
TEST_F(DamagedStateFiles, ACutSavedRootCaIsKeptAsideAndNamed) {
    const std::string file = state_ + "/tca.cer";
    const std::string whole = kovtest::read_file(file);
    ASSERT_NE(whole.find("-----END CERTIFICATE-----"), std::string::npos) << "no root CA was saved";
    const std::string cut = whole.substr(0, whole.size() / 2);
    kovtest::write_file(file, cut);
    const Outcome outcome = Connect(std::nullopt);
    EXPECT_TRUE(outcome.reached_gateway) << outcome.run.err;
    EXPECT_NE(outcome.run.err.find("tirnel-host: the portal's saved root CA file " + file +
                                   " cannot be read (it is not whole PEM certificates); kept as " + file +
                                   ".broken, and none of it is trusted"),
              std::string::npos)
        << outcome.run.err;
    ExpectKeptAs(file + ".broken", cut, outcome.run.err);
    EXPECT_EQ(kovtest::read_file(file), whole);
}

// LocalSettings.json damaged with every name for its copy taken: it stays
// as it is, the terminal says why it cannot be kept aside, and the connect
// goes on with the saved password.
TEST_F(DamagedStateFiles, ADamagedSettingsFileWithNoNameLeftForItsCopySaysWhy) {
    const std::string last = kovtest::take_every_damaged_copy_name(Settings());
    kovtest::write_file(Settings(), "");
    const Outcome outcome = Connect(std::nullopt);
    EXPECT_TRUE(outcome.reached_gateway) << outcome.run.err;
    EXPECT_EQ(outcome.portal_password, kPassword) << outcome.run.err;
    EXPECT_NE(outcome.run.err.find("tirnel-host: settings file " + Settings() +
                                   " cannot be read (it is empty); it cannot be kept aside: no free name to keep "
                                   "the damaged file " + Settings() + " under (" + last +
                                   " is taken); it stays as it is, and its settings are not saved"),
              std::string::npos)
        << outcome.run.err;
    EXPECT_EQ(kovtest::read_file(Settings()), "");
}

}  // namespace

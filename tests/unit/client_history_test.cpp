// The client history in the settings: install history across versions and
// starts, and the disable history's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kov_util.h"
#include "service_test_support.h"

namespace {

// Puts a version of the test's choice straight into m_device, where CheckInstallHistory finds it.
class HistoryService : public kovtest::TestService {
public:
    void SetClientVersion(const char* version) { kov_strlcpy(m_device.m_clientVersion, version, sizeof m_device.m_clientVersion); }
};

// Builds a new service on each call, as a new start of the client would. What one call leaves for
// the next is therefore looked for in the settings, which live as long as the caller's
// ServiceStateDir.
std::string install_history(const char* version) {
    HistoryService service;
    service.SetClientVersion(version);
    service.CheckInstallHistory();
    return service.GetInstallHistory().c_str();
}

// The steps depend on their order: each is judged against the CurrentVersion left by the one
// before. An unchanged version text repeats the last sentence, as in the fourth step, while a
// changed text with equal numbers, 6.1.3-1 to 6.1.3-01, counts as a downgrade. The setting keeps
// only the first word of a change, but the returned text names both versions.
TEST(ClientHistory, InstallHistoryAcrossVersions) {
    struct Step {
        const char* version;
        const char* history;
        const char* stored;  // "InstallHistory" afterwards
    } steps[] = {
        {"6.1.4-12", "Fresh Install", "Fresh Install"},
        {"6.1.4-12", "Fresh Install", "Fresh Install"},
        {"6.1.5-20", "Upgrade from 6.1.4-12 to 6.1.5-20", "Upgrade"},
        {"6.1.5-20", "Upgrade from 6.1.4-12 to 6.1.5-20", "Upgrade"},
        {"6.1.3-1", "Downgrade from 6.1.5-20 to 6.1.3-1", "Downgrade"},
        {"6.1.3-01", "Downgrade from 6.1.3-1 to 6.1.3-01", "Downgrade"},  // equal by numbers
        {"7.0", "Upgrade from 6.1.3-01 to 7.0", "Upgrade"},
    };
    kovtest::ServiceStateDir dir;
    for (const Step& s : steps) {
        EXPECT_EQ(install_history(s.version), s.history) << s.version;
        EXPECT_EQ(kovtest::get_setting("KovSetup", "InstallHistory"), s.stored) << s.version;
        EXPECT_EQ(kovtest::get_setting("KovSetup", "CurrentVersion"), s.version);
    }
}

// A portal in the settings with no stored version marks an earlier installation. No old version is
// known, so the text is a bare "Upgrade" and PreviousVersion stays empty.
TEST(ClientHistory, PresetPortalMeansUpgrade) {
    kovtest::ServiceStateDir dir;
    kovtest::put_setting("KovSetup", "Portal", "portal.test");
    EXPECT_EQ(install_history("6.0.0-1"), "Upgrade");
    EXPECT_EQ(kovtest::get_setting("KovSetup", "PreviousVersion"), "");
}

TEST(ClientHistory, DisableHistoryKeepsTheLastTen) {
    kovtest::ServiceStateDir dir;
    HistoryService service;
    // The empty piece between the two & signs is skipped, which leaves three entries.
    service.ParseDisableHistory("D100&E200&&D300");
    ASSERT_EQ(service.GetDisableHistory().size(), 3u);
    // Three entries and eight more make eleven, so the oldest, D100, drops out and E200 comes
    // first. True adds a D entry and false an E entry; the last round has i = 7, which gives the E
    // checked below.
    for (int i = 0; i < 8; ++i)
        service.AddDisableHistory(i % 2 == 0);
    const auto history = service.GetDisableHistory();
    ASSERT_EQ(history.size(), 10u);
    EXPECT_STREQ(history.front().c_str(), "E200");
    EXPECT_EQ(history.back().c_str()[0], 'E');
    const std::string stored = kovtest::get_setting("KovQvS", "disable-history");
    // Ten entries are joined by nine separators, with none at the end.
    EXPECT_EQ(std::count(stored.begin(), stored.end(), '&'), 9) << stored;
    EXPECT_EQ(stored.rfind("E200&D300&D", 0), 0u) << stored;
}

// A version change is judged on the version texts as the version parser
// reads them: trailing words, a fifth number or a build note do not make a
// text unreadable.
TEST(ClientHistory, VersionChangeReadsLooseVersionTexts) {
    // In 6.1.5-beta no fourth number can be read, so 6.1.5-1 ranks above it. The fifth number of
    // 6.1.5.12.7 is left out of the comparison: against 6.1.5-12 it is a tie, which reads as a
    // downgrade, and 6.1.5-13 wins by 13 over 12.
    struct Case {
        const char* stored;
        const char* client;
        const char* history;
    } cases[] = {
        {"9.1", "10.0.1 (build 3)", "Upgrade from 9.1 to 10.0.1 (build 3)"},
        {"6.0", "6.1a", "Upgrade from 6.0 to 6.1a"},
        {"6.1.5-beta", "6.1.5-1", "Upgrade from 6.1.5-beta to 6.1.5-1"},
        {"6.1.5.12.7", "6.1.5-12", "Downgrade from 6.1.5.12.7 to 6.1.5-12"},  // equal in four numbers
        {"6.1.5.12.7", "6.1.5-13", "Upgrade from 6.1.5.12.7 to 6.1.5-13"},
        {"6.2", "6.1.9", "Downgrade from 6.2 to 6.1.9"},
        {"6.2", "", "Downgrade from 6.2 to "},  // a client version without a number
    };
    for (const Case& c : cases) {
        // A folder for each case keeps the version stored by one from being the starting point of
        // the next.
        kovtest::ServiceStateDir dir;
        kovtest::put_setting("KovSetup", "InstallHistory", "Fresh Install");
        kovtest::put_setting("KovSetup", "CurrentVersion", c.stored);
        EXPECT_EQ(install_history(c.client), c.history) << c.stored << " -> " << c.client;
        EXPECT_EQ(kovtest::get_setting("KovSetup", "PreviousVersion"), c.stored);
        EXPECT_EQ(kovtest::get_setting("KovSetup", "CurrentVersion"), c.client);
    }
}

}  // namespace

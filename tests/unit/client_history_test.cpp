// The client history in the settings: install history across versions and
// starts, and the disable history's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "kov_util.h"
#include "kov_version_record.h"
#include "service_test_support.h"

namespace {

class HistoryService : public kovtest::TestService {
public:
    void SetClientVersion(const char* version) { kov_strlcpy(m_clientVersion, version, sizeof m_clientVersion); }
};

std::string install_history(const char* version) {
    HistoryService service;
    service.SetClientVersion(version);
    service.CheckInstallHistory();
    return service.GetInstallHistory().c_str();
}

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

TEST(ClientHistory, PresetPortalMeansUpgrade) {
    kovtest::ServiceStateDir dir;
    kovtest::put_setting("KovSetup", "Portal", "portal.test");
    EXPECT_EQ(install_history("6.0.0-1"), "Upgrade");
    EXPECT_EQ(kovtest::get_setting("KovSetup", "PreviousVersion"), "");
}

TEST(ClientHistory, DisableHistoryKeepsTheLastTen) {
    kovtest::ServiceStateDir dir;
    HistoryService service;
    service.ParseDisableHistory("D100&E200&&D300");
    ASSERT_EQ(service.GetDisableHistory().size(), 3u);
    for (int i = 0; i < 8; ++i)
        service.AddDisableHistory(i % 2 == 0);
    const auto history = service.GetDisableHistory();
    ASSERT_EQ(history.size(), 10u);
    EXPECT_STREQ(history.front().c_str(), "E200");
    EXPECT_EQ(history.back().c_str()[0], 'E');
    const std::string stored = kovtest::get_setting("KovQvS", "disable-history");
    EXPECT_EQ(std::count(stored.begin(), stored.end(), '&'), 9) << stored;
    EXPECT_EQ(stored.rfind("E200&D300&D", 0), 0u) << stored;
}

TEST(ClientHistory, VersionTexts) {
    EXPECT_TRUE(kov_parse_version("6.1.5-20").valid);
    EXPECT_EQ(kov_parse_version("6.1.5-20").numbers[3], 20u);
    for (const char* bad : {"", "6.", "6..1", "a.1", "6.1-x", "1.2.3.4.5", "99999999999"})
        EXPECT_FALSE(kov_parse_version(bad).valid) << bad;
    EXPECT_LT(kov_compare_versions(kov_parse_version("6.1.4-12"), kov_parse_version("6.1.5")), 0);
}

}  // namespace

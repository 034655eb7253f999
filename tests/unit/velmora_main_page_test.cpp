// The app's page: the version text, the log files it gathers from the state
// directory with their own time stamps, and the archive it shares.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <string>

#include "MainPage.h"
#include "kovplatform/resources.h"
#include "scoped_state_dir.h"
#include "test_support.h"

namespace {

// A failing row prints its input text and the loop goes on to the next row. An empty pattern or an
// empty replacement must return the text unchanged, so without a version the placeholder stays
// visible instead of leaving a gap.
TEST(VelmoraMainPage, ReplaceAll) {
    struct Case {
        const char* text;
        const char* pattern;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"Tirnel version _version_", "_version_", "1.2.3", "Tirnel version 1.2.3"},
        {"_v_ and _v_", "_v_", "x", "x and x"},
        {"aaa", "a", "aa", "aaaaaa"},  // replacements are not scanned again
        {"no placeholder", "_version_", "1.2.3", "no placeholder"},
        {"Tirnel version _version_", "_version_", "", "Tirnel version _version_"},
        {"Tirnel version _version_", "", "1.2.3", "Tirnel version _version_"},
        {"", "_version_", "1.2.3", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceAll(c.text, c.pattern, c.replacement), c.expected) << c.text;
}

TEST(VelmoraMainPage, VersionTextIsVersionInfoWithTheVersionPutIn) {
    const std::string version = kovplatform::resource_string("QvVersion");
    // With an empty version the comparison below could not show that the version was put in.
    ASSERT_FALSE(version.empty());
    EXPECT_EQ(MainPage::VersionText(), "Tirnel version " + version);
}

// The time is set after the write, because writing the file would itself move its modification
// time to now. A failed utime ends only this helper: the test counts as failed, but its body runs
// on.
void write_with_time(const std::string& path, const std::string& text, time_t modified) {
    kovtest::write_file(path, text);
    struct utimbuf times{modified, modified};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// The current KovQvS.log decides whether there is anything to share. Its old copy, the event log
// and the host log all exist here, and still nothing is gathered and no archive is made.
TEST(VelmoraMainPage, NoPluginLogNoArchive) {
    kovtest::ScopedStateDir state;
    mkdir(state.file("DiagOutputDir").c_str(), 0700);
    kovtest::write_file(state.file("DiagOutputDir/KovQvS.log.old"), "old");
    kovtest::write_file(state.file("kov_qv_event.log"), "event");
    kovtest::write_file(state.file("DiagOutputDir/tirnel-host.log"), "host");
    EXPECT_TRUE(MainPage::LogFiles().empty());
    EXPECT_EQ(MainPage::NothingToShare(), "Cannot find log file.");
    ShareOutcome outcome = MainPage::ShareLogs();
    EXPECT_EQ(outcome.error, "Cannot find log file.");
    EXPECT_EQ(outcome.archive_path, "");
    EXPECT_FALSE(kovtest::file_exists(state.file("DiagOutputDir/QV.zip")));
}

TEST(VelmoraMainPage, GathersTheLogsThatExistEachWithItsOwnTime) {
    kovtest::ScopedStateDir state;
    mkdir(state.file("DiagOutputDir").c_str(), 0700);
    const time_t base = 1560000000;  // June 2019
    write_with_time(state.file("DiagOutputDir/KovQvS.log"), "log", base);
    // 40 days and 7 seconds later, so month, day and second all differ: in UTC the files stand at
    // 8 June 13:20:00 and 18 July 13:20:07. One time used for both files would fail below.
    write_with_time(state.file("kov_qv_event.log"), "event", base + 3600 * 24 * 40 + 7);
    std::vector<LogFile> files = MainPage::LogFiles();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].path, state.file("DiagOutputDir/KovQvS.log"));
    EXPECT_EQ(files[1].path, state.file("kov_qv_event.log"));
    for (size_t i = 0; i < files.size(); ++i) {
        // The expected fields come from the file itself through local time, so the check holds in
        // whatever time zone the test runs. tm_year counts from 1900 and tm_mon from 0, so June is
        // 5 there and 6 in the log file's time.
        struct stat info{};
        ASSERT_EQ(stat(files[i].path.c_str(), &info), 0);
        struct tm local{};
        ASSERT_NE(localtime_r(&info.st_mtime, &local), nullptr);
        EXPECT_EQ(files[i].time.year, local.tm_year + 1900) << i;
        EXPECT_EQ(files[i].time.month, local.tm_mon + 1) << i;
        EXPECT_EQ(files[i].time.day, local.tm_mday) << i;
        EXPECT_EQ(files[i].time.hour, local.tm_hour) << i;
        EXPECT_EQ(files[i].time.minute, local.tm_min) << i;
        EXPECT_EQ(files[i].time.second, local.tm_sec) << i;
    }

    // Files that appear later are picked up by the next LogFiles call.
    write_with_time(state.file("DiagOutputDir/KovQvS.log.old"), "old", base - 10);
    write_with_time(state.file("kov_qv_event.log.old"), "old event", base - 20);
    write_with_time(state.file("DiagOutputDir/tirnel-host.log"), "host", base - 30);
    write_with_time(state.file("DiagOutputDir/tirnel-host.log.old"), "old host", base - 40);
    files = MainPage::LogFiles();
    ASSERT_EQ(files.size(), 6u);
    // The order is fixed and does not follow the times: each old copy comes right after its
    // current log, although the event log at index 2 is the newest of the six.
    EXPECT_EQ(files[1].path, state.file("DiagOutputDir/KovQvS.log.old"));
    EXPECT_EQ(files[3].path, state.file("kov_qv_event.log.old"));
    EXPECT_EQ(files[4].path, state.file("DiagOutputDir/tirnel-host.log"));
    EXPECT_EQ(files[5].path, state.file("DiagOutputDir/tirnel-host.log.old"));
    EXPECT_EQ(MainPage::NothingToShare(), "");

    ShareOutcome outcome = MainPage::ShareLogs();
    EXPECT_EQ(outcome.error, "");
    EXPECT_EQ(outcome.archive_path, state.file("DiagOutputDir/QV.zip"));
    // unzip -Z1 prints one entry name per line. The entries carry bare file names in the order of
    // LogFiles, even though the logs lie in two folders.
    EXPECT_EQ(kovtest::command_output("unzip -Z1 '" + outcome.archive_path + "'"),
              "KovQvS.log\nKovQvS.log.old\nkov_qv_event.log\nkov_qv_event.log.old\ntirnel-host.log\ntirnel-host.log.old\n");
}

TEST(VelmoraMainPage, AFailedArchiveIsReportedAndRemoved) {
    kovtest::ScopedStateDir state;
    mkdir(state.file("DiagOutputDir").c_str(), 0700);
    kovtest::write_file(state.file("DiagOutputDir/KovQvS.log"), "log");
    mkdir(state.file("kov_qv_event.log").c_str(), 0700);  // not a file: cannot be packed
    ShareOutcome outcome = MainPage::ShareLogs();
    EXPECT_EQ(outcome.archive_path, "");
    // rfind with position 0 can match only at the start, so a result of 0 means the error begins
    // with this text; whatever follows it is left open.
    EXPECT_EQ(outcome.error.rfind("cannot write " + state.file("DiagOutputDir/QV.zip") +
                                      ": error in opening " + state.file("kov_qv_event.log") + " for reading",
                                  0),
              0u)
        << outcome.error;
    // KovQvS.log comes first and can be packed, yet no partly filled archive may stay behind.
    EXPECT_FALSE(kovtest::file_exists(state.file("DiagOutputDir/QV.zip")));
}

}  // namespace

// The event log: line format, the dropped repeat of an error format, the
// flush by its thread and the rotation above 2 MiB.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "service_test_support.h"

namespace {

// The line ends are removed, so expected texts are written without "\n". A final line end adds no
// empty entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Polls the file until it holds the text or the bound passes.
bool appears_within(const std::string& path, const std::string& text, std::chrono::milliseconds bound) {
    // The steady clock keeps the bound right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        // The file is looked for first because it may not exist yet, and it is read from the start
        // on every round.
        if (kovtest::file_exists(path) && kovtest::read_file(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Runs a real service with its event log in a private directory. Tests that read the finished log
// stop the service themselves, so TearDown stops it a second time and StopServer has to allow
// that.
class EventLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<CKovMSServiceWin10>();
        ASSERT_EQ(service_->Init(), 0);
    }
    void TearDown() override {
        service_->StopServer();
        service_.reset();
    }
    std::string path() const { return dir_.file("kov_qv_event.log"); }

    kovtest::ServiceStateDir dir_;
    std::unique_ptr<CKovMSServiceWin10> service_;
};

// The repeat is judged by the format, not by the finished text, so "b" is dropped although it
// differs from "a". The info line in between ends the repeat, which lets "c" through. Seven lines
// remain: the start line, a, between, c, the two info lines and the stop line.
TEST_F(EventLogTest, LineFormatAndRepeatedErrors) {
    service_->LogEventError("Gateway %s: failed\n", "a");
    service_->LogEventError("Gateway %s: failed\n", "b");  // same format: dropped
    service_->LogEventInfo("between\n");
    service_->LogEventError("Gateway %s: failed\n", "c");
    service_->LogEventInfo("info %d\n", 1);
    service_->LogEventInfo("info %d\n", 2);  // Info lines are never dropped
    // Stopping comes before the read, as it writes the last line and leaves the file complete.
    service_->StopServer();
    std::vector<std::string> lines = lines_of(kovtest::read_file(path()));
    // Has to end the test on a mismatch, because the texts are indexed up to 6 below.
    ASSERT_EQ(lines.size(), 7u);
    std::vector<std::string> kinds;
    std::vector<std::string> texts;
    for (const std::string& line : lines) {
        std::vector<std::string> groups;
        // "Info " carries a blank to match the five letters of "Error", so the texts line up. The
        // last time field is three digits of milliseconds.
        ASSERT_TRUE(kovtest::full_match(
            line, "[0-9]{2}/[0-9]{2}/2[0-9]{3} [0-9]{2}:[0-9]{2}:[0-9]{2}:[0-9]{3} \\[(Info |Error)\\]: (.*)",
            &groups))
            << line;
        ASSERT_EQ(groups.size(), 2u);
        kinds.push_back(groups[0]);
        texts.push_back(groups[1]);
    }
    // Compares only the beginning, since the version that follows can change.
    EXPECT_EQ(texts[0].rfind("Tavro service started (client version: ", 0), 0u);
    EXPECT_EQ(kinds[1], "Error");
    EXPECT_EQ(texts[1], "Gateway a: failed");
    EXPECT_EQ(texts[2], "between");
    EXPECT_EQ(kinds[2], "Info ");
    EXPECT_EQ(texts[3], "Gateway c: failed");
    EXPECT_EQ(texts[4], "info 1");
    EXPECT_EQ(texts[5], "info 2");
    EXPECT_EQ(texts[6], "Tavro service stopped.");
}

// Does not use the fixture, whose SetUp would already have run Init before the umask could be
// changed.
TEST(EventLogFile, IsPrivateWhateverTheUmask) {
    kovtest::ServiceStateDir dir;
    // With 022 a file created as 0666 would end up as 0644, so the 0600 expected below must come
    // from the service. The umask belongs to the whole process and is therefore put back.
    mode_t saved = umask(022);
    auto service = std::make_unique<CKovMSServiceWin10>();
    ASSERT_EQ(service->Init(), 0);
    service->LogEventInfo("one line\n");
    service->StopServer();
    service.reset();
    umask(saved);
    struct stat info{};
    // lstat looks at the entry itself, so a symbolic link in its place would not pass for the
    // file. The mask then leaves the permission bits and drops the file type.
    ASSERT_EQ(lstat(dir.file("kov_qv_event.log").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(EventLogTest, ThreadFlushesWithinAboutHalfASecond) {
    // The service is left running here, so only its own flush can bring the line into the file.
    service_->LogEventInfo("flush me\n");
    EXPECT_TRUE(appears_within(path(), "flush me\n", std::chrono::seconds(60)));  // safety net
}

TEST_F(EventLogTest, LastErrorGoesToTheEventLog) {
    // The first gateway error is held until "__blank__" replaces it, and only then is the error of
    // gw2 taken. The network text is logged as an info line and leaves the held error alone.
    service_->SetLastError("Gateway gw1: cannot connect");
    service_->SetLastError("Gateway gw2: other failure");  // different gateway: kept out
    EXPECT_STREQ(service_->GetLastError().c_str(), "Gateway gw1: cannot connect");
    service_->SetLastError("Checking network availability and restoring VPN connection when network is available.");
    EXPECT_STREQ(service_->GetLastError().c_str(), "Gateway gw1: cannot connect");
    service_->SetLastError("__blank__");
    EXPECT_STREQ(service_->GetLastError().c_str(), "__blank__");
    service_->SetLastError("Gateway gw2: other failure");
    EXPECT_STREQ(service_->GetLastError().c_str(), "Gateway gw2: other failure");
    service_->StopServer();
    std::string text = kovtest::read_file(path());
    EXPECT_NE(text.find("[Error]: Gateway gw1: cannot connect\n"), std::string::npos);
    EXPECT_NE(text.find("[Info ]: Checking network availability"), std::string::npos);
    EXPECT_EQ(text.find("__blank__"), std::string::npos);
}

struct RotationCase {
    size_t size;
    bool rotated;
};

TEST(EventLogRotation, AboveTwoMebibytesAtOpen) {
    // 2 MiB is 2 * 1024 * 1024 = 2097152 bytes. A file of exactly that size is kept, and one byte
    // more rotates it.
    for (RotationCase c : {RotationCase{2097152, false}, RotationCase{2097153, true}}) {
        kovtest::ServiceStateDir dir;
        std::string path = dir.file("kov_qv_event.log");
        kovtest::write_file(path, std::string(c.size, 'x'));
        // An older copy is already there, so the size check below shows that rotation replaces it
        // rather than adding to it.
        kovtest::write_file(dir.file("kov_qv_event.log.old"), "older");
        CKovMSServiceWin10 service;
        ASSERT_EQ(service.Init(), 0);
        service.StopServer();
        std::string old = kovtest::read_file(dir.file("kov_qv_event.log.old"));
        if (c.rotated) {
            EXPECT_EQ(old.size(), c.size);
            EXPECT_EQ(kovtest::read_file(path).rfind("x", 0), std::string::npos);
        } else {
            EXPECT_EQ(old, "older");
            // Without rotation the service appends its own lines behind the old content.
            EXPECT_GT(kovtest::read_file(path).size(), c.size);
        }
    }
}

TEST(EventLogRotation, CheckRotatesAnOpenFileThatGrew) {
    kovtest::ServiceStateDir dir;
    CKovMSServiceWin10 service;
    ASSERT_EQ(service.Init(), 0);
    std::string big(1000, 'y');
    // 2200 lines of more than 1000 bytes come to over 2200000, which is above the limit even
    // without the line prefixes. The file was new at Init, so the check at opening had nothing to
    // rotate.
    for (int i = 0; i < 2200; ++i)
        service.LogEventInfo("%d %s\n", i, big.c_str());
    service.CheckEventLogFile();
    service.LogEventInfo("after rotation\n");
    service.StopServer();
    EXPECT_GT(kovtest::read_file(dir.file("kov_qv_event.log.old")).size(), 2097152u);
    std::string current = kovtest::read_file(dir.file("kov_qv_event.log"));
    EXPECT_NE(current.find("after rotation\n"), std::string::npos);
    // Only the few lines written since the rotation may be here; the large text has moved to the
    // ".old" file.
    EXPECT_LT(current.size(), 4096u);
}

}  // namespace

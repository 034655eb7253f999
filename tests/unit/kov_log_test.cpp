/*
 * Checks what reaches the log file and in what form, both when lines are written directly and when
 * they pass through the ring that a LogWriter empties. The tests log something, read the file back
 * and compare it whole or by its tail, because the stamp varies. Where a writer runs, it is
 * stopped or destroyed before the file is read, so that its lines are out. The level and the
 * observer are global, so the fixture puts them back after each test.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "log_test_support.h"

namespace {

using kovtest::LogWriter;
using kovtest::read_log;

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        kovtest::reset_log();
        saved_level_ = kov_debug_level;
        kov_debug_level = 5;
    }
    void TearDown() override {
        // The observer's context can point to a local of the test that set it, so it must not stay
        // set once that test is over.
        kov_log_set_observer(nullptr, nullptr);
        kov_debug_level = saved_level_;
    }
    uint32_t saved_level_ = 4;
};

TEST_F(LogTest, BufferedAndDirectLinesCarryTheirPrefixes) {
    KOV_WARN("value %d\n", 7);
    kov_log_printf(0, KOV_LEVEL_ERROR, "file.cpp", 12345, "Cls::Fn", "direct %s\n", "line");
    auto lines = split_lines(read_log());
    ASSERT_EQ(lines.size(), 2u);
    // The first argument of kov_log_printf picks the form: a buffered line starts with its thread,
    // a direct one with the stamp. Both pad a short line number and print 12345 in full.
    EXPECT_TRUE(kovtest::full_match(lines[0], "\\(T[0-9]+\\) " + kovtest::kLogStamp + " Warn \\( *[0-9]+\\): value 7"))
        << lines[0];
    EXPECT_TRUE(kovtest::full_match(lines[1], kovtest::kLogStamp + " Error\\(12345\\): direct line")) << lines[1];
}

TEST_F(LogTest, LevelNamesStopAtSixAndNeverReadPastTheTable) {
    struct Case {
        unsigned level;
        const char* name;
    };
    // Names are padded to five characters so that columns line up. Levels 0, 1 and 7 upwards have
    // an empty name, yet their lines are written, even above the level of 5 set by the fixture:
    // kov_log_printf does not filter.
    const Case cases[] = {{0, ""},       {1, ""},       {2, "Error"}, {3, "Warn "}, {4, "Info "},
                          {5, "Debug"},  {6, "Dump "},  {7, ""},      {8, ""},      {0xFFFFFFFFu, ""}};
    for (const Case& c : cases) {
        kovtest::reset_log();
        kov_log_printf(1, c.level, "f.cpp", 42, "fn", "x\n");
        std::string text = read_log();
        // 42 is padded to four places. Only the end of the text is compared, which leaves out the
        // varying stamp.
        std::string expected = std::string(" ") + c.name + "(  42): x\n";
        ASSERT_GE(text.size(), expected.size()) << c.level;
        EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << "level " << c.level;
    }
}

TEST_F(LogTest, ObserverSeesTheMessageWithoutPrefix) {
    struct Seen {
        unsigned level = 0;
        std::string message;
    } seen;
    kov_log_set_observer(
        [](unsigned level, const char* message, void* context) {
            auto* s = static_cast<Seen*>(context);
            s->level = level;
            s->message = message;
        },
        &seen);
    KOV_WARN("value %d\n", 3);
    EXPECT_EQ(seen.level, 3u);
    EXPECT_EQ(seen.message, "value 3\n");
}

TEST_F(LogTest, OverlongLinesAreCutTo2047Bytes) {
    const std::string long_text(3000, 'a');
    for (int buffered : {1, 0}) {
        kovtest::reset_log();
        kov_log_printf(buffered, KOV_LEVEL_INFO, "f.cpp", 1, "fn", "%s\n", long_text.c_str());
        std::string text = read_log();
        // The limit counts the prefix too, and the cut takes the newline with it: the last byte is
        // an 'a' of the message.
        EXPECT_EQ(text.size(), 2047u) << "buffered " << buffered;
        EXPECT_EQ(text.back(), 'a');
    }
    // Through the ring as well.
    kovtest::reset_log();
    {
        LogWriter writer;
        KOV_INFO("%s\n", long_text.c_str());
    }
    EXPECT_EQ(read_log().size(), 2047u);
}

TEST_F(LogTest, HexDumpRowsKeepTheirColumns) {
    const char data[] = "Hello, hex dump!\x00\x01xy";
    // The array also has a terminating zero; 20 covers the 16 characters of the first row and four
    // bytes of the second. Bytes 00 and 01 show as dots.
    kov_log_hex_dump(data, 20);
    EXPECT_EQ(read_log(),
              "00000000: 48 65 6c 6c 6f 2c 20 68  65 78 20 64 75 6d 70 21    Hello, h ex dump!\n"
              "00000010: 00 01 78 79                                         ..xy\n");
    // The text starts at 62: 10 characters of offset, 16 bytes at 3 each, one extra space between
    // the halves and 3 before the text.
    EXPECT_EQ(read_log().find("Hello"), 62u);

    kovtest::reset_log();
    kov_log_hex_dump(data, 0);
    EXPECT_FALSE(kovtest::file_exists(kov_log_file_path()));
}

TEST_F(LogTest, LiteralMessageIsNeverAFormat) {
    kov_log_message_literal("App %s is going to be suspended %d.\n");
    std::string text = read_log();
    EXPECT_NE(text.find(" Debug("), std::string::npos) << text;
    EXPECT_NE(text.find("): App %s is going to be suspended %d.\n"), std::string::npos) << text;

    kovtest::reset_log();
    // The literal message goes out as Debug, which is level 5, so a level of 4 drops it.
    kov_debug_level = 4;
    kov_log_message_literal("not written\n");
    EXPECT_EQ(read_log(), "");
}

TEST_F(LogTest, FullRingCountsLostLinesAndReportsThemAfterTheOldest) {
    LogWriter writer;
    kovtest::block_log_file(true);
    // The ring holds 2047 lines, so with the file blocked the last 5 of these 2052 find no room
    // and are only counted.
    for (int i = 0; i < 2047 + 5; ++i)
        kov_log_raw("line %d\n", i);
    EXPECT_EQ(kov_log_pending_lines(), 2047u);

    // Let the writer use up its wake-ups on failed opens. No new line can
    // enter the full ring, so only its tick can retry.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kovtest::block_log_file(false);
    ASSERT_TRUE(kovtest::eventually([] { return kov_log_pending_lines() == 0; }));
    writer.stop();

    auto lines = split_lines(read_log());
    ASSERT_EQ(lines.size(), 2048u);
    EXPECT_EQ(lines[0], "line 0");
    EXPECT_EQ(lines[1], "Lost 5 lines");
    for (int i = 1; i < 2047; ++i)
        ASSERT_EQ(lines[i + 1], "line " + std::to_string(i));
}

TEST_F(LogTest, LinesLeftByAWriterThatCouldNotWriteThemGoOutFirst) {
    {
        // The file is still blocked when the writer is destroyed at the end of this scope, so both
        // lines stay in the ring instead of being dropped.
        LogWriter writer;
        kovtest::block_log_file(true);
        kov_log_raw("pending 1\n");
        kov_log_raw("pending 2\n");
    }
    EXPECT_EQ(kov_log_pending_lines(), 2u);
    // Still unopenable: the direct line is lost, the pending ones wait.
    kov_log_raw("lost\n");
    kovtest::block_log_file(false);
    // No writer runs now, so this call opens the file itself and must empty the ring first to keep
    // the order.
    kov_log_raw("direct\n");
    EXPECT_EQ(read_log(), "pending 1\npending 2\ndirect\n");
    EXPECT_EQ(kov_log_pending_lines(), 0u);
}

}  // namespace

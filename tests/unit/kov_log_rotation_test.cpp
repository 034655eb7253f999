/*
 * Checks when the current log file is moved to the old file's path, once by calling the rotation
 * directly and once by writing a line that has to open the file. The fixture gives each test a
 * reset log, an existing folder and a level at which debug lines are written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "log_test_support.h"

namespace {

using kovtest::file_exists;
using kovtest::read_file;
using kovtest::read_log;
using kovtest::write_file;

class LogRotationTest : public ::testing::Test {
protected:
    void SetUp() override {
        kovtest::reset_log();
        std::filesystem::create_directories(kov_log_folder_path());
        saved_level_ = kov_debug_level;
        kov_debug_level = 5;
    }
    void TearDown() override { kov_debug_level = saved_level_; }
    uint32_t saved_level_ = 4;
};

TEST_F(LogRotationTest, NoLogFileYetIsLeftAlone) {
    EXPECT_EQ(kov_log_rotate_file(), 0);
    EXPECT_FALSE(file_exists(kov_log_file_path()));
    EXPECT_FALSE(file_exists(kov_log_old_file_path()));
}

TEST_F(LogRotationTest, RotatesBeforeAnOpenFromTheLimitOn) {
    struct Case {
        uint64_t size;
        bool rotated;
    };
    // One byte under the limit must leave both files in place; exactly the limit must already
    // rotate and replace the older generation.
    for (const Case c : {Case{KOV_LOG_ROTATE_SIZE - 1, false}, Case{KOV_LOG_ROTATE_SIZE, true}}) {
        kovtest::reset_log();
        std::filesystem::create_directories(kov_log_folder_path());
        const std::string full(c.size, 'x');
        write_file(kov_log_file_path(), full);
        write_file(kov_log_old_file_path(), "older generation\n");

        // A line written while no writer runs opens the file and so rotates.
        KOV_DEBUG("next line\n");

        std::string log = read_log();
        std::string old = read_file(kov_log_old_file_path());
        if (c.rotated) {
            EXPECT_EQ(old.size(), c.size);
            // "next line\n" is 10 characters, so the hit plus 10 equals the size only if the line
            // ends the file.
            EXPECT_EQ(log.find("next line\n") + 10, log.size());
            EXPECT_LT(log.size(), 200u);
        } else {
            EXPECT_EQ(old, "older generation\n");
            EXPECT_EQ(log.compare(0, c.size, full), 0);
            // The search starts behind the filler, so the new line must have been appended.
            EXPECT_EQ(log.find("next line\n", c.size) + 10, log.size());
        }
    }
}

}  // namespace

/*
 * Stores and reads string and binary settings through CKovRegKey and checks return codes, buffers
 * and logged messages. The fixture gives each test its own state directory and log capture, so
 * containers do not carry over. Some tests write a container's file directly, in place of another
 * component or of damage, and the key object made earlier must then work with what is on disk.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "CKovRegKey.h"
#include "kov_log.h"
#include "kovplatform/settings_store.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"
#include "scoped_state_dir.h"
#include "log_capture.h"

namespace {

class RegKey : public ::testing::Test {
protected:
    // Each logged message as "level message".
    std::vector<std::string> logged() const {
        std::vector<std::string> out;
        for (const auto& [level, message] : log.lines())
            out.push_back(std::to_string(level) + " " + message);
        return out;
    }
    kovtest::ScopedStateDir dir;
    kovtest::LogCapture log{kovtest::LogCapture::keep_level};
};

TEST_F(RegKey, ReadingNeverCreatesWritingDoes) {
    CKovRegKey key("KovSetup", 1);
    char out[16] = "keep";
    EXPECT_EQ(key.GetRegValue("Portal", out, sizeof out), -1);
    // A failed read leaves the caller's buffer as it was, so a default placed there beforehand
    // survives.
    EXPECT_STREQ(out, "keep");
    EXPECT_FALSE(kovplatform::setting_container_exists("KovSetup"));
    EXPECT_EQ(key.SetRegValue("Portal", "one"), 0);
    EXPECT_EQ(key.SetRegValue("Portal", "two"), 0);
    EXPECT_EQ(key.GetRegValue("Portal", out, sizeof out), 0);
    EXPECT_STREQ(out, "two");
    EXPECT_EQ(key.GetRegValue("Other", out, sizeof out), -1);
    EXPECT_TRUE(logged().empty());
}

TEST_F(RegKey, LongValuesAreCutToTheBuffer) {
    CKovRegKey key("Settings", 0);
    // 300 characters into a 256-byte buffer give 255 and the terminator. The cut is not reported:
    // the read still returns 0.
    std::string long_value(300, 'v');
    key.SetRegValue("long", long_value.c_str());
    char out[256];
    EXPECT_EQ(key.GetRegValue("long", out, sizeof out), 0);
    EXPECT_EQ(std::string(out), std::string(255, 'v'));
}

TEST_F(RegKey, ANumberStoredByAnotherComponentIsNotAString) {
    CKovRegKey key("DEM", 1);
    key.SetRegValue("seed", "x");
    // The write replaces the whole container. 30 is a JSON number without quotes, and a string
    // read refuses it instead of converting it to "30".
    kovtest::write_file(kovplatform::setting_container_path("DEM"), R"({"Interval": 30})");
    char out[16];
    EXPECT_EQ(key.GetRegValue("Interval", out, sizeof out), -1);
}

TEST_F(RegKey, BinaryValuesReadBackByteExact) {
    CKovRegKey key("CBL", 1);
    // The explicit length is needed because the data starts with a zero byte; without it the
    // string would be empty.
    const std::string bytes("\x00\x11\x22\xff\x00", 5);
    EXPECT_EQ(key.SetRegBinary("mac-addr", bytes), 0);
    std::string out;
    EXPECT_EQ(key.GetRegBinary("mac-addr", out), 0);
    EXPECT_EQ(out, bytes);
    char text[16];
    EXPECT_EQ(key.GetRegValue("mac-addr", text, sizeof text), -1);
    EXPECT_EQ(key.GetRegBinary("absent", out), -1);
}

TEST_F(RegKey, AFailedWriteIsLoggedAndADamagedContainerToo) {
    CKovRegKey key("KovQvS", 1);
    // The settings folder is taken by a plain file: nothing can be written.
    kovtest::write_file(dir.path() + "/LocalSettings", "not a folder");
    // The two setters differ on a failed write: the string one returns 0 and only the log shows
    // the failure, while the binary one returns -1.
    EXPECT_EQ(key.SetRegValue("DebugLevel", "5"), 0);
    EXPECT_EQ(key.SetRegBinary("blob", "x"), -1);
    ASSERT_EQ(logged().size(), 2u);
    EXPECT_EQ(logged()[0].rfind("2 Cannot set value for key DebugLevel, error 0x", 0), 0u) << logged()[0];

    log.clear();
    // With the plain file gone, the settings folder can be created and the next write succeeds,
    // which gives the container that is then damaged.
    std::filesystem::remove(dir.path() + "/LocalSettings");
    key.SetRegValue("DebugLevel", "5");
    kovtest::write_file(kovplatform::setting_container_path("KovQvS"), "{broken");
    char out[8];
    EXPECT_EQ(key.GetRegValue("DebugLevel", out, sizeof out), -1);
    EXPECT_EQ(key.SetRegValue("DebugLevel", "6"), 0);
    EXPECT_EQ(logged().size(), 2u);  // the damaged read and the fresh start
    EXPECT_EQ(key.GetRegValue("DebugLevel", out, sizeof out), 0);
    EXPECT_STREQ(out, "6");
}

}  // namespace

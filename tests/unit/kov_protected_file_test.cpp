#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

#include "kov_protected_file.h"
#include "kovplatform/state_dir.h"
#include "log_capture.h"
#include "test_support.h"
#include "scoped_state_dir.h"

namespace {

// The local folder is fixed for the life of the process: one state
// directory serves every test here.
class ProtectedFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kovtest::ScopedStateDir;
    }
    static void TearDownTestSuite() {
        delete dir_;
    }

    std::string read(const char* name, bool* ok) {
        char* text = reinterpret_cast<char*>(1);
        uint32_t length = 99;
        *ok = kov_read_text_from_file(name, 0, 0, &length, &text);
        if (!*ok) {
            EXPECT_EQ(text, nullptr);
            return "";
        }
        std::string out(text);
        EXPECT_EQ(length, out.size());
        delete[] text;
        return out;
    }

    static kovtest::ScopedStateDir* dir_;
};

kovtest::ScopedStateDir* ProtectedFile::dir_ = nullptr;

TEST_F(ProtectedFile, BareNameLivesInTheLocalFolderAndRoundTrips) {
    ASSERT_TRUE(kov_write_text_to_file("KovPortalCfg.dat", 0, "abc"));
    std::string stored = kovtest::read_file(dir_->file("KovPortalCfg.dat"));
    EXPECT_EQ(stored.size(), 16u) << "the ciphertext of abc and its NUL";
    EXPECT_EQ(stored.find("abc"), std::string::npos);
    bool ok = false;
    EXPECT_EQ(read("KovPortalCfg.dat", &ok), "abc");
    EXPECT_TRUE(ok);

    std::string big(70000, 'z');
    ASSERT_TRUE(kov_write_text_to_file("big.dat", 0, big.c_str()));
    EXPECT_EQ(read("big.dat", &ok), big);
}

TEST_F(ProtectedFile, NameWithBackslashIsAFullPath) {
    mkdir(dir_->file("sub").c_str(), 0700);
    std::string full = dir_->path() + "\\sub\\cookie.dat";
    ASSERT_TRUE(kov_write_text_to_file(full.c_str(), 0, "cookie"));
    EXPECT_TRUE(kovtest::file_exists(dir_->file("sub/cookie.dat")));
    bool ok = false;
    EXPECT_EQ(read(full.c_str(), &ok), "cookie");
}

TEST_F(ProtectedFile, UnreadableFilesFailCleanly) {
    bool ok = true;
    {
        kovtest::LogCapture log(5);
        read("missing.dat", &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.contains("File does not exist", 5));
    }
    kovtest::write_file(dir_->file("empty.dat"), "");
    {
        kovtest::LogCapture log(2);
        read("empty.dat", &ok);
        EXPECT_FALSE(ok);
        EXPECT_TRUE(log.contains("incorrect file size", 2));
    }
    kovtest::write_file(dir_->file("plain.dat"), "not enciphered at all, 33 bytes.");
    read("plain.dat", &ok);
    EXPECT_FALSE(ok);

    char* text = nullptr;
    EXPECT_FALSE(kov_read_text_from_file(nullptr, 0, 0, nullptr, &text));
    EXPECT_FALSE(kov_read_text_from_file("x", 0, 0, nullptr, nullptr));
    EXPECT_FALSE(kov_write_text_to_file(nullptr, 0, "x"));
    EXPECT_FALSE(kov_write_text_to_file("x", 0, nullptr));
}

TEST_F(ProtectedFile, FailedWriteLeavesTheOldFile) {
    ASSERT_TRUE(kov_write_text_to_file("keep.dat", 0, "old"));
    std::string blocked = dir_->path() + "\\no-such-dir\\keep.dat";
    EXPECT_FALSE(kov_write_text_to_file(blocked.c_str(), 0, "new"));
    bool ok = false;
    EXPECT_EQ(read("keep.dat", &ok), "old");
}

}  // namespace

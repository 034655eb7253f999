#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov_log.h"
#include "kov_paths.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"

namespace {

class Paths : public ::testing::Test {
protected:
    void SetUp() override {
        kovplatform::set_state_dir(dir.path());
        kov_reset_local_folder_path();
        saved_level = kov_debug_level;
        kov_debug_level = 5;
        kov_log_set_observer(&Paths::observe, this);
    }
    void TearDown() override {
        kov_log_set_observer(nullptr, nullptr);
        kov_debug_level = saved_level;
        kovplatform::set_state_dir("");
        kov_reset_local_folder_path();
    }
    static void observe(unsigned, const char* message, void* context) {
        static_cast<Paths*>(context)->logged.emplace_back(message);
    }
    kovtest::TempDir dir;
    std::vector<std::string> logged;
    uint32_t saved_level = 0;
};

TEST_F(Paths, FullPathsUnderTheLocalFolder) {
    char out[261];
    EXPECT_EQ(kov_get_full_path("tca.cer", 0, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir.path() + "/tca.cer");
    EXPECT_EQ(logged.back(), "full path is " + dir.path() + "/tca.cer\n");
    EXPECT_EQ(kov_get_full_path("DiagOutputDir\\KovQvS.log", 0, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir.path() + "/DiagOutputDir/KovQvS.log");
    EXPECT_EQ(kov_get_full_path(nullptr, 0, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir.path());
}

TEST_F(Paths, APathThatDoesNotFitIsRefusedNotCut) {
    std::string expected = dir.path() + "/name";
    std::vector<char> out(expected.size() + 1);
    EXPECT_EQ(kov_get_full_path("name", 0, out.data(), out.size()), 1);  // exactly fits
    EXPECT_EQ(std::string(out.data()), expected);
    EXPECT_EQ(kov_get_full_path("name", 0, out.data(), out.size() - 1), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(kov_get_full_path("name", 0, nullptr, 10), 0);
}

TEST_F(Paths, TheKeptFolderFollowsAResetAfterAChange) {
    kovtest::TempDir other;
    EXPECT_EQ(kov_get_local_folder_path(), dir.path());
    kovplatform::set_state_dir(other.path());
    EXPECT_EQ(kov_get_local_folder_path(), dir.path());  // kept
    kov_reset_local_folder_path();
    EXPECT_EQ(kov_get_local_folder_path(), other.path());
}

}  // namespace

/*
 * Checks how a file name is joined to the local folder and how long that folder is remembered. The
 * folder comes from the state directory, which the fixture replaces for each test, and is kept
 * after its first use until it is reset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kov_log.h"
#include "kov_paths.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"
#include "scoped_state_dir.h"
#include "log_capture.h"

namespace {

class Paths : public ::testing::Test {
protected:
    kovtest::ScopedStateDir dir;
    kovtest::LogCapture log{5};
};

TEST_F(Paths, FullPathsUnderTheLocalFolder) {
    char out[261];
    EXPECT_EQ(kov_get_full_path("tca.cer", 0, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir.path() + "/tca.cer");
    EXPECT_EQ(log.messages().back(), "full path is " + dir.path() + "/tca.cer\n");
    // Backslashes in a name come out as slashes.
    EXPECT_EQ(kov_get_full_path("DiagOutputDir\\KovQvS.log", 0, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir.path() + "/DiagOutputDir/KovQvS.log");
    // Without a name the result is the folder itself, with no slash at its end.
    EXPECT_EQ(kov_get_full_path(nullptr, 0, out, sizeof out), 1);
    EXPECT_EQ(std::string(out), dir.path());
}

TEST_F(Paths, APathThatDoesNotFitIsRefusedNotCut) {
    std::string expected = dir.path() + "/name";
    std::vector<char> out(expected.size() + 1);
    EXPECT_EQ(kov_get_full_path("name", 0, out.data(), out.size()), 1);  // exactly fits
    EXPECT_EQ(std::string(out.data()), expected);
    // The buffer is told to be one byte smaller than the path and its NUL need. The call returns 0
    // and leaves an empty string.
    EXPECT_EQ(kov_get_full_path("name", 0, out.data(), out.size() - 1), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(kov_get_full_path("name", 0, nullptr, 10), 0);
}

TEST_F(Paths, TheKeptFolderFollowsAResetAfterAChange) {
    kovtest::TempDir other;
    // This first call makes the folder known, so that the change below has an older value to be
    // held against.
    EXPECT_EQ(kov_get_local_folder_path(), dir.path());
    kovplatform::set_state_dir(other.path());
    EXPECT_EQ(kov_get_local_folder_path(), dir.path());  // kept
    kov_reset_local_folder_path();
    EXPECT_EQ(kov_get_local_folder_path(), other.path());
}

}  // namespace

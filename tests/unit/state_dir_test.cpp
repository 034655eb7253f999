#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "kovplatform/platform_error.h"
#include "kovplatform/platform_notices.h"
#include "kovplatform/private_files.h"
#include "kovplatform/state_dir.h"
#include "test_support.h"

using namespace kovplatform;

namespace {

mode_t mode_of(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The message state_dir() refuses with ("" when it accepts).
std::string refusal() {
    try {
        state_dir();
    } catch (const PlatformError& error) {
        return error.what();
    }
    return "";
}

class StateDir : public ::testing::Test {
protected:
    void TearDown() override { set_state_dir(""); }
    kovtest::TempDir dir_;
};

TEST_F(StateDir, AnExistingFolderOfOursBecomesPrivate) {
    const std::string folder = dir_.file("state");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    set_state_dir(folder);
    EXPECT_EQ(state_dir(), folder);
    EXPECT_EQ(mode_of(folder), 0700u);
    const std::string fresh = dir_.file("new/state");
    set_state_dir(fresh);
    EXPECT_EQ(state_dir(), fresh);
    EXPECT_EQ(mode_of(fresh), 0700u);
}

// A reader of what the client wrote takes the folder as it is: a missing one
// (a mistyped path) is named as missing and not made, an existing one is
// checked as every user of the folder checks it.
TEST_F(StateDir, AReaderFindsAnExistingFolderAndMakesNoMissingOne) {
    for (const std::string& missing : {dir_.file("missing"), dir_.file("missing/state")}) {
        set_state_dir(missing);
        std::string why;
        try {
            existing_state_dir();
        } catch (const PlatformError& error) {
            why = error.what();
        }
        EXPECT_EQ(why, "state directory " + missing + " does not exist");
        EXPECT_FALSE(kovtest::file_exists(dir_.file("missing"))) << missing;
    }
    const std::string folder = dir_.file("state");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    set_state_dir(folder + "/");
    EXPECT_EQ(existing_state_dir(), folder);
    EXPECT_EQ(mode_of(folder), 0700u);
}

// Links planted while the folder was open to others are gone once it is
// taken (their targets untouched), and no private file is written through a
// linked folder.
TEST_F(StateDir, LinksPlantedInsideAreRemovedAndNeverFollowed) {
    const std::string folder = dir_.file("state");
    const std::string elsewhere = dir_.file("elsewhere");
    ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/CertStores").c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (folder + "/DiagOutputDir").c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (folder + "/CertStores/MY").c_str()), 0);
    ASSERT_EQ(symlink((elsewhere + "/f").c_str(), (folder + "/settings.json").c_str()), 0);
    set_state_dir(folder);
    EXPECT_EQ(state_dir(), folder);
    struct stat info {};
    for (const char* link : {"/DiagOutputDir", "/CertStores/MY", "/settings.json"})
        EXPECT_NE(lstat((folder + link).c_str(), &info), 0) << link;
    EXPECT_EQ(lstat(elsewhere.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // A link planted later still leads nowhere.
    ASSERT_EQ(symlink(elsewhere.c_str(), (folder + "/DiagOutputDir").c_str()), 0);
    EXPECT_EQ(open_private_file(folder + "/DiagOutputDir/KovQvS.log", O_APPEND), -1);
    EXPECT_NE(lstat((elsewhere + "/KovQvS.log").c_str(), &info), 0) << "nothing written through the link";
    int fd = open_private_file(folder + "/KovQvS.log", O_APPEND);
    EXPECT_GE(fd, 0) << "files of the folder itself are fine";
    if (fd >= 0)
        close(fd);
}

TEST_F(StateDir, AFolderOfAnotherUserIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    const std::string folder = dir_.file("theirs");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    set_state_dir(folder);
    std::string why = refusal();
    EXPECT_NE(why.find("state directory " + folder + " refused: it belongs to user 65534"), std::string::npos)
        << why;
    EXPECT_EQ(mode_of(folder), 0777u);  // left as it was
}

// The folders on the way to the state directory: one that another user
// could rename an entry in (theirs, or writable by others without the
// sticky bit) could swap the state directory for a folder of theirs between
// a check and its use, so it is refused by every user of the folder, and
// nothing is made in it; a sticky folder such as /tmp and links of this
// user are fine.
TEST_F(StateDir, AFolderOnTheWayOthersCanChangeIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    struct Case {
        const char* name;
        mode_t mode;
        uid_t owner;
        bool link;          // the state directory is reached through a link in the folder
        uid_t link_owner;   // the link's owner
        const char* fault;  // after "its folder F" / "the link L"; empty when accepted
    } cases[] = {
        {"another user's folder", 0755, 65534, false, 0, " belongs to user 65534"},
        {"a folder writable by all", 0777, 0, false, 0, " is writable by other users"},
        {"a folder writable by its group", 0770, 0, false, 0, " is writable by other users"},
        {"a sticky folder", 01777, 0, false, 0, ""},
        {"another user's link in a sticky folder", 01777, 0, true, 65534, " belongs to user 65534"},
        {"our link in a sticky folder", 01777, 0, true, 0, ""},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string folder = dir_.file("folder-" + std::to_string(made++));
        const std::string real = folder + "-real";
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((real + "/state").c_str(), 0700), 0);
        std::string state = folder + "/state";
        std::string faulty = "its folder " + folder;
        if (c.link) {
            ASSERT_EQ(symlink(real.c_str(), (folder + "/link").c_str()), 0);
            ASSERT_EQ(lchown((folder + "/link").c_str(), c.link_owner, c.link_owner), 0);
            state = folder + "/link/state";
            faulty = "the link " + folder + "/link";
        } else {
            ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
        }
        ASSERT_EQ(chown(folder.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.mode), 0);
        set_state_dir(state);
        for (bool reader : {false, true}) {
            std::string why;
            try {
                reader ? existing_state_dir() : state_dir();
            } catch (const PlatformError& error) {
                why = error.what();
            }
            if (*c.fault)
                EXPECT_EQ(why, "state directory " + state + " refused: " + faulty + c.fault) << reader;
            else
                EXPECT_EQ(why, "") << reader;
        }
        // Nothing is made in a folder that is refused.
        set_state_dir((c.link ? folder + "/link" : folder) + "/fresh/state");
        EXPECT_EQ(refusal().empty(), *c.fault == '\0');
        EXPECT_EQ(kovtest::file_exists((c.link ? real : folder) + "/fresh"), *c.fault == '\0');
    }
}

// The notices the layer gave while a test ran.
std::vector<std::string>& notices() {
    static std::vector<std::string> lines;
    return lines;
}
void record_notice(std::string_view line) {
    notices().emplace_back(line);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uid_t owner_of(const std::string& path) {
    struct stat info{};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info.st_uid;
}

// A regular file another user planted while the folder was open to others
// is never written or read: it is moved aside, named in a notice, and a
// file of our own takes its place, whether the state directory is taken or
// the file opened later; whoever holds the planted file open reads nothing
// of ours.
TEST_F(StateDir, AFileOfAnotherUserIsMovedAsideAndNeverUsed) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file to another user";
    notices().clear();
    set_notice_handler(record_notice);
    const std::string folder = dir_.file("state");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    auto plant = [&](const std::string& name) {
        const std::string path = folder + "/" + name;
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, "planted", 7), 7);
        EXPECT_EQ(fchown(fd, 65534, 65534), 0);
        return fd;  // the other user keeps it open
    };
    const int atTake = plant("kov_qv_event.log");
    set_state_dir(folder);
    EXPECT_EQ(state_dir(), folder);
    EXPECT_EQ(read_all(folder + "/kov_qv_event.log.foreign-65534"), "planted");
    const int later = plant("settings.json");
    const int laterRead = plant("KovQvS.json");

    const struct {
        const char* name;
        bool write;
    } cases[] = {{"kov_qv_event.log", true}, {"settings.json", true}, {"KovQvS.json", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder + "/" + c.name;
        if (c.write) {
            int fd = open_private_file(path, O_APPEND);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(write(fd, "secret", 6), 6);
            close(fd);
            EXPECT_EQ(read_all(path), "secret");
            EXPECT_EQ(owner_of(path), 0u);
        } else {
            FILE* file = fopen_private_read(path);
            EXPECT_EQ(file, nullptr);
            if (file)
                fclose(file);
        }
        EXPECT_EQ(read_all(path + ".foreign-65534"), "planted");
        EXPECT_EQ(owner_of(path + ".foreign-65534"), 65534u);
        bool named = false;
        for (const std::string& line : notices())
            named = named || (line.find(path + " belonged to user 65534") != std::string::npos &&
                              line.find("moved aside as " + std::string(c.name) + ".foreign-65534") != std::string::npos);
        EXPECT_TRUE(named);
    }
    // What the planted descriptors see: their own bytes only.
    for (int fd : {atTake, later, laterRead}) {
        char buffer[32] = {};
        EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 7);
        EXPECT_STREQ(buffer, "planted");
        close(fd);
    }
    set_notice_handler(nullptr);
}

TEST_F(StateDir, NoHomeMeansNoDefaultRatherThanASharedFolder) {
    // In a child: the environment and the user change for this check only.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        unsetenv("TIRNEL_STATE_DIR");
        unsetenv("HOME");
        unsetenv("XDG_STATE_HOME");
        if (geteuid() == 0 && setuid(65534) != 0)  // root's default is /var/lib/tirnel
            _exit(3);
        std::string why = refusal();
        _exit(why.find("HOME and XDG_STATE_HOME are unset") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

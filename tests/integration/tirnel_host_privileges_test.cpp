// What tirnel-host's TUN channel needs of the process, told before anything
// else fails, and the machine's host lock, which only the command line can
// move (for tests), never the environment. The hosts run with the stub
// plug-in in a network namespace of their own, as user 65534 where the
// privileges are the point.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "child_process.h"
#include "netns.h"
#include "test_support.h"

namespace {

using kovtest::ChildProcess;

constexpr uid_t kNobody = 65534;
const char kProfile[] = "{\"servers\": [\"127.0.0.1:4443\"]}";

// The privileges a host is started with.
enum class Privileges { Root, Nobody, NobodyWithNetAdmin };

class TirnelHostPrivileges : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to start hosts as another user";
        ASSERT_TRUE(network_.ok());
        // User 65534 reaches the files of the test.
        ASSERT_EQ(chmod(dir_.path().c_str(), 0711), 0);
        kovtest::write_file(dir_.file("profile.json"), kProfile);
        ASSERT_EQ(chmod(dir_.file("profile.json").c_str(), 0644), 0);
        for (const std::string& folder : {state_, run_dir_})
            ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    }

    // The state directory and the folder of the machine's lock belong to
    // these users.
    void Own(uid_t state_owner, uid_t run_dir_owner) {
        ASSERT_EQ(chown(state_.c_str(), state_owner, state_owner), 0);
        ASSERT_EQ(chown(run_dir_.c_str(), run_dir_owner, run_dir_owner), 0);
    }

    // Starts tirnel-host connect on the TUN channel with the stub plug-in
    // (its connect comes up at once and carries nothing), in the test's
    // network namespace; run_dir: the --run-dir option's value, empty for
    // none. With tun_mode, the host sees a TUN device node of that mode of
    // its own (in a mount namespace of its own), whatever the machine's is.
    void Start(Privileges privileges, const std::string& run_dir, int tun_mode = 0,
               const std::vector<std::string>& environment = {}) {
        std::vector<std::string> command = network_.enter();
        if (tun_mode) {
            char mode[8];
            std::snprintf(mode, sizeof mode, "%04o", tun_mode);
            command.insert(command.end(),
                           {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                            std::string("mount -t tmpfs -o mode=0755 kovtest /dev/net && mknod -m ") + mode +
                                " /dev/net/tun c 10 200 && exec \"$0\" \"$@\""});
        }
        command.insert(command.end(), {"/usr/bin/env", "KOVTEST_STUB_CONNECT=up"});
        command.insert(command.end(), environment.begin(), environment.end());
        if (privileges != Privileges::Root)
            command.insert(command.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        if (privileges == Privileges::NobodyWithNetAdmin)
            command.insert(command.end(), {"--inh-caps=+net_admin", "--ambient-caps=+net_admin"});
        command.insert(command.end(), {kovtest::output_dir() + "/tirnel-host", "connect", "--channel", "tun",
                                       "--plugin", KOVTEST_STUB_PLUGIN, "--profile", dir_.file("profile.json"),
                                       "--state-dir", state_, "--keep-alive", "0"});
        if (!run_dir.empty())
            command.insert(command.end(), {"--run-dir", run_dir});
        ASSERT_TRUE(host_.start(command, {ChildProcess::Output::null(), ChildProcess::Output::file(err_), ""}));
    }
    std::string Err() const { return kovtest::read_file(err_); }
    int Exit() {
        if (!kovtest::wait_until([&] { return !host_.running(); }))
            return -1;
        return host_.wait();
    }

    kovtest::TempDir dir_;
    const std::string state_ = dir_.file("state");
    const std::string run_dir_ = dir_.file("run");
    const std::string err_ = dir_.file("stderr.txt");
    kovtest::HeldNetworkNamespace network_;
    ChildProcess host_;
};

// Without CAP_NET_ADMIN, access to the TUN device or write access to the
// folder of the machine's lock, the host says in one line what it needs and
// what is missing, before it reads, makes or locks anything.
TEST_F(TirnelHostPrivileges, MissingPrivilegesAreNamedFirst) {
    const std::string needs = "tirnel-host: the TUN channel needs root, or CAP_NET_ADMIN with access to /dev/net/tun "
                              "and write access to " + run_dir_ + " (";
    ASSERT_EQ(chmod(dir_.file("profile.json").c_str(), 0600), 0);  // unreadable: the check comes before
    const std::string no_cap = "this process has no CAP_NET_ADMIN";
    const std::string no_tun = "/dev/net/tun: Permission denied";
    const std::string no_run_dir = run_dir_ + ": Permission denied";
    struct Case {
        Privileges privileges;
        int tun_mode;
        uid_t run_dir_owner;
        std::string missing;
    } cases[] = {
        {Privileges::Nobody, 0666, kNobody, no_cap},
        {Privileges::NobodyWithNetAdmin, 0600, kNobody, no_tun},
        {Privileges::NobodyWithNetAdmin, 0666, 0, no_run_dir},
        {Privileges::Nobody, 0600, 0, no_cap + "; " + no_tun + "; " + no_run_dir},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        ASSERT_NO_FATAL_FAILURE(Own(kNobody, c.run_dir_owner));
        ASSERT_NO_FATAL_FAILURE(Start(c.privileges, run_dir_, c.tun_mode));
        EXPECT_EQ(Exit(), 3);
        EXPECT_EQ(Err(), needs + c.missing + ")\n");
        EXPECT_FALSE(kovtest::file_exists(state_ + "/tirnel-host.lock"));
    }
}

// CAP_NET_ADMIN, a TUN device it may open and a lock folder it may write
// are enough: as user 65534 the host locks the machine, runs its connection
// and ends cleanly.
TEST_F(TirnelHostPrivileges, NetAdminTheDeviceAndTheLockFolderSuffice) {
    ASSERT_NO_FATAL_FAILURE(Own(kNobody, kNobody));
    ASSERT_NO_FATAL_FAILURE(Start(Privileges::NobodyWithNetAdmin, run_dir_, 0666));
    ASSERT_TRUE(kovtest::wait_until([&] { return Err().find("tirnel-host: connected") != std::string::npos ||
                                                  !host_.running(); }))
        << Err();
    ASSERT_NE(Err().find("tirnel-host: connected"), std::string::npos) << Err();
    struct stat owner{};
    ASSERT_EQ(stat((state_ + "/tirnel-host.lock").c_str(), &owner), 0);
    EXPECT_EQ(owner.st_uid, kNobody);
    EXPECT_FALSE(std::filesystem::is_empty(run_dir_)) << "the machine's lock is held";
    host_.send_signal(SIGINT);
    EXPECT_EQ(Exit(), 0) << Err();
    EXPECT_TRUE(std::filesystem::is_empty(run_dir_)) << "the machine's lock goes with its host";
}

// A lock file of the machine's folder held by another host (here the test,
// for the host's namespace): a host whose environment names another folder
// is refused all the same, before it loads the plug-in or asks any portal.
TEST_F(TirnelHostPrivileges, EnvironmentDoesNotMoveTheMachineLock) {
    const std::string folder = "/run/tirnel";
    const bool made = mkdir(folder.c_str(), 0755) == 0;
    struct stat name_space{};
    ASSERT_EQ(stat(network_.path().c_str(), &name_space), 0);
    const std::string lock_path = folder + "/host-net-" + std::to_string(name_space.st_ino) + ".lock";
    // Whatever way the test ends, the lock and a folder it made go.
    struct Cleanup {
        std::string lock, folder;
        bool made;
        ~Cleanup() {
            unlink(lock.c_str());
            if (made)
                rmdir(folder.c_str());
        }
    } cleanup{lock_path, folder, made};
    const int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    ASSERT_GE(lock, 0) << lock_path;
    const std::string note = std::to_string(getpid()) + "\nthe test's\n";
    ASSERT_EQ(write(lock, note.data(), note.size()), static_cast<ssize_t>(note.size()));
    ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);

    ASSERT_NO_FATAL_FAILURE(Start(Privileges::Root, "", 0, {"TIRNEL_RUN_DIR=" + run_dir_}));
    EXPECT_EQ(Exit(), 3);
    EXPECT_EQ(Err(), "tirnel-host: another tirnel-host runs on this machine: process " + std::to_string(getpid()) +
                         ", state directory the test's\n");
    EXPECT_TRUE(std::filesystem::is_empty(run_dir_));
    close(lock);
}

}  // namespace

/*
 * Checks the settings store through its public read and write calls, and on the files it leaves on
 * disk. Values go in by container and name and are read back with a status that tells a missing
 * container, a missing name, a wrong type and broken content apart. Other tests put a damaged,
 * unreadable or hand-written file at the container's path and follow the statuses, exceptions,
 * notices and kept copies that result. The last ones fork real processes, to show that values
 * outlive their writer, survive a kill and are not lost between two writers.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kovplatform/platform_error.h"
#include "kovplatform/settings_store.h"
#include "kovplatform/state_dir.h"
#include "damaged_copies.h"
#include "notice_capture.h"
#include "test_support.h"
#include "scoped_state_dir.h"

using namespace kovplatform;

namespace {

class SettingsStore : public ::testing::Test {
protected:
    // gtest builds a new fixture object for each test, so each has a state directory object of its
    // own. The tests lean on that: several reuse the container names KovQvS and DEM, and one
    // expects KovQvS not to exist yet.
    kovtest::ScopedStateDir dir;
};

TEST_F(SettingsStore, MissingContainerReadsAsUnsetAndIsNotCreated) {
    // A marker value, so that a read which clears or fills its output while reporting a missing
    // container is noticed.
    std::string out = "untouched";
    EXPECT_EQ(read_setting_string("KovQvS", "DebugLevel", out), SettingStatus::NoContainer);
    EXPECT_EQ(read_setting_binary("KovQvS", "DebugLevel", out), SettingStatus::NoContainer);
    EXPECT_EQ(out, "untouched");
    EXPECT_FALSE(setting_container_exists("KovQvS"));
    EXPECT_FALSE(kovtest::file_exists(setting_container_path("KovQvS")));
}

TEST_F(SettingsStore, ValuesReadBackExactly) {
    // Built byte by byte because the first value is NUL, which would end a C string literal at
    // once. The result has 256 bytes, each value once.
    std::string all_bytes;
    for (int i = 0; i < 256; ++i)
        all_bytes += static_cast<char>(i);
    struct Case {
        const char* container;
        const char* name;
        std::string value;
        bool binary;
    };
    const Case cases[] = {
        {"Settings", "portal", "vpn.example.test", false},
        {"Settings", "empty", "", false},
        {"KovSetup", "quote", "a \"quoted\"\\ \t\n line", false},
        {"KovSetup", "latin1", "caf\xe9 \xff", false},  // not UTF-8: kept byte-exact
        {"DEM", "utf8", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", false},
        {"CBL", "mac-addr", all_bytes, true},
        {"CBL", "one", "\x00", true},
        {"CBL", "two", std::string("\x00\x01", 2), true},
        {"CBL", "none", "", true},
        {"", "root-value", "at the root", false},
    };
    for (const Case& c : cases) {
        if (c.binary)
            write_setting_binary(c.container, c.name, c.value);
        else
            write_setting_string(c.container, c.name, c.value);
    }
    // Reads start only after the last write, so values that share a container, such as the four in
    // CBL, also have to survive the writes that came after them.
    for (const Case& c : cases) {
        std::string out;
        // The binary read accepts both kinds and returns a string's bytes as they are. The string
        // read below is the strict one and answers WrongType for a value stored as binary.
        EXPECT_EQ(read_setting_binary(c.container, c.name, out), SettingStatus::Ok) << c.name;
        EXPECT_EQ(out, c.value) << c.name;
        out.clear();
        EXPECT_EQ(read_setting_string(c.container, c.name, out),
                  c.binary ? SettingStatus::WrongType : SettingStatus::Ok)
            << c.name;
        if (!c.binary) {
            EXPECT_EQ(out, c.value) << c.name;
        }
    }
    std::string out;
    // The container exists here by now, so the answer is NoValue and not the NoContainer that a
    // missing container gives.
    EXPECT_EQ(read_setting_string("Settings", "absent", out), SettingStatus::NoValue);
}

TEST_F(SettingsStore, FilesArePrivateAndRewritesReplaceTheValue) {
    write_setting_string("KovQvS", "DebugLevel", "5");
    write_setting_string("KovQvS", "DebugLevel", "7");
    write_setting_string("KovQvS", "Other", "x");
    std::string out;
    EXPECT_EQ(read_setting_string("KovQvS", "DebugLevel", out), SettingStatus::Ok);
    EXPECT_EQ(out, "7");
    struct stat info{};
    ASSERT_EQ(stat(setting_container_path("KovQvS").c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries; what is left must be read and
    // write for the owner and nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The container with the empty name has a file of its own, which writes to a named container
    // must not create.
    ASSERT_EQ(stat(setting_container_path("").c_str(), &info), -1);  // root untouched
}

TEST_F(SettingsStore, ForeignAndDamagedContentIsHandled) {
    write_setting_string("DEM", "seed", "x");  // creates the folder
    // Written past the store, to get content it would not produce itself. In "bad" the text uses
    // characters outside the base64 alphabet; in "short" the four characters decode to three bytes
    // while the length says two. Both are Broken, whereas a number, a flag or an object without
    // those keys is merely WrongType.
    kovtest::write_file(setting_container_path("DEM"),
                        R"({"count": 3, "flag": true, "bad": {"base64": "@@@@", "length": 3},)"
                        R"( "short": {"base64": "AAAA", "length": 2}, "obj": {"a": 1}})");
    struct Case {
        const char* name;
        SettingStatus status;
    };
    const Case cases[] = {{"count", SettingStatus::WrongType},
                          {"flag", SettingStatus::WrongType},
                          {"obj", SettingStatus::WrongType},
                          {"bad", SettingStatus::Broken},
                          {"short", SettingStatus::Broken}};
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(read_setting_binary("DEM", c.name, out), c.status) << c.name;
    }
}

// A container file that cannot be parsed reads as unset; the next write
// keeps it under a name of its own (an earlier damage's copy stays as it
// was) and says so in one notice naming both files and why.
TEST_F(SettingsStore, DamagedContainerIsKeptAsideByTheNextWrite) {
    kovtest::NoticeCapture notices;
    write_setting_string("DEM", "seed", "x");  // creates the folder
    const std::string path = setting_container_path("DEM");
    const struct {
        std::string text;
        const char* why;
    } damaged[] = {{"", "it is empty"},
                   {"{", "it is not a JSON object"},
                   {"[1,2]", "it is not a JSON object"},
                   {"{\"a\":\"b\"} trailing", "it is not a JSON object"},
                   {std::string("\0\0", 2), "it is not a JSON object"}};
    std::vector<std::string> kept;
    for (const auto& damage : damaged) {
        SCOPED_TRACE(kept.size());
        kovtest::write_file(path, damage.text);
        std::string out;
        EXPECT_EQ(read_setting_string("DEM", "a", out), SettingStatus::Broken);
        EXPECT_TRUE(notices.take().empty()) << "a read changes nothing";
        EXPECT_EQ(write_setting_string("DEM", "a", "fresh"), SettingWrite::WrittenOverBroken);
        // The first copy is named ".broken"; later ones count from 2. With one copy already kept
        // the suffix is ".broken-2", and the fifth damage ends up under ".broken-5".
        kept.push_back(path + (kept.empty() ? ".broken" : ".broken-" + std::to_string(kept.size() + 1)));
        EXPECT_EQ(kovtest::read_file(kept.back()), damage.text);
        EXPECT_EQ(notices.take(), std::vector<std::string>{"settings file " + path + " cannot be read (" +
                                                           damage.why + "); kept as " + kept.back() +
                                                           ", and its settings start anew"});
        EXPECT_EQ(read_setting_string("DEM", "a", out), SettingStatus::Ok);
        EXPECT_EQ(out, "fresh");
    }
    // Looked at again after the last round, since a later damage could have replaced an earlier
    // copy.
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kovtest::read_file(kept[i]), damaged[i].text) << kept[i];
    // The file is whole again, so an ordinary write reports Written and keeps no copy.
    EXPECT_EQ(write_setting_string("DEM", "a", "again"), SettingWrite::Written);
    EXPECT_TRUE(notices.take().empty());
}

// A container file that is there but cannot be read (a folder in its
// place, a FIFO) is not damage: reads and writes fail naming the file and
// why, and nothing is moved or replaced.
TEST_F(SettingsStore, AContainerThatCannotBeReadIsNamedAndLeftAsItIs) {
    kovtest::NoticeCapture notices;
    write_setting_string("DEM", "seed", "x");  // creates the folder
    const std::string path = setting_container_path("DEM");
    const struct {
        const char* name;
        int (*make)(const char* path);
        const char* why;
    } cases[] = {
        {"a folder", [](const char* at) { return mkdir(at, 0700); }, "it is a directory"},
        {"a FIFO", [](const char* at) { return mkfifo(at, 0600); }, "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the regular file from the seed write or from the end of the previous round,
        // because mkdir and mkfifo fail on a name that exists.
        ASSERT_EQ(unlink(path.c_str()), 0);
        ASSERT_EQ(c.make(path.c_str()), 0);
        const std::string expected = "settings file " + path + " cannot be read (" + c.why + ")";
        std::string out;
        // The three calls must fail with the same text. For the FIFO they must also return at all:
        // a plain blocking open for reading waits until some process opens the other end for
        // writing.
        for (const auto& access : std::vector<std::function<void()>>{
                 [&] { read_setting_string("DEM", "seed", out); },
                 [&] { read_setting_binary("DEM", "seed", out); },
                 [&] { write_setting_string("DEM", "seed", "y"); }}) {
            try {
                access();
                ADD_FAILURE() << "it was read";
            } catch (const PlatformError& error) {
                EXPECT_EQ(std::string(error.what()), expected);
            }
        }
        EXPECT_FALSE(kovtest::file_exists(path + ".broken"));
        EXPECT_TRUE(notices.take().empty());
        // Unlike unlink, this removes an empty folder as well as a FIFO. It also fails the test if
        // the entry has vanished from the path.
        ASSERT_TRUE(std::filesystem::remove(path));
        kovtest::write_file(path, "{}");
    }
}

// With every name for a copy taken, a damaged container is not written
// over: the write fails, the file stays as it was, and one notice says why
// it cannot be kept aside.
TEST_F(SettingsStore, ADamagedContainerWithNoNameLeftForItsCopyStays) {
    kovtest::NoticeCapture notices;
    write_setting_string("DEM", "seed", "x");  // creates the folder
    const std::string path = setting_container_path("DEM");
    const std::string last = kovtest::take_every_damaged_copy_name(path);
    kovtest::write_file(path, "{\"cut");
    // Two failed writes, yet the check after the loop expects a single notice: the second failure
    // throws again but does not repeat the message.
    for (int write = 0; write < 2; ++write) {
        EXPECT_THROW(write_setting_string("DEM", "a", "fresh"), PlatformError);
        EXPECT_EQ(kovtest::read_file(path), "{\"cut");
    }
    EXPECT_EQ(notices.take(),
              std::vector<std::string>{"settings file " + path +
                                       " cannot be read (it is not a JSON object); it cannot be kept aside: no "
                                       "free name to keep the damaged file " + path + " under (" + last +
                                       " is taken); it stays as it is, and its settings are not saved"});
    EXPECT_EQ(kovtest::read_file(last), "an earlier damage 1000");
}

TEST_F(SettingsStore, ContainerNamesCannotLeaveTheFolder) {
    std::string out;
    for (const char* name : {"../x", "a/b", ".hidden", "a\\b"}) {
        EXPECT_THROW(read_setting_string(name, "v", out), PlatformError) << name;
        EXPECT_THROW(write_setting_string(name, "v", "x"), PlatformError) << name;
    }
}

TEST_F(SettingsStore, ValuesSurviveARestartOfTheProcess) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        write_setting_string("KovInstaller", "installed", "yes");
        write_setting_binary("KovInstaller", "blob", std::string("\x00\xff", 2));
        // Leaves the child at once, without running the fixture's destructors or the rest of the
        // test program a second time.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::string out;
    EXPECT_EQ(read_setting_string("KovInstaller", "installed", out), SettingStatus::Ok);
    EXPECT_EQ(out, "yes");
    EXPECT_EQ(read_setting_binary("KovInstaller", "blob", out), SettingStatus::Ok);
    EXPECT_EQ(out, std::string("\x00\xff", 2));
}

// A writer killed at any moment leaves the old or the new file, never a
// broken one, and the next writer clears what it left behind. Each round's
// writer reports its first whole write through a pipe and is then killed at
// a random moment of the writes that follow, so every round ends with a
// value of that writer's, however slowly it runs.
struct ForkedWriter {
    pid_t pid;
    int report;
    ~ForkedWriter() {
        kill_now();
        close(report);
    }
    // May be called twice: the first call sets pid to -1, which turns the destructor's call into a
    // no-op. The guard matters, as kill with -1 signals every process the caller may signal.
    // Waiting for the child also means no write is still running when this returns.
    void kill_now() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }
};

TEST_F(SettingsStore, AWriterKilledMidWriteLeavesAWholeFile) {
    // Makes each write large enough to be cut in the middle, and gives each value a known tail: a
    // value is its number followed by 20000 letters, so a truncated one shows.
    const std::string padding(20000, 'p');
    write_setting_string("KovQvS", "counter", "0" + padding);
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 12; ++round) {
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(report[0]);
            write_setting_string("KovQvS", "counter", "1" + padding);
            if (write(report[1], "w", 1) != 1)
                _exit(1);
            for (int i = 2;; ++i)
                write_setting_string("KovQvS", "counter", std::to_string(i) + padding);
        }
        // With the parent's copy of the write end closed, a child that dies early hangs up the
        // pipe. The poll then returns at once and the read gets 0 bytes, instead of waiting out
        // the full minute.
        close(report[1]);
        ForkedWriter writer{child, report[0]};  // killed and reaped however the round ends
        pollfd written{report[0], POLLIN, 0};
        ASSERT_EQ(poll(&written, 1, 60000), 1) << "round " << round << ": no first write";  // safety net
        char byte = 0;
        ASSERT_EQ(read(report[0], &byte, 1), 1);
        // Where the kill lands among the writes is left to chance; the verdict
        // holds wherever it lands.
        usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        writer.kill_now();
        std::string out;
        ASSERT_EQ(read_setting_string("KovQvS", "counter", out), SettingStatus::Ok) << round;
        ASSERT_GT(out.size(), padding.size());
        EXPECT_EQ(out.substr(out.size() - padding.size()), padding);
        const std::string number = out.substr(0, out.size() - padding.size());
        EXPECT_TRUE(!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) << number;
        // The parent stored "0" before the fork and the child counts from 1, so a "0" here can
        // only be the value from before the write that was reported.
        EXPECT_NE(number, "0") << "round " << round << ": the reported write is lost";
        write_setting_string("KovQvS", "counter", "0" + padding);
    }
    write_setting_string("KovQvS", "counter", "done");
    int leftovers = 0;
    // Interrupted writes leave files with ".tmp-" in their names beside the containers; after a
    // completed write none may remain.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() + "/LocalSettings"))
        leftovers += entry.path().filename().string().find(".tmp-") != std::string::npos;
    EXPECT_EQ(leftovers, 0);
}

// Two processes writing different names of one container lose nothing.
TEST_F(SettingsStore, ConcurrentProcessesKeepEachOthersValues) {
    constexpr int kWrites = 40;
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            // Both processes write to the one file that holds the Settings container, under names
            // that never clash: p0-0 to p0-39 and p1-0 to p1-39. A writer that put back a stale
            // view of the file would drop names the other had just added.
            for (int i = 0; i < kWrites; ++i)
                write_setting_string("Settings", "p" + std::to_string(c) + "-" + std::to_string(i), "v");
            // Ending here also keeps the first child from going round the outer loop and forking a
            // child of its own.
            _exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kWrites; ++i) {
            std::string out;
            // All 80 names must be there; a lost one would read as NoValue.
            EXPECT_EQ(read_setting_string("Settings", "p" + std::to_string(c) + "-" + std::to_string(i), out),
                      SettingStatus::Ok);
        }
}

}  // namespace

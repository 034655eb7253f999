// velmora and libtirnel.so as built: the command line, the version text, the
// app's notices in the plug-in's log, and the archive it shares, checked by
// unzip, zipinfo and python's zipfile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utime.h>

#include <ctime>
#include <string>
#include <vector>

#include "kovplatform/resources.h"
#include "test_support.h"
#include "zip_listing.h"

namespace {

using kovtest::ChildProcess;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome velmora(std::vector<std::string> arguments, const kovtest::TempDir& scratch) {
    arguments.insert(arguments.begin(), kovtest::output_dir() + "/velmora");
    const std::string out = scratch.file("stdout.txt");
    const std::string err = scratch.file("stderr.txt");
    ChildProcess child;
    Outcome run;
    if (!child.start(arguments, {ChildProcess::Output::file(out), ChildProcess::Output::file(err), ""}))
        return run;
    run.status = child.wait();
    run.out = kovtest::read_file(out);
    run.err = kovtest::read_file(err);
    unlink(out.c_str());
    unlink(err.c_str());
    return run;
}

size_t count(const std::string& text, const std::string& part) {
    size_t found = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++found;
    return found;
}

// What python's date_time gives for a file modified at the time: its local
// time with even seconds, 1980-01-01 for anything earlier.
std::string dos_time(time_t modified) {
    struct tm local{};
    localtime_r(&modified, &local);
    if (local.tm_year + 1900 < 1980)
        return "1980-1-1 0:0:0";
    char text[64];
    snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
             local.tm_hour, local.tm_min, local.tm_sec / 2 * 2);
    return text;
}

void write_with_time(const std::string& path, const std::string& text, time_t modified) {
    kovtest::write_file(path, text);
    struct utimbuf times{modified, modified};
    ASSERT_EQ(utime(path.c_str(), &times), 0);
}

// unzip and zipinfo both accept the archive.
void expect_tools_accept(const std::string& archive) {
    EXPECT_EQ(kovtest::run_command("unzip -tq '" + archive + "' >/dev/null"), 0);
    EXPECT_EQ(kovtest::run_command("zipinfo -l '" + archive + "' >/dev/null"), 0);
}

class VelmoraProgram : public ::testing::Test {
protected:
    kovtest::TempDir scratch;
    kovtest::TempDir state;
    std::string archive = state.file("DiagOutputDir/QV.zip");

    std::string plugin_log = state.file("DiagOutputDir/KovQvS.log");

    // The plug-in has written its log, as it does once it ran.
    void SetUp() override {
        mkdir(state.file("DiagOutputDir").c_str(), 0700);
        kovtest::write_file(plugin_log, "a line the plug-in wrote\n");
    }
    Outcome share() { return velmora({"share", "--state-dir", state.path()}, scratch); }
};

TEST_F(VelmoraProgram, CommandLine) {
    Outcome help = velmora({"--help"}, scratch);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: velmora version", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("\n       velmora --version\n"), std::string::npos) << help.out;
    // --version: the text alone, with no state directory made nor plug-in
    // loaded (a plug-in that is not there costs nothing).
    const std::string unmade = scratch.file("unmade-state");
    Outcome version = velmora({"--version", "--state-dir", unmade, "--plugin", scratch.file("none.so")}, scratch);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.out, "Tirnel version " + kovplatform::resource_string("QvVersion") + "\n");
    EXPECT_FALSE(kovtest::file_exists(unmade));
    struct Case {
        std::vector<std::string> arguments;
        const char* error;
    } refused[] = {
        {{}, "velmora: no command (try --help)\n"},
        {{"share", "--bogus"}, "velmora: unknown argument: --bogus\n"},
        {{"share", "version"}, "velmora: unknown argument: version\n"},
        {{"version", "--state-dir"}, "velmora: --state-dir needs a directory\n"},
        {{"version", "--plugin"}, "velmora: --plugin needs a path\n"},
    };
    for (const Case& c : refused) {
        Outcome run = velmora(c.arguments, scratch);
        EXPECT_EQ(run.status, 2) << c.error;
        EXPECT_EQ(run.err, c.error);
        EXPECT_EQ(run.out, "");
    }
    kovtest::write_file(scratch.file("a-file"), "");
    Outcome file_as_state = velmora({"share", "--state-dir", scratch.file("a-file")}, scratch);
    EXPECT_EQ(file_as_state.status, 3);
    EXPECT_EQ(count(file_as_state.err, "\n"), 1u) << file_as_state.err;
    EXPECT_NE(file_as_state.err.find(scratch.file("a-file")), std::string::npos) << file_as_state.err;
}

TEST_F(VelmoraProgram, VersionAndTheNoticesInThePluginLog) {
    Outcome run = velmora({"version", "--state-dir", state.path()}, scratch);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "Tirnel version " + kovplatform::resource_string("QvVersion") + "\n");
    const std::string log = kovtest::read_file(state.file("DiagOutputDir/KovQvS.log"));
    EXPECT_EQ(count(log, "Debug( "), 2u) << log;
    EXPECT_EQ(count(log, "): App is going to be resumed.\n"), 1u) << log;
    EXPECT_EQ(count(log, "): App is going to be suspended.\n"), 1u) << log;
    EXPECT_LT(log.find("resumed"), log.find("suspended")) << log;
}

TEST_F(VelmoraProgram, SharesOneLog) {
    Outcome run = share();
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, archive + "\n");
    expect_tools_accept(archive);
    const std::string listed = kovtest::zip_listing(archive);
    EXPECT_EQ(listed.rfind("KovQvS.log ", 0), 0u) << listed;
    EXPECT_EQ(count(listed, "\n"), 1u) << listed;
    struct stat info{};
    ASSERT_EQ(lstat(archive.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(VelmoraProgram, SharesFourLogsEachWithItsOwnTime) {
    const time_t old_log = 1577934245;    // January 2020
    const time_t event_log = 1262304001;  // January 2010
    const time_t old_event_log = 300000000;  // 1979: before what an archive holds
    write_with_time(state.file("DiagOutputDir/KovQvS.log.old"), std::string(70000, 'o'), old_log);
    write_with_time(state.file("kov_qv_event.log"), "event\n", event_log);
    write_with_time(state.file("kov_qv_event.log.old"), "older event\n", old_event_log);
    Outcome run = share();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, archive + "\n");
    expect_tools_accept(archive);
    const std::string listed = kovtest::zip_listing(archive);
    const size_t first_end = listed.find('\n');
    ASSERT_NE(first_end, std::string::npos) << listed;
    EXPECT_EQ(listed.rfind("KovQvS.log ", 0), 0u) << listed;
    EXPECT_EQ(listed.substr(first_end + 1),
              "KovQvS.log.old 70000 " + dos_time(old_log) + " \n" +
              "kov_qv_event.log 6 " + dos_time(event_log) + " \n" +
              "kov_qv_event.log.old 12 " + dos_time(old_event_log) + " \n");
}

// A mistyped state directory is named, not made: no folder appears and no
// archive of the app's own notices is handed out.
TEST_F(VelmoraProgram, NoCommandMakesAMissingStateDirectory) {
    for (const char* command : {"share", "version"})
        for (const std::string& missing : {scratch.file("missing"), scratch.file("missing/state")}) {
            Outcome run = velmora({command, "--state-dir", missing}, scratch);
            EXPECT_EQ(run.status, 3) << command << " " << missing;
            EXPECT_EQ(run.out, "") << command;
            EXPECT_EQ(run.err, "velmora: state directory " + missing + " does not exist\n") << command;
            EXPECT_FALSE(kovtest::file_exists(scratch.file("missing"))) << command << " " << missing;
        }
}

// The version of a user whose default state directory was never made: the
// text alone, and no folder made for it (the app's notices need the log's
// folder, so they wait until the client has made it). As root the default is
// the machine's own folder, so the test runs velmora as another user there,
// with the environment pointing its default into the test's folder.
TEST_F(VelmoraProgram, VersionLeavesAMissingDefaultStateDirectoryUnmade) {
    kovtest::TempDir home;
    const std::string state_home = home.file("state");
    const std::string state_dir = state_home + "/tirnel";
    std::vector<std::string> command = {"/usr/bin/env", "-u", "TIRNEL_STATE_DIR", "HOME=" + home.path(),
                                        "XDG_STATE_HOME=" + state_home};
    const bool as_nobody = geteuid() == 0;
    if (as_nobody) {
        ASSERT_EQ(chown(home.path().c_str(), 65534, 65534), 0);
        command.insert(command.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    command.insert(command.end(), {kovtest::output_dir() + "/velmora", "version"});
    auto run_version = [&] {
        ChildProcess child;
        const std::string out = scratch.file("version-out.txt");
        const std::string err = scratch.file("version-err.txt");
        Outcome run;
        if (child.start(command, {ChildProcess::Output::file(out), ChildProcess::Output::file(err), ""}))
            run.status = child.wait();
        run.out = kovtest::read_file(out);
        run.err = kovtest::read_file(err);
        return run;
    };
    const std::string version = "Tirnel version " + kovplatform::resource_string("QvVersion") + "\n";

    Outcome unmade = run_version();
    EXPECT_EQ(unmade.status, 0) << unmade.err;
    EXPECT_EQ(unmade.out, version);
    EXPECT_EQ(unmade.err, "");
    EXPECT_FALSE(kovtest::file_exists(state_home)) << "velmora version made " << state_dir;

    // Once the client has made it, the notices go into the plug-in's log there.
    ASSERT_EQ(mkdir(state_home.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(state_dir.c_str(), 0700), 0);
    if (as_nobody) {
        ASSERT_EQ(chown(state_home.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(state_dir.c_str(), 65534, 65534), 0);
    }
    Outcome made = run_version();
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, version);
    const std::string log = kovtest::read_file(state_dir + "/DiagOutputDir/KovQvS.log");
    EXPECT_EQ(count(log, "): App is going to be resumed.\n"), 1u) << log;
    EXPECT_EQ(count(log, "): App is going to be suspended.\n"), 1u) << log;
}

// Without the plug-in's log there is nothing to share, and the app does not
// begin one with its own notices (a later share would pack just those).
TEST_F(VelmoraProgram, NoPluginLogNoArchiveAndNoLogBegun) {
    ASSERT_EQ(unlink(plugin_log.c_str()), 0);
    struct Case {
        const char* what;
        bool diag_folder;
    } cases[] = {{"an empty DiagOutputDir", true}, {"no DiagOutputDir", false}};
    for (const Case& c : cases) {
        if (!c.diag_folder) {
            ASSERT_EQ(rmdir(state.file("DiagOutputDir").c_str()), 0);
        }
        Outcome run = share();
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_EQ(run.err, "velmora: Cannot find log file.\n") << c.what;
        EXPECT_FALSE(kovtest::file_exists(plugin_log)) << c.what;
        EXPECT_FALSE(kovtest::file_exists(archive)) << c.what;
        EXPECT_EQ(kovtest::file_exists(state.file("DiagOutputDir")), c.diag_folder) << c.what;
    }
}

// The host's notes (routes added and removed) travel with the plug-in's log,
// and so does what they held before they last rotated.
TEST_F(VelmoraProgram, TheHostLogGoesIntoTheArchive) {
    const std::string notes = "route 10.98.0.0/16 added on tirnel0\nroute 10.98.0.0/16 removed\n";
    const std::string older = "route 10.97.0.0/16 added on tirnel0\n";
    kovtest::write_file(state.file("DiagOutputDir/tirnel-host.log"), notes);
    kovtest::write_file(state.file("DiagOutputDir/tirnel-host.log.old"), older);
    Outcome run = share();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, archive + "\n");
    EXPECT_EQ(kovtest::run_command("unzip -tq '" + archive + "' >/dev/null"), 0);
    const std::string listed = kovtest::command_output("unzip -l '" + archive + "'");
    EXPECT_NE(listed.find(" KovQvS.log\n"), std::string::npos) << listed;
    EXPECT_NE(listed.find(" tirnel-host.log\n"), std::string::npos) << listed;
    EXPECT_LT(listed.find(" KovQvS.log\n"), listed.find(" tirnel-host.log\n")) << listed;
    EXPECT_EQ(kovtest::command_output("unzip -p '" + archive + "' tirnel-host.log"), notes);
    EXPECT_LT(listed.find(" tirnel-host.log\n"), listed.find(" tirnel-host.log.old\n")) << listed;
    EXPECT_EQ(kovtest::command_output("unzip -p '" + archive + "' tirnel-host.log.old"), older);
}

// A plug-in that cannot be loaded costs only the app's notices: the logs
// are shared all the same.
TEST_F(VelmoraProgram, AMissingPluginCostsOnlyTheNotices) {
    Outcome run = velmora({"share", "--state-dir", state.path(), "--plugin", scratch.file("missing.so")}, scratch);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, archive + "\n");
    EXPECT_EQ(count(run.err, "\n"), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("velmora: the plug-in's log misses the app's start notice: cannot load " +
                                scratch.file("missing.so"),
                            0),
              0u)
        << run.err;
    expect_tools_accept(archive);
    EXPECT_EQ(kovtest::command_output("unzip -p '" + archive + "' KovQvS.log"), "a line the plug-in wrote\n");
}

// A link planted in the archive's place never leads the archive outside:
// taking the state directory removes links inside it (the writer itself
// refuses one that appears later, see the zip writer's unit test), so the
// archive is written in its own place and the link's target stays as it was.
TEST_F(VelmoraProgram, ALinkInThePlaceOfTheArchiveNeverLeadsOutside) {
    kovtest::write_file(scratch.file("target"), "untouched");
    ASSERT_EQ(symlink(scratch.file("target").c_str(), archive.c_str()), 0);
    Outcome run = share();
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, archive + "\n");
    struct stat info {};
    ASSERT_EQ(lstat(archive.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(kovtest::read_file(scratch.file("target")), "untouched");
}

TEST_F(VelmoraProgram, LargeFileGivesZip64Archive) {
    const off_t size = 4294967297;  // 4 GiB and a byte, in holes
    const std::string large = state.file("DiagOutputDir/KovQvS.log.old");
    int fd = open(large.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const bool sized = ftruncate(fd, size) == 0;
    close(fd);
    struct statvfs space{};
    if (!sized || statvfs(state.path().c_str(), &space) != 0 ||
        static_cast<unsigned long long>(space.f_bavail) * space.f_frsize < (64ull << 20)) {
        unlink(large.c_str());
        GTEST_SKIP() << "the file system cannot hold a sparse file of 4 GiB and its archive";
    }
    Outcome run = share();
    unlink(large.c_str());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(kovtest::run_command("unzip -tq '" + archive + "' >/dev/null"), 0);
    // Inflating 4 GiB twice is unzip's job alone.
    const std::string listed = kovtest::zip_listing(archive, false);
    EXPECT_NE(listed.find("\nKovQvS.log.old 4294967297 "), std::string::npos) << listed;
    EXPECT_NE(listed.find(" zip64\n"), std::string::npos) << listed;
}

}  // namespace

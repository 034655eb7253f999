// The proxy script evaluator's system call filter, put on a probe program
// through the evaluator's own code: the calls a script engine needs pass, a
// local socket is refused, and every other call ends the process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The probe is built beside the test programs.
std::string probe_program() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return {};
    const std::string self(path, static_cast<size_t>(length));
    return self.substr(0, self.rfind('/')) + "/kov_syscall_filter_probe";
}

struct ProbeOutcome {
    int status = -1;     // wait status
    std::string output;  // the errno number of a failed call
};

// Runs the probe on one call to its end.
ProbeOutcome probe(const kovtest::TempDir& dir, const std::string& call, const std::string& path) {
    ProbeOutcome outcome;
    const std::string program = probe_program();
    const std::string output = dir.file("probe-output");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> arguments = {program, call, path};
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return outcome;
    while (waitpid(pid, &outcome.status, 0) < 0 && errno == EINTR) {
    }
    outcome.output = kovtest::read_file(output);
    unlink(output.c_str());
    return outcome;
}

TEST(PacSyscallFilter, AllowsWhatTheEngineNeedsAndEndsTheRest) {
    kovtest::TempDir dir;
    const std::string readable = dir.file("readable");
    kovtest::write_file(readable, "x");
    chmod(dir.path().c_str(), 0755);
    enum Expect { Passes, Refused, Ended };
    struct Case {
        const char* call;
        std::string path;
        Expect expect;
    } cases[] = {
        // What a script's evaluation makes: reading files, name look-ups.
        {"read-file", readable, Passes},
        {"udp-socket", "", Passes},
        {"tcp6-socket", "", Passes},
        // The resolver's cache daemon is skipped, not fatal.
        {"local-socket", "", Refused},
        // Everything else.
        {"write-file", dir.file("written"), Ended},
        {"truncate-file", readable, Ended},
        {"remove-file", readable, Ended},
        {"make-folder", dir.file("folder"), Ended},
        {"exec", "/bin/true", Ended},
        {"fork", "", Ended},
        {"thread", "", Ended},
        {"packet-socket", "", Ended},
        {"signal-parent", "", Ended},
        {"raise-limit", "", Ended},
        {"trace", "", Ended},
    };
    for (const Case& c : cases) {
        const ProbeOutcome outcome = probe(dir, c.call, c.path);
        switch (c.expect) {
        case Passes:
            EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
                << c.call << ": status " << outcome.status << ", errno " << outcome.output;
            break;
        case Refused:
            EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 1)
                << c.call << ": status " << outcome.status;
            EXPECT_EQ(outcome.output, std::to_string(EACCES) + "\n") << c.call;
            break;
        case Ended:
            EXPECT_TRUE(WIFSIGNALED(outcome.status) && WTERMSIG(outcome.status) == SIGSYS)
                << c.call << ": status " << outcome.status << ", errno " << outcome.output;
            break;
        }
    }
    // Nothing the ended calls tried is there.
    struct stat info {};
    EXPECT_NE(lstat(dir.file("written").c_str(), &info), 0);
    EXPECT_NE(lstat(dir.file("folder").c_str(), &info), 0);
    EXPECT_EQ(kovtest::read_file(readable), "x");
}

}  // namespace

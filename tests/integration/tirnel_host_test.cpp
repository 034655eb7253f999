// tirnel-host and libtirnel.so as built: the command line, the files the
// host reads and the reasons it gives, its exit statuses and signals (with a
// stub plug-in that chooses the connect's outcome), a connect that fails
// with a one-line reason, and the module's exports.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kovplatform/runtime_classes.h"
#include "pseudo_terminal.h"
#include "service_test_support.h"
#include "stub_plugin_host.h"
#include "test_support.h"

namespace {

using kovtest::ChildProcess;
using kovtest::HostOnTerminal;
using kovtest::HostProcess;

std::string bin(const std::string& name) { return kovtest::output_dir() + "/" + name; }

struct Result {
    int status = -1;
    std::string err;
};

// The host runs in a network namespace of its own with only loopback, where
// creating one is allowed, so that nothing it starts reaches past loopback.
std::string private_network_prefix() {
    static const std::string prefix =
        kovtest::run_command("unshare --net true 2>/dev/null") == 0
            ? "unshare --net sh -c 'ip link set lo up && exec \"$0\" \"$@\"' "
            : "";
    return prefix;
}

Result run_host(const std::string& arguments, const kovtest::TempDir& dir) {
    std::string err_file = dir.file("stderr.txt");
    std::string command = private_network_prefix() + bin("tirnel-host") + " " + arguments + " >/dev/null 2>" + err_file;
    int raw = system(command.c_str());
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.err = kovtest::read_file(err_file);
    return result;
}

// A waiting condition's safety net: reached only when the host misbehaves.
constexpr int kSafetyNetMs = 60000;

bool wait_until(const std::function<bool()>& done) {
    for (int waited = 0; waited < kSafetyNetMs; waited += 10) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

const char kProfile[] = "{\"servers\": [\"127.0.0.1:4443\"]}";

// "connect" with the memory channel, the stub plug-in, the profile
// kProfile in dir and a state directory there.
std::vector<std::string> stub_connect(const kovtest::TempDir& dir) {
    kovtest::write_file(dir.file("profile.json"), kProfile);
    return {"connect", "--channel",   "memory", "--plugin",          KOVTEST_STUB_PLUGIN,
            "--profile", dir.file("profile.json"), "--state-dir", dir.file("state")};
}

TEST(TirnelHost, CommandLine) {
    kovtest::TempDir dir;
    int status = -1;
    std::string help = kovtest::command_output(bin("tirnel-host") + " --help", &status);
    EXPECT_EQ(status, 0);
    for (const char* text : {"--plugin", "--keep-alive", "select INDEX (0 is the first option)", "\n  0 ",
                             "\n  1 ", "\n  2 ", "\n  3 ", "\n  130 ", "--status-interval", "--workers", "USR1", "HUP",
                             "tirnel-host status [--state-dir DIR]", "--version", "--run-dir",
                             "Ctrl-C (or TERM, HUP, QUIT) ended it cleanly", "(with the TUN channel) on this machine",
                             "needs root, or CAP_NET_ADMIN with access to\n                 /dev/net/tun and write access to /run/tirnel",
                             "ALRM, VTALRM, PROF, XCPU, XFSZ, PWR  taken like TERM"})
        EXPECT_NE(help.find(text), std::string::npos) << text;
    // Status 3 names every refusal the README lists for it.
    const size_t status_3 = help.find("\n  3 ");
    ASSERT_NE(status_3, std::string::npos) << help;
    const std::string refusals = help.substr(status_3, help.find("\n  130 ") - status_3);
    for (const char* text : {"refused before the portal was asked anything", "the profile", "the prompt script",
                             "the state directory", "the plug-in", "lacks the privileges",
                             "its interface cannot be made", "the same\n       state directory",
                             "(with the TUN channel) on this machine", "a kernel without nf_tables",
                             "table 7270 or\n       priority 7270 in use by another program",
                             "a VRF device's rule ahead", "routes or rules that cannot be read",
                             "For status: the state\n       directory is missing or refused"})
        EXPECT_NE(refusals.find(text), std::string::npos) << text;
    std::string version = kovtest::command_output(bin("tirnel-host") + " --version", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(std::regex_match(version, std::regex("tirnel-host [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version;
    Result bad = run_host("connect", dir);
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "tirnel-host: connect needs --profile FILE\n");
    Result status_refused = run_host("status --profile p.json", dir);
    EXPECT_EQ(status_refused.status, 2);
    EXPECT_EQ(status_refused.err, "tirnel-host: status takes only --state-dir, not --profile\n");
    for (const char* interval : {"0", "1441", "x", "-1"}) {
        Result refused = run_host(std::string("connect --profile p.json --status-interval ") + interval, dir);
        EXPECT_EQ(refused.status, 2) << interval;
        EXPECT_EQ(refused.err, "tirnel-host: --status-interval takes minutes from 1 to 1440\n") << interval;
    }
    for (const char* workers : {"0", "17", "2x", "-1", ""}) {
        Result refused = run_host(std::string("connect --profile p.json --workers '") + workers + "'", dir);
        EXPECT_EQ(refused.status, 2) << workers;
        EXPECT_EQ(refused.err, "tirnel-host: --workers takes a number from 1 to 16\n") << workers;
    }
}

// What the host refuses before it loads the plug-in: one line naming the
// file and the reason, status 3, and the plug-in never loaded.
TEST(TirnelHost, RefusedInputsNameTheirReason) {
    kovtest::TempDir dir;
    const std::string good = dir.file("profile.json");
    kovtest::write_file(good, kProfile);
    kovtest::write_file(dir.file("bad.json"), "{\"servers\": [1]}");
    kovtest::write_file(dir.file("port.json"), "{\"servers\": [\"portal.test:70000\"]}");
    kovtest::write_file(dir.file("empty.json"), "{\"servers\": []}");
    kovtest::write_file(dir.file("control.json"), "{\"servers\": [\"portal\\u0001.test\"]}");
    kovtest::write_file(dir.file("bad-prompts.txt"), "answer yes\n");
    kovtest::write_file(dir.file("a-file"), "not a directory");
    ASSERT_EQ(mkdir(dir.file("adir").c_str(), 0700), 0);
    struct Case {
        std::string arguments;
        std::string line;
    } cases[] = {
        {"--profile " + dir.file("none.json"),
         "profile " + dir.file("none.json") + " refused: cannot open it: No such file or directory"},
        {"--profile " + dir.file("adir"), "profile " + dir.file("adir") + " refused: it is a directory, not a file"},
        {"--profile " + dir.file("bad.json"),
         "profile " + dir.file("bad.json") + " refused: \"servers\" entry 1 is not a string"},
        {"--profile " + dir.file("port.json"), "profile " + dir.file("port.json") +
                                                   " refused: \"servers\" entry 1 has port \"70000\", not a port "
                                                   "from 1 to 65535"},
        {"--profile " + dir.file("empty.json"),
         "profile " + dir.file("empty.json") +
             " refused: the VPN profile gives no portal address: name it in \"servers\", e.g. {\"servers\": "
             "[\"vpn.example.com\"]}"},
        // The entry's control character is escaped once.
        {"--profile " + dir.file("control.json"),
         "profile " + dir.file("control.json") + " refused: \"servers\" entry 1 \"portal\\x01.test\" holds a control "
                                                 "character"},
        {"--profile " + good + " --prompts " + dir.file("adir"),
         "prompt script " + dir.file("adir") + " refused: it is a directory, not a file"},
        {"--profile " + good + " --prompts " + dir.file("bad-prompts.txt"),
         "prompt script " + dir.file("bad-prompts.txt") +
             " refused: line 1: unknown answer kind (text, select, sso or cancel expected)"},
        {"--profile " + good + " --state-dir " + dir.file("a-file"),
         "state directory " + dir.file("a-file") + " cannot be used: Not a directory"},
        {"--profile " + good + " --state-dir " + dir.file("a-file") + "/state",
         "state directory " + dir.file("a-file") + "/state cannot be used: "},
    };
    for (const Case& c : cases) {
        Result result = run_host("connect --channel memory --plugin " + dir.file("no-plugin.so") + " " + c.arguments +
                                     (c.arguments.find("--state-dir") == std::string::npos
                                          ? " --state-dir " + dir.file("state")
                                          : std::string()),
                                 dir);
        EXPECT_EQ(result.status, 3) << c.arguments;
        if (c.line.back() == ' ') {
            // The platform names the reason in its own words.
            EXPECT_EQ(result.err.rfind("tirnel-host: " + c.line, 0), 0u) << result.err;
            EXPECT_NE(result.err.find("Not a directory"), std::string::npos) << result.err;
            EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
        } else {
            EXPECT_EQ(result.err, "tirnel-host: " + c.line + "\n") << c.arguments;
        }
    }
}

// The profile or prompt script is a FIFO that no one writes: Ctrl-C and
// SIGTERM end the wait (status 130 and why).
TEST(TirnelHost, SignalsEndTheWaitForAFileWriter) {
    kovtest::TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    kovtest::write_file(dir.file("profile.json"), kProfile);
    struct Case {
        std::vector<std::string> arguments;
        int signal;
        std::string line;
    } cases[] = {
        {{"connect", "--profile", fifo}, SIGINT, "interrupted while reading the profile " + fifo},
        {{"connect", "--profile", dir.file("profile.json"), "--prompts", fifo}, SIGTERM,
         "interrupted while reading the prompt script " + fifo},
    };
    int run = 0;
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        for (const char* more : {"--channel", "memory", "--state-dir"})
            arguments.push_back(more);
        arguments.push_back(dir.file("state"));
        HostProcess host(arguments, dir.file("stderr-" + std::to_string(run++) + ".txt"));
        ASSERT_TRUE(wait_until([&] { return host.has_open(fifo); })) << c.line;
        host.send_signal(c.signal);
        EXPECT_EQ(host.exit_status(), 130) << c.line;
        EXPECT_EQ(host.err(), "tirnel-host: " + c.line + "\n");
    }
}

// The exit statuses of a connection, with a plug-in whose connect comes up,
// fails or never comes up; every stop signal ends it cleanly, saying
// "disconnecting..." first.
TEST(TirnelHost, ExitStatusesOfTheConnection) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("profile.json"), kProfile);
    const std::string up = "tirnel-host: connected; Ctrl-C disconnects\n";
    const std::string disconnected = "tirnel-host: disconnected after ";
    const std::string not_up = "tirnel-host: interrupted before the connection came up\n";
    struct Case {
        const char* outcome;
        int signal;              // sent once `ready` is on standard error; 0: none
        std::string ready;
        int status;
        std::string last_line;   // the start of the last line
    } cases[] = {
        {"up", SIGINT, up, 0, disconnected},
        {"up", SIGTERM, up, 0, disconnected},
        {"up", SIGHUP, up, 0, disconnected},
        {"up", SIGQUIT, up, 0, disconnected},
        {"wait", SIGINT, "stub: connecting\n", 130, not_up},
        {"wait", SIGHUP, "stub: connecting\n", 130, not_up},
        {"fail", 0, "", 1, "tirnel-host: connection ended: stub refused the connection\n"},
    };
    int run = 0;
    for (const Case& c : cases) {
        // A file per run: the wait for `ready` must not read an earlier run's.
        HostProcess host({"connect", "--channel", "memory", "--plugin", KOVTEST_STUB_PLUGIN, "--profile",
                          dir.file("profile.json"), "--state-dir", dir.file("state")},
                         dir.file("stderr-" + std::to_string(run++) + ".txt"), c.outcome);
        if (c.signal) {
            ASSERT_TRUE(wait_until([&] { return host.err_contains(c.ready); })) << c.outcome << host.err();
            host.send_signal(c.signal);
        }
        EXPECT_EQ(host.exit_status(), c.status) << c.outcome << " " << c.signal;
        std::string err = host.err();
        ASSERT_FALSE(err.empty());
        const size_t last = err.rfind('\n', err.size() - 2);
        EXPECT_EQ(err.substr(last == std::string::npos ? 0 : last + 1).rfind(c.last_line, 0), 0u)
            << c.outcome << " " << c.signal << ": " << err;
        if (c.signal) {
            EXPECT_TRUE(host.err_contains("tirnel-host: disconnecting... (")) << err;
        }
    }
}

// SIGUSR1 prints one status line, before and after the connection is up;
// SIGPIPE and SIGUSR2 change nothing.
TEST(TirnelHost, StatusLineOnSigusr1AndHarmlessSignals) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("profile.json"), kProfile);
    HostProcess waiting({"connect", "--channel", "memory", "--plugin", KOVTEST_STUB_PLUGIN, "--profile",
                         dir.file("profile.json"), "--state-dir", dir.file("state-wait")},
                        dir.file("stderr-wait.txt"), "wait");
    ASSERT_TRUE(wait_until([&] { return waiting.err_contains("stub: connecting\n"); })) << waiting.err();
    waiting.send_signal(SIGUSR1);
    EXPECT_TRUE(wait_until([&] { return waiting.err_contains("tirnel-host: status: connecting (starting the client)\n"); }))
        << waiting.err();
    waiting.send_signal(SIGINT);
    EXPECT_EQ(waiting.exit_status(), 130);

    HostProcess host({"connect", "--channel", "memory", "--plugin", KOVTEST_STUB_PLUGIN, "--profile",
                      dir.file("profile.json"), "--state-dir", dir.file("state")},
                     dir.file("stderr.txt"), "up");
    ASSERT_TRUE(wait_until([&] { return host.err_contains("tirnel-host: connected"); })) << host.err();
    host.send_signal(SIGPIPE);
    host.send_signal(SIGUSR2);
    host.send_signal(SIGUSR1);
    // The traffic as the ending line counts it: what the interface carried.
    EXPECT_TRUE(wait_until([&] {
        return host.err_contains(
            "tirnel-host: status: stub status: up, sent 0 packets (0 bytes), received 0 packets (0 bytes)\n");
    })) << host.err();
    host.send_signal(SIGINT);
    EXPECT_EQ(host.exit_status(), 0) << host.err();
}

// "tirnel-host status" prints, in the shell that asks, the status line of
// the host that holds the state directory's lock (the stage of a connect
// that is not up yet, then the connection's) and signals no process: with
// no host running it says so, whatever process id the lock file names.
TEST(TirnelHost, StatusCommandAsksTheRunningHostOnly) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("profile.json"), kProfile);
    const std::string state = dir.file("state");
    const auto ask = [&](const std::string& state_dir) {
        Result result;
        result.err = kovtest::command_output(bin("tirnel-host") + " status --state-dir " + state_dir + " 2>&1",
                                             &result.status);
        return result;
    };
    Result missing = ask(dir.file("mistyped"));
    EXPECT_EQ(missing.status, 3);
    EXPECT_EQ(missing.err, "tirnel-host: state directory " + dir.file("mistyped") + " does not exist\n");
    EXPECT_FALSE(kovtest::file_exists(dir.file("mistyped"))) << "a mistyped state directory is not made";

    const std::vector<std::string> arguments{"connect", "--channel", "memory", "--plugin", KOVTEST_STUB_PLUGIN,
                                             "--profile", dir.file("profile.json"), "--state-dir", state};
    for (const char* outcome : {"gateway", "up"}) {
        SCOPED_TRACE(outcome);
        HostProcess host(arguments, dir.file(std::string("stderr-") + outcome + ".txt"), outcome);
        const std::string ready = outcome == std::string("up") ? "tirnel-host: connected"
                                                                : "tirnel-host: logging in to gateway gw.stub...\n";
        ASSERT_TRUE(wait_until([&] { return host.err_contains(ready); })) << host.err();
        const std::string before = host.err();
        Result asked = ask(state);
        EXPECT_EQ(asked.status, 0) << asked.err;
        EXPECT_EQ(asked.err, outcome == std::string("up")
                                 ? "status: stub status: up, sent 0 packets (0 bytes), received 0 packets (0 bytes)\n"
                                 : "status: logging in to gateway gw.stub\n");
        EXPECT_EQ(host.err(), before) << "the host answers the asker, not its own terminal";
        EXPECT_EQ(kovtest::read_file(state + "/tirnel-host.lock"), "") << "the lock file names no process";
        host.send_signal(SIGINT);
        EXPECT_EQ(host.exit_status(), outcome == std::string("up") ? 0 : 130) << host.err();
    }
    EXPECT_FALSE(kovtest::file_exists(state + "/tirnel-host.status"));

    // A lock file naming a live process (as one of a killed host would once
    // its id is reused): that process hears nothing.
    kovtest::ChildProcess bystander;
    ASSERT_TRUE(bystander.start({"sleep", "600"}));
    kovtest::write_file(state + "/tirnel-host.lock", std::to_string(bystander.pid()) + "\n");
    ASSERT_EQ(chmod((state + "/tirnel-host.lock").c_str(), 0600), 0);
    Result none = ask(state);
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "tirnel-host: no tirnel-host runs with the state directory " + state + "\n");
    EXPECT_TRUE(bystander.running());
    bystander.kill_now();
}

// A state directory in a folder that another user could rename entries in
// (theirs, or writable by all): that user could swap it for a folder of
// theirs, with a host of theirs answering there, between the check and the
// question. Root's "tirnel-host status" and its host refuse it by name.
TEST(TirnelHost, AStateDirectoryOthersCouldSwapIsRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give a folder to another user";
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("profile.json"), kProfile);
    const struct {
        const char* name;
        uid_t owner;
        mode_t mode;
        const char* fault;
    } cases[] = {
        {"another user's folder", 65534, 0755, "belongs to user 65534"},
        {"a folder writable by all", 0, 0777, "is writable by other users"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shared = dir.file(std::string("shared-") + std::to_string(c.owner));
        const std::string state = shared + "/state";
        ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
        ASSERT_EQ(chown(shared.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(shared.c_str(), c.mode), 0);
        const std::string fault = "its folder " + shared + " " + c.fault;
        Result asked;
        asked.err =
            kovtest::command_output(bin("tirnel-host") + " status --state-dir " + state + " 2>&1", &asked.status);
        EXPECT_EQ(asked.status, 3);
        EXPECT_EQ(asked.err, "tirnel-host: state directory " + state + " refused: " + fault + "\n");
        Result host = run_host("connect --channel memory --plugin " + dir.file("no-plugin.so") + " --profile " +
                                   dir.file("profile.json") + " --state-dir " + state,
                               dir);
        EXPECT_EQ(host.status, 3);
        EXPECT_EQ(host.err, "tirnel-host: state directory " + state + " cannot be used: " + fault + "\n");
        EXPECT_FALSE(kovtest::file_exists(state + "/tirnel-host.lock"));
    }
}

// A second stop signal while the disconnect hangs (a logout that does not
// come back) ends the host at once with its reason; a second hang-up (a
// closing terminal sends more than one) does not.
TEST(TirnelHost, ASecondStopSignalWhileDisconnectingExitsAtOnce) {
    kovtest::TempDir dir;
    HostProcess host(stub_connect(dir), dir.file("stderr.txt"), "up", "hang");
    ASSERT_TRUE(wait_until([&] { return host.err_contains("tirnel-host: connected"); })) << host.err();
    host.send_signal(SIGHUP);
    ASSERT_TRUE(wait_until([&] { return host.err_contains("tirnel-host: disconnecting... (SIGHUP"); }))
        << host.err();
    host.send_signal(SIGHUP);
    host.send_signal(SIGUSR1);  // taken after the hang-up
    ASSERT_TRUE(wait_until([&] { return host.err_contains("tirnel-host: status: disconnecting\n"); })) << host.err();
    EXPECT_TRUE(host.running()) << "a second hang-up ended the host";
    host.send_signal(SIGINT);
    EXPECT_EQ(host.exit_status(), 130);
    const std::string last =
        "tirnel-host: interrupted again (Ctrl-C (SIGINT)) while disconnecting: interface and routes removed, logout "
        "skipped\n";
    std::string err = host.err();
    ASSERT_GE(err.size(), last.size()) << err;
    EXPECT_EQ(err.substr(err.size() - last.size()), last);
}

// After the session's own failure the host disconnects by itself; the
// user's one interrupt while that disconnect hangs is their first, not a
// second: it ends the host at once, and the failure keeps its status and
// stays named.
TEST(TirnelHost, AnInterruptAfterTheSessionsOwnFailureKeepsItsStatus) {
    kovtest::TempDir dir;
    const std::string failure = "tirnel-host: connection ended: stub refused the connection\n";
    HostProcess host(stub_connect(dir), dir.file("stderr.txt"), "fail", "hang");
    ASSERT_TRUE(wait_until([&] { return host.err_contains(failure); })) << host.err();
    host.send_signal(SIGINT);
    EXPECT_EQ(host.exit_status(), 1) << "the failure's status";
    EXPECT_EQ(host.err(), "stub: connecting\n" + failure +
                              "tirnel-host: interrupted (Ctrl-C (SIGINT)) while disconnecting after the failure: "
                              "interface and routes removed, logout skipped\n");
}

// Ctrl-C typed at a password prompt, or the terminal's hang-up: the prompt
// ends at once, the host disconnects and exits with its interrupt status,
// and the terminal echoes again. The host's line starts a line of its own,
// not the one the prompt's label left open.
TEST(TirnelHost, StopAtAPasswordPromptCancelsItAndRestoresTheTerminal) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("profile.json"), kProfile);
    struct Case {
        const char* keys;  // typed at the prompt; null: SIGHUP instead
        std::string reason;
    } cases[] = {{"\x03", "Ctrl-C (SIGINT)"}, {nullptr, "SIGHUP (the terminal was closed)"}};
    for (const Case& c : cases) {
        HostOnTerminal host({"connect", "--channel", "memory", "--plugin", KOVTEST_STUB_PLUGIN, "--profile",
                             dir.file("profile.json"), "--state-dir", dir.file("state")},
                            "prompt");
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(wait_until([&] { return host.shows("Password: "); })) << host.screen();
        ASSERT_TRUE(wait_until([&] { return !host.echo_on(); })) << "a hidden input is read without echo";
        if (c.keys)
            host.type(c.keys);
        else
            host.send_signal(SIGHUP);
        EXPECT_EQ(host.exit_status(), 130) << c.reason << ": " << host.screen();
        EXPECT_TRUE(host.shows("\ntirnel-host: disconnecting... (" + c.reason + ")")) << host.screen();
        EXPECT_TRUE(host.shows("tirnel-host: interrupted before the connection came up")) << host.screen();
        EXPECT_TRUE(host.echo_on()) << c.reason;
    }
}

// Two hosts on one state directory: the second refuses to start; once the
// first has ended, a new one may.
TEST(TirnelHost, OneHostPerStateDirectory) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("profile.json"), kProfile);
    const std::vector<std::string> arguments{"connect", "--channel", "memory", "--plugin", KOVTEST_STUB_PLUGIN,
                                             "--profile", dir.file("profile.json"), "--state-dir", dir.file("state")};
    {
        HostProcess first(arguments, dir.file("stderr-1.txt"), "up");
        ASSERT_TRUE(wait_until([&] { return first.err_contains("tirnel-host: connected"); })) << first.err();
        HostProcess second(arguments, dir.file("stderr-2.txt"), "up");
        EXPECT_EQ(second.exit_status(), 3);
        EXPECT_EQ(second.err(), "tirnel-host: already running with this state directory " + dir.file("state") +
                                    " (process " + std::to_string(first.pid()) + ")\n");
        struct stat info{};
        ASSERT_EQ(lstat(dir.file("state/tirnel-host.lock").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        first.send_signal(SIGINT);
        EXPECT_EQ(first.exit_status(), 0);
    }
    HostProcess third(arguments, dir.file("stderr-3.txt"), "up");
    ASSERT_TRUE(wait_until([&] { return third.err_contains("tirnel-host: connected"); })) << third.err();
    third.send_signal(SIGINT);
    EXPECT_EQ(third.exit_status(), 0);
}

TEST(TirnelHost, ConnectFailureEndsWithOneLineReason) {
    kovtest::TempDir dir;
    kovtest::write_file(dir.file("profile.json"),
                        "{\"servers\": [\"127.0.0.1:4443\"], \"custom_configuration\": \"<pluginschema><credentials>"
                        "<credential><user>demo</user><pass>Demo-Secret</pass></credential></credentials>"
                        "</pluginschema>\"}");
    kovtest::write_file(dir.file("prompts.txt"), "# no prompt expected\n");
    kovtest::keep_probes_local_in(dir.file("state"));
    Result result = run_host("connect --channel memory --profile " + dir.file("profile.json") + " --state-dir " +
                                 dir.file("state") + " --prompts " + dir.file("prompts.txt"),
                             dir);
    EXPECT_EQ(result.status, 1);
    // The stage the connect reached, then one line for the ending.
    const std::string stage = "tirnel-host: connecting to portal 127.0.0.1:4443...\n";
    ASSERT_EQ(result.err.rfind(stage, 0), 0u) << result.err;
    const std::string ending = result.err.substr(stage.size());
    EXPECT_EQ(ending.rfind("tirnel-host: connection ended: ", 0), 0u) << result.err;
    EXPECT_EQ(ending.find('\n'), ending.size() - 1) << result.err;
    std::string log = kovtest::read_file(dir.file("state/DiagOutputDir/KovQvS.log"));
    EXPECT_NE(log.find("StartKovAgent entered"), std::string::npos);
    EXPECT_NE(log.find("StopKovAgent finished"), std::string::npos);
    EXPECT_EQ(log.find("Demo-Secret"), std::string::npos);
}

TEST(TirnelHost, ModuleExportsTheActivationEntryAndCjson) {
    void* handle = dlopen(bin("libtirnel.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    auto get_factory = reinterpret_cast<kovplatform::DllGetActivationFactoryFunction>(
        dlsym(handle, "DllGetActivationFactory"));
    ASSERT_NE(get_factory, nullptr);
    EXPECT_NE(dlsym(handle, "DllCanUnloadNow"), nullptr);
    EXPECT_EQ(dlsym(handle, "kov_log_printf"), nullptr);
    EXPECT_EQ(dlsym(handle, "_ZN10TirnelImpl7ConnectERKSt10shared_ptrIN11kovplatform10VpnChannelEE"), nullptr);
    std::shared_ptr<kovplatform::ActivationFactory> factory;
    ASSERT_EQ(get_factory("Tirnel.TirnelImpl", &factory), 0u);
    auto statics = std::static_pointer_cast<kovplatform::PlugInStaticsFactory>(factory);
    EXPECT_EQ(statics->rotate_log_file(), 0);
    EXPECT_EQ(statics->load_localization_string("Gateway"), "Gateway");
    EXPECT_EQ(get_factory("Tirnel.Missing", &factory), kovplatform::kErrorClassNotAvailable);
    ASSERT_EQ(get_factory("Tirnel.VpnBackgroundTask", &factory), 0u);
    EXPECT_NE(factory->activate_instance(), nullptr);
    // The cJSON API is reached by name through the module.
    using Parse = void* (*)(const char*);
    using Delete = void (*)(void*);
    auto parse = reinterpret_cast<Parse>(dlsym(handle, "cJSON_Parse"));
    auto destroy = reinterpret_cast<Delete>(dlsym(handle, "cJSON_Delete"));
    ASSERT_TRUE(parse && destroy);
    void* json = parse("{\"a\":1}");
    EXPECT_NE(json, nullptr);
    destroy(json);
}

}  // namespace

// PAC scripts evaluated by the evaluator program: the answer for a URL, the
// first usable entry of an answer, scripts that fail, loop or are too large,
// and the process the evaluator runs in (nothing of its parent's, its own
// session, limits, no root rights).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kovplatform/pac_script.h"
#include "process_table.h"
#include "test_support.h"

using kovplatform::pac_find_proxy;
using kovplatform::pac_first_choice;

// The sanitizers' shadow memory rules out an address-space limit. GCC names
// a sanitized build with a macro, clang through __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KOV_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KOV_TEST_SANITIZED 1
#endif
#endif
#ifndef KOV_TEST_SANITIZED
#define KOV_TEST_SANITIZED 0
#endif

namespace {

const char kLoopingScript[] = "function FindProxyForURL(u, h) { for (;;) {} }";

TEST(PacScript, EvaluatesFindProxyForUrl) {
    const std::string script =
        "function FindProxyForURL(url, host) {\n"
        "  if (dnsDomainIs(host, \".direct.test\") || shExpMatch(url, \"*/open/*\")) return \"DIRECT\";\n"
        "  return \"PROXY 127.0.0.1:3128; DIRECT\";\n"
        "}\n";
    EXPECT_EQ(pac_find_proxy(script, "https://portal.test/tavro/prelogin.esp", "portal.test").answer,
              "PROXY 127.0.0.1:3128; DIRECT");
    EXPECT_EQ(pac_find_proxy(script, "https://a.direct.test/x", "a.direct.test").answer, "DIRECT");
    EXPECT_EQ(pac_find_proxy(script, "https://p.test/open/x", "p.test").answer, "DIRECT");
}

TEST(PacScript, ScriptsThatGiveNoAnswer) {
    const std::string direct = "function FindProxyForURL(u, h) { return \"DIRECT\"; }";
    struct Case {
        std::string script;
        std::string url;
        std::string failure;  // a part of the reason
    } cases[] = {
        {"", "https://p.test/", "empty"},
        {"function FindProxyForURL(url, host) { return ", "https://p.test/", "does not parse"},
        {"function Other() { return \"DIRECT\"; }", "https://p.test/", "no answer"},
        {"function FindProxyForURL(url, host) { throw 1; }", "https://p.test/", "no answer"},
        {direct + std::string(1, '\0'), "https://p.test/", "NUL"},
        {std::string(kovplatform::kMaxPacScriptBytes + 1, ' '), "https://p.test/", "too large"},
        // An answer above 4 KiB is refused whole, not cut.
        {"function FindProxyForURL(u, h) { return new Array(2000).join(\"PROXY a.test:1;\"); }", "https://p.test/",
         "larger than 4096 bytes"},
        // The URL goes to the evaluator on one line.
        {direct, "https://p.test/\nX", "control character"},
        {direct, "", "empty"},
    };
    for (const Case& c : cases) {
        kovplatform::PacEvaluation result = pac_find_proxy(c.script, c.url, "p.test");
        EXPECT_FALSE(result.answer) << c.failure;
        EXPECT_NE(result.failure.find(c.failure), std::string::npos) << result.failure;
        EXPECT_FALSE(result.cancelled);
    }
    // A script that never ends is ended by the time-out.
    kovplatform::PacEvaluationOptions options;
    options.timeout = std::chrono::milliseconds(300);
    kovplatform::PacEvaluation looped = pac_find_proxy(kLoopingScript, "https://p.test/", "p.test", options);
    EXPECT_FALSE(looped.answer);
    EXPECT_NE(looped.failure.find("no answer within 300 ms"), std::string::npos) << looped.failure;
    EXPECT_TRUE(kovtest::child_processes(getpid()).empty()) << "the evaluator is reaped";
}

// Without its program there is no answer, and the reason names where it was
// looked for.
TEST(PacScript, MissingEvaluatorIsNamed) {
    kovtest::TempDir dir;
    const std::string missing = dir.file("tirnel-pac-evaluator");
    kovplatform::set_pac_evaluator_program(missing);
    kovplatform::PacEvaluation result =
        pac_find_proxy("function FindProxyForURL(u, h) { return \"DIRECT\"; }", "https://p.test/", "p.test");
    kovplatform::set_pac_evaluator_program(kovtest::output_dir() + "/tirnel-pac-evaluator");
    EXPECT_FALSE(result.answer);
    EXPECT_NE(result.failure.find(missing), std::string::npos) << result.failure;
}

// What the evaluator has while it runs a script: of its parent's nothing
// (no descriptor beyond its input, output and error, no environment, no
// ignored or blocked signal), a session of its own, no root rights, and its
// limits. The cancel descriptor ends it.
TEST(PacScript, EvaluatorRunsConfined) {
    // What a parent could pass on: an ignored and a blocked signal, a
    // descriptor without close-on-exec, its environment.
    struct sigaction ignore = {}, previous = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous), 0);
    const int inheritable = dup(2);
    // The evaluation on a thread of its own, cancelled and joined at scope
    // end whatever the checks find.
    struct Evaluation {
        int cancel = eventfd(0, EFD_CLOEXEC);
        std::optional<kovplatform::PacEvaluation> result;
        std::thread thread{[this] {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGUSR1);
            pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            kovplatform::PacEvaluationOptions options;
            options.timeout = std::chrono::minutes(10);
            options.cancel_fd = cancel;
            result = pac_find_proxy(kLoopingScript, "https://p.test/", "p.test", options);
        }};
        void end() {
            if (!thread.joinable())
                return;
            const uint64_t one = 1;
            ssize_t ignored = write(cancel, &one, sizeof one);
            (void)ignored;
            thread.join();
        }
        ~Evaluation() {
            end();
            close(cancel);
        }
    } evaluation;
    // Confined: its limits are set last, before it reads the script.
    pid_t evaluator = -1;
    EXPECT_TRUE(kovtest::wait_until([&] {
        for (pid_t child : kovtest::child_processes(getpid()))
            if (kovtest::process_limit(child, "Max file size") == "0 0")
                evaluator = child;
        return evaluator > 0;
    }));
    if (evaluator > 0) {
        // The file-size limit is among the first steps, the system call
        // filter the last: wait for it before reading the rest.
        kovtest::wait_until([&] { return kovtest::process_status(evaluator, "Seccomp") == "2"; });
        // The script engine opens and closes files of its own as it starts
        // (the time zone): those come and go, an inherited descriptor stays.
        std::vector<std::string> descriptors;
        kovtest::wait_until([&] {
            descriptors = kovtest::open_descriptors(evaluator);
            std::sort(descriptors.begin(), descriptors.end());
            return descriptors == std::vector<std::string>{"0", "1", "2"};
        });
        EXPECT_EQ(descriptors, (std::vector<std::string>{"0", "1", "2"}));
        EXPECT_EQ(kovtest::process_file(evaluator, "environ"), "");
        // Signals 1 to 31 (the C library keeps two real-time signals of
        // its own ignored across the start).
        const auto mask = [&](const char* name) {
            return std::strtoull(kovtest::process_status(evaluator, name).c_str(), nullptr, 16);
        };
        EXPECT_EQ(mask("SigIgn") & 0x7fffffffu, 0u);
        EXPECT_EQ(mask("SigBlk"), 0u);
        EXPECT_EQ(kovtest::process_session(evaluator), evaluator);
        EXPECT_EQ(kovtest::process_group(evaluator), evaluator);
        const std::string uid = getuid() == 0 ? "65534" : std::to_string(getuid());
        EXPECT_EQ(kovtest::process_status(evaluator, "Uid"), uid + " " + uid + " " + uid + " " + uid);
        if (getuid() == 0) {
            EXPECT_EQ(kovtest::process_status(evaluator, "Gid"), "65534 65534 65534 65534");
            EXPECT_EQ(kovtest::process_status(evaluator, "Groups"), "");
        }
        EXPECT_EQ(kovtest::process_limit(evaluator, "Max cpu time"), "10 11");
        EXPECT_EQ(kovtest::process_limit(evaluator, "Max open files"), "32 32");
        EXPECT_EQ(kovtest::process_limit(evaluator, "Max core file size"), "0 0");
        EXPECT_EQ(kovtest::process_limit(evaluator, "Max processes"), "0 0");
        // No new privileges, and a system call filter (mode 2).
        EXPECT_EQ(kovtest::process_status(evaluator, "NoNewPrivs"), "1");
        EXPECT_EQ(kovtest::process_status(evaluator, "Seccomp"), "2");
#if !KOV_TEST_SANITIZED
        EXPECT_EQ(kovtest::process_limit(evaluator, "Max address space"), "536870912 536870912");
#endif
    }
    evaluation.end();
    close(inheritable);
    sigaction(SIGUSR2, &previous, nullptr);
    ASSERT_TRUE(evaluation.result);
    EXPECT_FALSE(evaluation.result->answer);
    EXPECT_TRUE(evaluation.result->cancelled) << evaluation.result->failure;
    EXPECT_TRUE(kovtest::child_processes(getpid()).empty()) << "the evaluator is reaped";
}

// An evaluator that makes a call its filter forbids ends with SIGSYS: a
// failed script whose reason says so.
TEST(PacScript, EvaluatorEndedByItsFilterIsNamed) {
    kovtest::TempDir dir;
    const std::string program = dir.file("tirnel-pac-evaluator");
    kovtest::write_file(program, "#!/bin/sh\nkill -SYS $$\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    kovplatform::set_pac_evaluator_program(program);
    kovplatform::PacEvaluation result =
        pac_find_proxy("function FindProxyForURL(u, h) { return \"DIRECT\"; }", "https://p.test/", "p.test");
    kovplatform::set_pac_evaluator_program(kovtest::output_dir() + "/tirnel-pac-evaluator");
    EXPECT_FALSE(result.answer);
    EXPECT_NE(result.failure.find("ended by its system call filter"), std::string::npos) << result.failure;
}

// Root starts only an evaluator that root alone can change: the program and
// its folder owned by root, writable by neither group nor others.
TEST(PacScript, RootRunsOnlyAnEvaluatorRootControls) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the check holds for root only";
    const std::string direct = "function FindProxyForURL(u, h) { return \"DIRECT\"; }";
    const std::string built = kovtest::read_file(kovtest::output_dir() + "/tirnel-pac-evaluator");
    ASSERT_FALSE(built.empty());
    struct Case {
        const char* what;
        uid_t file_owner;
        mode_t file_mode;
        gid_t folder_group;
        uid_t folder_owner;
        mode_t folder_mode;
        const char* failure;  // empty: it runs
    } cases[] = {
        {"root's", 0, 0755, 0, 0, 0755, ""},
        {"file of another user", 65534, 0755, 0, 0, 0755, "/bin/tirnel-pac-evaluator is not run as root: it is owned by user 65534"},
        {"group-writable file", 0, 0775, 0, 0, 0755, "/bin/tirnel-pac-evaluator is not run as root: it is writable by its group or others"},
        {"folder of another user", 0, 0755, 0, 65534, 0755, "is not run as root: its folder "},
        {"group-writable folder", 0, 0755, 65534, 0, 0775, "/bin is writable by its group or others"},
        {"folder writable by all", 0, 0755, 0, 0, 01777, "/bin is writable by its group or others"},
    };
    for (const Case& c : cases) {
        kovtest::TempDir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string folder = dir.file("bin");
        const std::string program = folder + "/tirnel-pac-evaluator";
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        kovtest::write_file(program, built);
        ASSERT_EQ(chown(program.c_str(), c.file_owner, 0), 0);
        ASSERT_EQ(chmod(program.c_str(), c.file_mode), 0);
        ASSERT_EQ(chown(folder.c_str(), c.folder_owner, c.folder_group), 0);
        ASSERT_EQ(chmod(folder.c_str(), c.folder_mode), 0);
        // Reached through a link, the file itself is examined.
        const std::string link = dir.file("evaluator-link");
        ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
        kovplatform::set_pac_evaluator_program(link);
        kovplatform::PacEvaluation result = pac_find_proxy(direct, "https://p.test/", "p.test");
        kovplatform::set_pac_evaluator_program(kovtest::output_dir() + "/tirnel-pac-evaluator");
        if (*c.failure == '\0') {
            EXPECT_EQ(result.answer, "DIRECT") << c.what << ": " << result.failure;
            continue;
        }
        EXPECT_FALSE(result.answer) << c.what;
        EXPECT_NE(result.failure.find(c.failure), std::string::npos) << c.what << ": " << result.failure;
        EXPECT_NE(result.failure.find(program), std::string::npos) << c.what << ": " << result.failure;
    }
    EXPECT_TRUE(kovtest::child_processes(getpid()).empty()) << "no evaluator was left";
}

TEST(PacScript, FirstUsableChoice) {
    struct Case {
        const char* answer;
        bool usable;
        bool direct;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"DIRECT", true, true, "", 0},
        {"PROXY p.test:8080; DIRECT", true, false, "p.test", 8080},
        {"  proxy 10.0.0.1:3128 ", true, false, "10.0.0.1", 3128},
        {"SOCKS s.test:1080; HTTP h.test:80", true, false, "h.test", 80},
        {"PROXY [fd00::1]:8080", true, false, "fd00::1", 8080},
        {"PROXY p.test; DIRECT", true, true, "", 0},  // no port: passed over
        {"PROXY p.test:0; PROXY p.test:70000", false, false, "", 0},
        {"PROXY a b:1", false, false, "", 0},
        {"HTTPS h.test:443", false, false, "", 0},
        {"", false, false, "", 0},
    };
    for (const Case& c : cases) {
        auto choice = pac_first_choice(c.answer);
        ASSERT_EQ(choice.has_value(), c.usable) << c.answer;
        if (!choice)
            continue;
        EXPECT_EQ(choice->direct, c.direct) << c.answer;
        EXPECT_EQ(choice->host, c.host) << c.answer;
        EXPECT_EQ(choice->port, c.port) << c.answer;
    }
}

}  // namespace

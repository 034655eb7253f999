// Proxy scripts evaluated while tirnel-host runs a plug-in (the stub
// plug-in, which evaluates a script through the platform layer as it
// connects): the script's answer comes back; a host that is killed while a
// script loops leaves no evaluator behind and the next host starts; one
// Ctrl-C while a script runs is one stop signal, and the disconnect runs.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

#include "process_table.h"
#include "stub_plugin_host.h"
#include "test_support.h"

namespace {

using kovtest::HostOnTerminal;
using kovtest::HostProcess;

const char kProfile[] = "{\"servers\": [\"127.0.0.1:4443\"]}";
const char kLoopingScript[] = "function FindProxyForURL(u, h) { for (;;) {} }";

class TirnelHostPacTest : public ::testing::Test {
protected:
    void SetUp() override { kovtest::write_file(dir_.file("profile.json"), kProfile); }

    std::vector<std::string> arguments() const {
        return {"connect", "--channel", "memory", "--plugin", KOVTEST_STUB_PLUGIN, "--profile",
                dir_.file("profile.json"), "--state-dir", dir_.file("state")};
    }
    // The stub's choice of script, written to a file of its own.
    std::vector<std::string> script(const std::string& text) const {
        kovtest::write_file(dir_.file("proxy.pac"), text);
        return {"KOVTEST_STUB_PAC_SCRIPT=" + dir_.file("proxy.pac")};
    }

    kovtest::TempDir dir_;
};

TEST_F(TirnelHostPacTest, TheScriptsAnswerComesBack) {
    struct Case {
        std::string script;
        std::string line;  // on standard error
        int status;        // after the stop signal, if the connection comes up
    } cases[] = {
        {"function FindProxyForURL(u, h) { return h == \"portal.test\" ? \"PROXY 127.0.0.1:3128; DIRECT\" : "
         "\"DIRECT\"; }",
         "stub: proxy script answer: PROXY 127.0.0.1:3128; DIRECT\n", 0},
        {"function FindProxyForURL(u, h) { throw 1; }",
         "stub: proxy script gave no answer: FindProxyForURL gave no answer", 1},
    };
    int run = 0;
    for (const Case& c : cases) {
        HostProcess host(arguments(), dir_.file("stderr-" + std::to_string(run++) + ".txt"), "pac", nullptr,
                         script(c.script));
        ASSERT_TRUE(kovtest::wait_until([&] { return host.err_contains(c.line) || !host.running(); })) << host.err();
        EXPECT_TRUE(host.err_contains(c.line)) << host.err();
        if (c.status == 0) {
            ASSERT_TRUE(kovtest::wait_until([&] { return host.err_contains("tirnel-host: connected"); }))
                << host.err();
            host.send_signal(SIGINT);
        }
        EXPECT_EQ(host.exit_status(), c.status) << host.err();
    }
}

// The evaluator ends with the host that started it: nothing of the host
// (its state directory's lock among all) lives on in a looping script.
TEST_F(TirnelHostPacTest, AKilledHostLeavesNoEvaluatorBehind) {
    kovtest::OrphanReaper reaper;
    std::vector<pid_t> evaluators;
    {
        HostProcess host(arguments(), dir_.file("stderr-1.txt"), "pac", nullptr, script(kLoopingScript));
        ASSERT_TRUE(kovtest::wait_until([&] {
            evaluators = kovtest::child_processes(host.pid());
            return !evaluators.empty() || !host.running();
        }));
        ASSERT_FALSE(evaluators.empty()) << host.err();
        for (pid_t pid : evaluators)
            reaper.watch(pid);
        host.send_signal(SIGKILL);
    }  // the host is reaped
    for (pid_t pid : evaluators)
        EXPECT_TRUE(kovtest::wait_until([&] { return reaper.ended(pid); })) << "process " << pid << " outlived the host";

    HostProcess next(arguments(), dir_.file("stderr-2.txt"), "up");
    ASSERT_TRUE(kovtest::wait_until([&] { return next.err_contains("tirnel-host: connected") || !next.running(); }));
    EXPECT_TRUE(next.err_contains("tirnel-host: connected")) << next.err();
    next.send_signal(SIGINT);
    EXPECT_EQ(next.exit_status(), 0) << next.err();
}

// Ctrl-C at the host's terminal reaches its foreground process group: the
// evaluator, in a session of its own, takes no part, so the host counts one
// interrupt and disconnects (a second would end it at once, without the
// logout).
TEST_F(TirnelHostPacTest, OneCtrlCWhileAScriptRunsIsOne) {
    HostOnTerminal host(arguments(), "pac", script(kLoopingScript));
    ASSERT_TRUE(host.started());
    ASSERT_TRUE(kovtest::wait_until([&] { return !kovtest::child_processes(host.pid()).empty(); })) << host.screen();
    host.type("\x03");
    EXPECT_EQ(host.exit_status(), 130) << host.screen();
    EXPECT_TRUE(host.shows("tirnel-host: disconnecting... (Ctrl-C (SIGINT))")) << host.screen();
    EXPECT_TRUE(host.shows("stub: proxy script gave no answer: the evaluation was cancelled")) << host.screen();
    EXPECT_TRUE(host.shows("tirnel-host: interrupted before the connection came up")) << host.screen();
    EXPECT_FALSE(host.shows("interrupted again")) << host.screen();
}

}  // namespace

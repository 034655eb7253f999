// What tirnel-host says while it connects: one line as each stage starts
// (the portal, the login to the gateway, the tunnel), each once and in that
// order before it says "connected"; a stage the connect goes through again
// (the portal after a refused password) is not said again; and a portal
// that never answers leaves its line on the screen while the host waits,
// until an interrupt ends the host cleanly.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "blackhole_peers.h"
#include "host_netns_connect.h"
#include "ssl_tunnel_netns.h"

namespace {

using kovtest::is_stage_line;
using kovtest::lines_of;
constexpr const char* kPortalPrefix = kovtest::kPortalStagePrefix;
constexpr const char* kGatewayPrefix = kovtest::kGatewayStagePrefix;
constexpr const char* kTunnelLine = kovtest::kTunnelStageLine;

// The stage lines of the host's output, in order.
std::vector<std::string> stage_lines(const std::string& output) {
    std::vector<std::string> stages;
    for (const std::string& line : lines_of(output))
        if (is_stage_line(line))
            stages.push_back(line);
    return stages;
}

// A connect to the test portal and gateway over the TLS tunnel (the host on
// its TUN channel, the peers in the gateway's namespace).
class StageLinesConnected : public kovtest::ssl_tunnel::SslTunnelNetns {};

TEST_F(StageLinesConnected, EachStageIsSaidOnceInOrderBeforeConnected) {
    using kovtest::ssl_tunnel::kGatewayOuter;
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}}));
    ASSERT_TRUE(Connected()) << HostErr();
    const std::vector<std::string> lines = lines_of(HostErr());
    size_t connected = 0;
    while (connected < lines.size() && lines[connected].rfind("tirnel-host: connected", 0) != 0)
        ++connected;
    ASSERT_LT(connected, lines.size()) << HostErr();
    const std::vector<std::string> before(lines.begin(), lines.begin() + static_cast<long>(connected));
    const std::vector<std::string> expected = {std::string(kPortalPrefix) + kGatewayOuter + "...",
                                               std::string(kGatewayPrefix) + kGatewayOuter + "...", kTunnelLine};
    EXPECT_EQ(stage_lines(HostErr()), expected) << HostErr();
    std::vector<std::string> said_before;
    for (const std::string& line : before)
        if (is_stage_line(line))
            said_before.push_back(line);
    EXPECT_EQ(said_before, expected) << HostErr();

    ASSERT_TRUE(host_.running()) << HostErr();
    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
}

// ESP to the gateway gets no answer (UDP dropped at the gateway), so the
// tunnel falls back to TLS, which the gateway takes or refuses: the lines
// still go forward, portal, gateway, tunnel, each once; neither the other
// kind of tunnel nor its failure is a new login.
TEST_F(StageLinesConnected, FallbackFromUnansweredEspGoesOnlyForward) {
    using kovtest::ssl_tunnel::kGatewayOuter;
    const std::vector<std::string> expected = {std::string(kPortalPrefix) + kGatewayOuter + "...",
                                               std::string(kGatewayPrefix) + kGatewayOuter + "...", kTunnelLine};
    ASSERT_NO_FATAL_FAILURE(DropUdpAtTheGateway());
    for (const bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "TLS refused" : "TLS taken");
        ASSERT_NO_FATAL_FAILURE(StartPeer({{"ssltunnel.refuse", refused ? "on" : "off"}}));
        EXPECT_EQ(Connected(), !refused) << HostErr();
        if (!refused)
            host_.send_signal(SIGINT);
        EXPECT_EQ(HostExit(), refused ? 1 : 0) << HostErr();
        EXPECT_EQ(stage_lines(HostErr()), expected) << HostErr();
        peer_.reset();
    }
    EXPECT_GT(DroppedUdp(), 0) << "ESP was not tried first";
}

// The host on its memory channel in a namespace of the test's own.
class StageLinesPortal : public kovtest::HostNetnsSilentConnect {};

// A portal address whose frames go nowhere, and a portal that takes the
// connection and never answers its TLS: the host says which portal it is
// connecting to while it still waits for it, and an interrupt then ends it
// cleanly.
TEST_F(StageLinesPortal, PortalLineShowsWhileTheSilentPortalIsAwaited) {
    kovtest::SilentTcpServer tls_silent(std::chrono::minutes(10));
    ASSERT_TRUE(tls_silent.ok());
    struct Case {
        const char* name;
        std::string portal;
        std::function<bool()> awaited;  // the portal still holds the host's attempt
    } cases[] = {
        {"frames go nowhere", kovtest::kNetnsSilentAddress, [] { return true; }},
        {"TLS never answered", "127.0.0.1:" + std::to_string(tls_silent.port()),
         [&] { return tls_silent.accepted() > 0 && !tls_silent.gave_up(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartHost(kovtest::host_profile(c.portal, "alice", "stages-Secret-3c1"), ""));
        const std::string line = kPortalPrefix + c.portal + "...";
        auto said = [&] { return kovtest::read_file(err_).find(line + "\n") != std::string::npos; };
        // The deadline is a safety net only.
        ASSERT_TRUE(kovtest::wait_until([&] { return (said() && c.awaited()) || !host_.running(); },
                                        std::chrono::minutes(1)))
            << kovtest::read_file(err_);
        EXPECT_TRUE(said()) << kovtest::read_file(err_);
        ASSERT_TRUE(host_.running()) << "the host gave up before the test looked: " << kovtest::read_file(err_);
        host_.send_signal(SIGINT);
        kovtest::HostRun run = FinishHost();
        EXPECT_EQ(run.status, 130) << run.err;
        EXPECT_EQ(run.last_line, "tirnel-host: interrupted before the connection came up") << run.err;
        EXPECT_EQ(stage_lines(run.err), std::vector<std::string>{line}) << run.err;
    }
}

// A refused password sends the connect through the portal's stage again
// after each prompt: its line is said once.
TEST_F(StageLinesPortal, RepeatedPortalLoginsSayThePortalOnce) {
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {}, {{"alice", "stages-Secret-3c1"}}));
    std::string prompts;
    for (int i = 0; i < 3; ++i)
        prompts += "text alice\ntext wrong-" + std::to_string(i) + "\n";
    ASSERT_TRUE(StartHost(kovtest::host_profile(kovtest::kNetnsPeerAddress, "alice", "wrong"), prompts));
    kovtest::HostRun run = FinishHost();
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_GT(Requests("/tavro/getconfig.esp").size(), 1u) << run.err;
    EXPECT_EQ(stage_lines(run.err),
              std::vector<std::string>{std::string(kPortalPrefix) + kovtest::kNetnsPeerAddress + "..."})
        << run.err;
}

}  // namespace

// The host on its memory channel in a namespace of the test's own, with
// peers that answer (however slowly).
class StageLinesSavedPortal : public kovtest::HostNetnsConnect {
protected:
    // Runs the host until it asks the gateway for its configuration once
    // more than before (or ends), then interrupts it; the deadline is a
    // safety net only.
    kovtest::HostRun RunUntilNextGatewayConfig() {
        const size_t before = Requests("/ssl-vpn/getconfig.esp").size();
        EXPECT_TRUE(StartHost(kovtest::host_profile(kovtest::kNetnsPeerAddress, "alice", "stages-Secret-3c1"), ""));
        EXPECT_TRUE(kovtest::wait_until(
            [&] { return Requests("/ssl-vpn/getconfig.esp").size() > before || !host_.running(); },
            std::chrono::minutes(3)))
            << kovtest::read_file(err_);
        if (host_.running())
            host_.send_signal(SIGINT);
        return FinishHost();
    }
};

// A portal that fails while the configuration it gave before serves the
// connect: one line says so, after the portal's line and before the
// gateway's; the first connect, which the portal served, has no such line.
TEST_F(StageLinesSavedPortal, SavedConfigurationIsSaidWhenThePortalFails) {
    const std::string portal = kovtest::kNetnsPeerAddress;
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {}, {{"alice", "stages-Secret-3c1"}}));
    kovtest::HostRun first = RunUntilNextGatewayConfig();
    const std::string portal_line = kPortalPrefix + portal + "...";
    const std::string gateway_line = kGatewayPrefix + portal + "...";
    const std::vector<std::string> served = stage_lines(first.err);
    ASSERT_GE(served.size(), 2u) << first.err;
    EXPECT_EQ(served[0], portal_line) << first.err;
    EXPECT_EQ(served[1], gateway_line) << first.err;
    EXPECT_EQ(first.err.find("gave before"), std::string::npos) << first.err;

    // The portal closes every connection without an answer from now on.
    std::string dropped;
    for (int i = 0; i < 40; ++i)
        dropped += std::string(i ? ", " : "") + "{\"drop\": true}";
    peer_->set_script("{\"answers\": {\"/tavro/prelogin.esp\": [" + dropped + "], \"/tavro/getconfig.esp\": [" +
                      dropped + "]}}");
    kovtest::HostRun second = RunUntilNextGatewayConfig();
    const std::string saved = "tirnel-host: portal " + portal +
                              ":443 closed the connection; connecting with the configuration it gave before...";
    std::vector<std::string> said;
    for (const std::string& line : lines_of(second.err))
        if (is_stage_line(line) || line.find("gave before") != std::string::npos)
            said.push_back(line);
    ASSERT_GE(said.size(), 3u) << second.err;
    EXPECT_EQ(std::vector<std::string>(said.begin(), said.begin() + 3),
              (std::vector<std::string>{portal_line, saved, gateway_line}))
        << second.err;
    EXPECT_EQ(std::count(said.begin(), said.end(), saved), 1) << second.err;
}

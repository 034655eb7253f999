// Ctrl-C while the portal's handshake waits for revocation data: tirnel-host
// as built (memory channel) in a network namespace of this test's own,
// against the test portal on 10.200.1.2:443 whose verified certificate names
// a distribution point that takes the connection and never answers. The
// cancel reaches the fetch: the request ends as cancelled, with no verdict on
// the certificate, and the host ends as interrupted before any later stage.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>

#include "blackhole_peers.h"
#include "host_netns_connect.h"

namespace {

using namespace std::chrono_literals;

constexpr char kUser[] = "alice";
constexpr char kPassword[] = "revocation-Secret-4c1";

class RevocationCancel : public kovtest::HostNetnsConnect {};

TEST_F(RevocationCancel, CtrlCDuringARevocationFetchEndsTheConnect) {
    kovtest::SilentTcpServer source(10min);
    ASSERT_TRUE(source.ok());
    kovtest::issue_gateway_certificate(
        "rv_cancel_peer", kovtest::kNetnsPeerAddress,
        "crlDistributionPoints = URI:http://127.0.0.1:" + std::to_string(source.port()) + "/root.crl\n");
    ASSERT_NO_FATAL_FAILURE(StartPeer("{}", {}, {{kUser, kPassword}}, "rv_cancel_peer"));
    ASSERT_TRUE(StartHost(kovtest::host_profile(kovtest::kNetnsPeerAddress, kUser, kPassword), ""));
    ASSERT_TRUE(kovtest::wait_until([&] { return source.accepted() > 0 || !host_.running(); }, 3min))
        << kovtest::read_file(err_);
    ASSERT_TRUE(host_.running()) << kovtest::read_file(err_);
    host_.send_signal(SIGINT);
    kovtest::HostRun run = FinishHost();
    EXPECT_EQ(run.status, 130) << run.err;
    EXPECT_TRUE(kovtest::ends_with(run.last_line, "interrupted before the connection came up")) << run.err;
    const std::string log = kovtest::read_file(state_ + "/DiagOutputDir/KovQvS.log");
    EXPECT_NE(log.find("GetHttpResponse is cancelled: the connect is cancelled."), std::string::npos) << log;
    EXPECT_EQ(log.find("Server cert errors"), std::string::npos) << log;
    EXPECT_TRUE(Requests("/tavro/prelogin.esp").empty());
}

}  // namespace

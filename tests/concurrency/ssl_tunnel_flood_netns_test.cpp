// The SSL tunnel connected, flooded and taken down again, several times: each
// round a tirnel-host (built with the sanitizer of this build) connects to a
// gateway that offers no ESP, carries a ping flood and an HTTP download from
// the gateway's inside address over the TLS tunnel, and is stopped with
// Ctrl-C.
// The gateway's namespace counts what reaches it from outside the tunnel:
// nothing but TLS may cross the link, also while a tunnel comes and goes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "gateway_network.h"
#include "ssl_tunnel_netns.h"
#include "test_support.h"

namespace {

using namespace kovtest::ssl_tunnel;

constexpr int kRounds = 3;
constexpr char kHttpPort[] = "8123";

class SslTunnelFlood : public SslTunnelNetns {
protected:
    void TearDown() override {
        web_.stop();
        SslTunnelNetns::TearDown();
    }

    // Counters for whatever arrives at the gateway from outside the tunnel
    // and is not the TLS connection: packets of the tunnel's inside
    // addresses in clear, TCP to any other port, ICMP.
    void CountWhatCrossesTheLink() {
        const std::string rules = dir_.file("count-clear.nft");
        kovtest::write_file(rules, "table inet sslc {\n  chain input {\n"
                                   "    type filter hook input priority -10; policy accept;\n"
                                   "    iifname != \"kovgw0\" ip saddr 10.99.0.0/24 counter\n"
                                   "    iifname != \"kovgw0\" meta l4proto tcp tcp dport != 443 counter\n"
                                   "    iifname != \"kovgw0\" meta l4proto icmp counter\n  }\n}\n");
        ASSERT_EQ(kovtest::run_command(gateway_ns_->shell("nft -f " + rules)), 0);
    }
    // The packets the counting rules saw, summed; -1 when nft cannot say.
    long CrossedOutsideTls() const {
        int status = 0;
        const std::string out = kovtest::command_output(gateway_ns_->shell("nft list table inet sslc"), &status);
        if (status != 0)
            return -1;
        long sum = 0;
        static const std::regex counter(R"(counter packets (\d+))");
        for (std::sregex_iterator it(out.begin(), out.end(), counter), end; it != end; ++it)
            sum += std::stol((*it)[1].str());
        return sum;
    }

    // An HTTP server on the gateway's inside address, serving one file;
    // returns once it listens.
    void StartWebServer() {
        const std::string root = dir_.file("web");
        ASSERT_EQ(kovtest::run_command("mkdir -p " + root), 0);
        std::string body;
        for (int i = 0; i < 20000; ++i)
            body += "tunnel line " + std::to_string(i) + "\n";
        kovtest::write_file(root + "/file.txt", body);
        expected_body_ = body;
        ASSERT_TRUE(kovtest::start_http_server(web_, *gateway_ns_, root, kGatewayInside, std::stoi(kHttpPort)));
    }
    std::string Download() const {
        int status = 0;
        std::string body = kovtest::command_output(std::string("curl -sS --max-time 60 http://") + kGatewayInside +
                                                       ":" + kHttpPort + "/file.txt",
                                                   &status);
        return status == 0 ? body : "curl failed: " + body;
    }

    kovtest::ChildProcess web_;
    std::string expected_body_;
};

TEST_F(SslTunnelFlood, RoundsOfFloodAndDownloadCrossOnlyAsTls) {
    ASSERT_NO_FATAL_FAILURE(DropUdpAtTheGateway());
    ASSERT_NO_FATAL_FAILURE(CountWhatCrossesTheLink());
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}, {"ssltunnel.chunks", "odd"}}));
    ASSERT_NO_FATAL_FAILURE(StartWebServer());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round + 1));
        ASSERT_TRUE(Connected()) << HostErr();
        kovtest::run_command(std::string("ping -n -f -c 1000 -s 1200 -w 60 ") + kGatewayInside + " > /dev/null");
        const std::string body = Download();
        // The file is 20,000 lines: say how the answer differs, not both texts.
        EXPECT_TRUE(body == expected_body_) << "the download got " << body.size() << " bytes, expected "
                                            << expected_body_.size() << "; it begins: " << body.substr(0, 200);
        EXPECT_EQ(Ping(), 0) << HostErr();
        host_.send_signal(SIGINT);
        EXPECT_EQ(HostExit(), 0) << HostErr();
        // A sanitizer's report ends the host with its own status; a report
        // that let it go on still fails here.
        EXPECT_FALSE(HostSaid("ThreadSanitizer")) << HostErr();
        EXPECT_FALSE(HostSaid("AddressSanitizer")) << HostErr();
        EXPECT_FALSE(InterfaceLeft());
    }
    // Each connect asks for its tunnel once; under a sanitizer and a loaded
    // machine a flood can hold a keep-alive answer long enough for the tunnel
    // to be restarted once more, which asks again. What crossed is checked
    // below either way.
    EXPECT_GE(TunnelRequestLines().size(), static_cast<size_t>(kRounds));
    EXPECT_LE(TunnelRequestLines().size(), static_cast<size_t>(kRounds) + 1) << HostErr();
    EXPECT_TRUE(kovtest::wait_until([&] { return ssl_report_.counter("to_tun") > 1000 * kRounds / 2; }))
        << ssl_report_.text();
    EXPECT_EQ(ssl_report_.counter("bad_frames"), 0);
    EXPECT_EQ(DroppedUdp(), 0);
    EXPECT_EQ(CrossedOutsideTls(), 0);
}

}  // namespace

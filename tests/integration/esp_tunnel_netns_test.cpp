// The ESP tunnel end to end in two network namespaces: the client (this
// process, with the plug-in, the TUN channel and the host's packet loop) and
// the gateway (the test gateway's ESP end, a TUN device and an HTTP server
// behind it), joined by a veth pair. The tunnel configuration is a gateway
// configuration answer the test writes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "esp_tunnel_netns.h"
#include "log_capture.h"
#include "scoped_state_dir.h"
#include "test_support.h"

namespace {

using namespace kovtest;

constexpr int kHttpPort = 8080;

// An algorithm pair as the gateway's answer names it, and as the ESP engine does.
struct EspCase {
    const char* name;
    const char* answer_enc;
    kovtest::EspSuite suite;
};

class EspTunnel : public ::testing::TestWithParam<EspCase> {
protected:
    void SetUp() override {
        if (std::string why = enter_client_namespace(); !why.empty())
            GTEST_SKIP() << why;
        gateway_ns_ = std::make_unique<GatewayNamespace>();
        ASSERT_TRUE(gateway_ns_->ok());
        ASSERT_NO_FATAL_FAILURE(link_namespaces(*gateway_ns_));
        keys_ = std::make_unique<kovtest::EspKeys>(GetParam().suite);
        suite_ = {GetParam().answer_enc, GetParam().suite.auth};
    }

    void TearDown() override {
        client_.Stop();
        http_.stop();
        peer_.reset();
    }

    // The test gateway with only its ESP end; silent: it never answers.
    void StartGateway(bool silent) {
        peer_ = std::make_unique<kovtest::VpnTestPeer>(esp_end_options(*gateway_ns_, suite_, *keys_, report_.path(), silent));
        ASSERT_TRUE(peer_->ok());
        // The peer's own HTTP port may cross the link in clear; nothing uses it here.
        esp_port_ = static_cast<uint16_t>(std::stoi(peer_->start_value("ESP-PORT")));
    }

    void StartHttpServer() {
        kovtest::write_file(dir_.file("hello.txt"), "through the tunnel\n");
        std::vector<std::string> args = gateway_ns_->enter();
        const std::vector<std::string> server = {
            "/usr/bin/python3", "-c",
            "import functools, http.server, sys\n"
            "handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
            "server = http.server.ThreadingHTTPServer((sys.argv[2], int(sys.argv[3])), handler)\n"
            "print('READY', flush=True)\n"
            "server.serve_forever()\n",
            dir_.path(), kGatewayInside, std::to_string(kHttpPort)};
        args.insert(args.end(), server.begin(), server.end());
        ASSERT_TRUE(http_.start(args));
        std::string line;
        ASSERT_TRUE(http_.read_line(line));
        ASSERT_EQ(line, "READY");
    }

    void StartClient() { ASSERT_NO_FATAL_FAILURE(client_.Start(esp_tunnel_answer(suite_, *keys_, esp_port_))); }
    int Connect() { return client_.StartIpsecTunnel(); }
    long Report(const char* name) const { return report_.counter(name); }
    std::string ClearSamples() const { return report_.clear_samples(); }

    std::string Ip(const std::string& args) const {
        int status = 0;
        std::string out = kovtest::command_output("ip -j " + args, &status);
        EXPECT_EQ(status, 0) << args;
        return out;
    }

    kovtest::ScopedStateDir state_;
    kovtest::TempDir dir_;
    const EspReport report_{dir_.file("esp-report.json")};
    std::unique_ptr<GatewayNamespace> gateway_ns_;
    kovtest::EspSuite suite_{};
    std::unique_ptr<kovtest::EspKeys> keys_;
    std::unique_ptr<kovtest::VpnTestPeer> peer_;
    ChildProcess http_;
    uint16_t esp_port_ = 0;
    EspTunnelClient client_;
};

TEST_P(EspTunnel, PingAndHttpCrossTheTunnelAndOnlyEspCrossesTheLink) {
    ASSERT_NO_FATAL_FAILURE(StartGateway(false));
    ASSERT_NO_FATAL_FAILURE(StartHttpServer());
    ASSERT_NO_FATAL_FAILURE(StartClient());
    ASSERT_EQ(Connect(), 0);

    // The interface as the configuration gave it.
    const std::string addresses = Ip("addr show dev tirnelesp0");
    EXPECT_NE(addresses.find("\"mtu\":1300"), std::string::npos) << addresses;
    EXPECT_NE(addresses.find(std::string("\"local\":\"") + kClientInside + "\",\"prefixlen\":32"), std::string::npos)
        << addresses;
    const std::string routes = Ip("route show");
    EXPECT_NE(routes.find("{\"dst\":\"10.99.0.0/24\",\"dev\":\"tirnelesp0\""), std::string::npos) << routes;
    EXPECT_NE(routes.find("{\"dst\":\"10.98.0.0/16\",\"dev\":\"tirnelesp0\""), std::string::npos) << routes;
    EXPECT_NE(routes.find("{\"dst\":\"10.98.7.0/24\",\"gateway\":\"10.200.1.2\",\"dev\":\"kv0\""), std::string::npos)
        << routes;
    EXPECT_NE(routes.find("{\"dst\":\"10.200.1.2\",\"dev\":\"kv0\""), std::string::npos) << routes;

    // The host's one-line status says what became of DNS (no resolver here).
    EXPECT_EQ(client_.channel().status_line(),
              "tirnelesp0 10.99.0.2/32, MTU 1300; DNS not applied (resolvectl not available): servers 10.99.0.53, "
              "domains ~.");

    // Traffic through the tunnel.
    EXPECT_EQ(kovtest::run_command(std::string("ping -c 3 -i 0.2 -W 10 ") + kGatewayInside + " > /dev/null"), 0);
    int status = 0;
    std::string body = kovtest::command_output(std::string("curl -s --noproxy '*' --max-time 30 http://") +
                                                   kGatewayInside + ":" + std::to_string(kHttpPort) + "/hello.txt",
                                               &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(body, "through the tunnel\n");

    // The keep-alive timer's echoes are answered in the tunnel too.
    EXPECT_TRUE(kovtest::wait_until([&] { return Report("keepalives") >= 2; })) << kovtest::read_file(report_.path());
    EXPECT_GT(Report("to_tun"), 0);
    EXPECT_GT(Report("from_tun"), 0);
    EXPECT_EQ(Report("decrypt_errors"), 0);
    EXPECT_EQ(Report("not_esp"), 0);
    EXPECT_EQ(Report("clear"), 0) << ClearSamples();
    EXPECT_GT(client_.loop()->stats().packets_to_interface, 0u);

    // Down: the interface's routes and address are gone.
    client_.StopLoop();
    g_controlManager->DisconnectVPN();
    client_.channel().stop();
    EXPECT_EQ(Ip("route show").find("tirnelesp0"), std::string::npos);
    EXPECT_EQ(Ip("addr show dev tirnelesp0").find(kClientInside), std::string::npos);
}

TEST_P(EspTunnel, SilentGatewayFailsTheConnectAfterThreeKeepAlives) {
    ASSERT_NO_FATAL_FAILURE(StartGateway(true));
    ASSERT_NO_FATAL_FAILURE(StartClient());
    kovtest::LogCapture log(5);
    EXPECT_EQ(Connect(), -1);
    EXPECT_TRUE(log.contains("IPSec connection failed: no response"));
    EXPECT_STREQ(g_controlManager->m_ipsecFailureReason.c_str(), "Connection failed");
    EXPECT_TRUE(kovtest::wait_until([&] { return Report("esp_in") == 3; })) << kovtest::read_file(report_.path());
    EXPECT_EQ(Report("esp_out"), 0);
    // Nothing was set up and nothing was handed to the channel.
    EXPECT_EQ(client_.channel().current_session(), nullptr);
    EXPECT_EQ(client_.plugin().GetTunnelTransport(), nullptr);
    EXPECT_EQ(Ip("addr show dev tirnelesp0").find(kClientInside), std::string::npos);
    EXPECT_EQ(Ip("route show").find("tirnelesp0"), std::string::npos);
    // The tunnel's socket is closed once the tunnel goes.
    g_controlManager->DisconnectVPN();
    EXPECT_EQ(kovtest::command_output("ss -H -u -a -n"), "");
    EXPECT_EQ(Report("clear"), 0) << ClearSamples();
}

INSTANTIATE_TEST_SUITE_P(Suites, EspTunnel,
                         ::testing::Values(EspCase{"AesCbcSha1", "aes-128-cbc", {"aes128", "sha1"}},
                                           EspCase{"AesGcm", "aes-128-gcm", {"aes128gcm16", "null"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The ESP tunnel end to end in two network namespaces: the client (this
// process, with the plug-in, the TUN channel and the host's packet loop) and
// the gateway (the test gateway's ESP end, a TUN device and an HTTP server
// behind it), joined by a veth pair. The tunnel configuration is a gateway
// configuration answer the test writes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tunnel/CClientConfig.h"
#include "service/win10/CControlManagerWin10.h"
#include "tunnel/win10/CKovNATTunnelVpnWin10.h"
#include "tunnel/CKovNetSetup.h"
#include "TirnelImpl.h"
#include "esp_tunnel_support.h"
#include "kovplatform/packet_loop.h"
#include "kovplatform/tun_vpn_channel.h"
#include "gateway_network.h"
#include "log_capture.h"
#include "scoped_state_dir.h"
#include "test_support.h"
#include "tirnel_test_channel.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::ChildProcess;

constexpr char kGatewayOuter[] = "10.200.1.2";
constexpr char kClientInside[] = "10.99.0.2";
constexpr char kGatewayInside[] = "10.99.0.1";     // the gateway namespace's TUN address
constexpr char kGatewayKeepAlive[] = "10.99.0.254"; // the in-tunnel address the ESP end answers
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
        if (!network_.build_for_test())
            return;
        gateway_ns_ = network_.gateway.get();
        keys_ = std::make_unique<kovtest::EspKeys>(GetParam().suite);
        suite_ = {GetParam().answer_enc, GetParam().suite.auth};
    }

    void TearDown() override {
        loop_.reset();
        if (g_controlManager) {
            g_controlManager->DisconnectVPN();
            g_controlManager->clientConfig = nullptr;
            g_controlManager->SetAgentSink(nullptr);
            CControlManager::ReleaseInstance();
        }
        if (channel_)
            channel_->stop();
        http_.stop();
        peer_.reset();
    }

    // The test gateway with only its ESP end, in the gateway's namespace;
    // silent: it never answers.
    void StartGateway(bool silent) {
        auto hex = [](const std::vector<uint8_t>& key) { return kovtest::hex(key.data(), key.size()); };
        kovtest::VpnTestPeer::Options o;
        o.address = kGatewayOuter;
        o.modules = "esp";
        o.command_prefix = gateway_ns_->enter();
        o.sets = {{"esp.c2s-spi", kovtest::spi_text(keys_->c2s_spi)},
                  {"esp.s2c-spi", kovtest::spi_text(keys_->s2c_spi)},
                  {"esp.enc-algo", suite_.enc},
                  {"esp.hmac-algo", suite_.auth},
                  {"esp.ekey-c2s", hex(keys_->c2s_ekey)},
                  {"esp.ekey-s2c", hex(keys_->s2c_ekey)},
                  {"esp.akey-c2s", hex(keys_->c2s_akey)},
                  {"esp.akey-s2c", hex(keys_->s2c_akey)},
                  {"esp.tun", "kovgw0"},
                  {"esp.tun-address", std::string(kGatewayInside) + "/24"},
                  {"esp.gw-address", kGatewayKeepAlive},
                  {"esp.watch", "kv1"},
                  {"esp.report", report_.path()},
                  {"esp.silent", silent ? "on" : "off"}};
        peer_ = std::make_unique<kovtest::VpnTestPeer>(o);
        ASSERT_TRUE(peer_->ok());
        // The peer's own HTTP port may cross the link in clear; nothing uses it here.
        esp_port_ = static_cast<uint16_t>(std::stoi(peer_->start_value("ESP-PORT")));
    }

    void StartHttpServer() {
        kovtest::write_file(dir_.file("hello.txt"), "through the tunnel\n");
        ASSERT_TRUE(kovtest::start_http_server(http_, *gateway_ns_, dir_.path(), kGatewayInside, kHttpPort));
    }

    // The configuration answer: address, routes (with an exclusion), DNS,
    // MTU and the IPsec section.
    std::string Answer() const {
        return std::string("<response status=\"success\"><ip-address>") + kClientInside +
               "</ip-address><netmask>255.255.255.255</netmask><gw-address>" + kGatewayKeepAlive +
               "</gw-address><mtu>1300</mtu><dns><member>10.99.0.53</member></dns>"
               "<access-routes><member>10.99.0.0/24</member><member>10.98.0.0/16</member></access-routes>"
               "<exclude-access-routes><member>10.98.7.0/24</member></exclude-access-routes>" +
               kovtest::ipsec_answer(suite_, *keys_, esp_port_) + "</response>";
    }

    // The client: plug-in, TUN channel, control manager and configuration.
    void StartClient() {
        kovplatform::VpnChannel::Options options;
        options.configuration = std::make_shared<kovplatform::VpnChannelConfiguration>();
        kovplatform::TunVpnChannel::TunOptions tun;
        tun.interface_name = "tirnelesp0";
        tun.use_resolvectl = false;
        tun.diagnostic_log = [](std::string_view) {};
        channel_ = std::make_shared<kovplatform::TunVpnChannel>(options, tun);
        plugin_ = std::make_shared<TirnelImpl>();
        kovtest::hold_channel(*plugin_, channel_);
        if (g_controlManager)
            CControlManager::ReleaseInstance();
        g_controlManager = new CControlManagerWin10();
        g_controlManager->SetAgentSink(plugin_.get());
        g_controlManager->netSetup = new CKovNetSetup(nullptr);
        config_ = std::make_unique<CClientConfig>(nullptr, nullptr);
        ASSERT_EQ(config_->SetConfig(nullptr, 0, kGatewayOuter, "", false, 443, nullptr, "portal",
                                     Answer().c_str(), nullptr),
                  0);
        g_controlManager->clientConfig = config_.get();
        kovplatform::PacketLoopOptions loop;
        loop.keep_alive_interval_ms = 500;
        loop_ = std::make_unique<kovplatform::PacketLoop>(channel_, plugin_, loop);
        loop_->start();
    }

    int Connect() {
        CKovMSVpn* tunnel = g_controlManager->CreateIPSecTunnel();
        if (!tunnel)
            return -2;
        g_controlManager->ReplaceTunnel(tunnel);
        if (tunnel->Init(kGatewayOuter, "alice", config_.get()) != 0)
            return -3;
        return tunnel->Start();
    }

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
    const kovtest::EspEndReport report_{dir_.file("esp-report.json")};
    kovtest::GatewayNetwork network_;
    const kovtest::HeldNetworkNamespace* gateway_ns_ = nullptr;
    kovtest::EspSuite suite_{};
    std::unique_ptr<kovtest::EspKeys> keys_;
    std::unique_ptr<kovtest::VpnTestPeer> peer_;
    ChildProcess http_;
    uint16_t esp_port_ = 0;
    std::shared_ptr<kovplatform::TunVpnChannel> channel_;
    std::shared_ptr<TirnelImpl> plugin_;
    std::unique_ptr<CClientConfig> config_;
    std::unique_ptr<kovplatform::PacketLoop> loop_;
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
    const std::string routes = Ip("route show table all");
    EXPECT_NE(routes.find("{\"dst\":\"10.99.0.0/24\",\"dev\":\"tirnelesp0\""), std::string::npos) << routes;
    EXPECT_NE(routes.find("{\"dst\":\"10.98.0.0/16\",\"dev\":\"tirnelesp0\""), std::string::npos) << routes;
    EXPECT_NE(routes.find("{\"dst\":\"10.98.7.0/24\",\"gateway\":\"10.200.1.2\",\"dev\":\"kv0\""), std::string::npos)
        << routes;
    EXPECT_NE(routes.find("{\"dst\":\"10.200.1.2\",\"dev\":\"kv0\""), std::string::npos) << routes;

    // The tunnel's socket is marked as the tunnel's own: the channel's rule
    // set lets it through whatever way it leaves.
    std::shared_ptr<const kovplatform::ChannelSession> session = channel_->current_session();
    ASSERT_TRUE(session);
    int mark = 0;
    socklen_t mark_length = sizeof mark;
    ASSERT_EQ(getsockopt(session->main_transport->native_handle(), SOL_SOCKET, SO_MARK, &mark, &mark_length), 0);
    EXPECT_EQ(static_cast<uint32_t>(mark), kovplatform::TunVpnChannel::kTunnelSocketMark);

    // The host's one-line status says what became of DNS (no resolver here).
    EXPECT_EQ(channel_->status_line(),
              "tirnelesp0 10.99.0.2/32, MTU 1300; DNS not applied (resolvectl not used): servers 10.99.0.53, "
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
    EXPECT_TRUE(kovtest::wait_until([&] { return Report("keepalives") >= 2; })) << report_.text();
    EXPECT_GT(Report("to_tun"), 0);
    EXPECT_GT(Report("from_tun"), 0);
    EXPECT_EQ(Report("decrypt_errors"), 0);
    EXPECT_EQ(Report("not_esp"), 0);
    EXPECT_EQ(Report("clear"), 0) << ClearSamples();
    EXPECT_GT(loop_->stats().packets_to_interface, 0u);

    // Down: the interface's routes and address are gone.
    loop_.reset();
    g_controlManager->DisconnectVPN();
    channel_->stop();
    EXPECT_EQ(Ip("route show table all").find("tirnelesp0"), std::string::npos);
    EXPECT_EQ(Ip("addr show dev tirnelesp0").find(kClientInside), std::string::npos);
}

TEST_P(EspTunnel, SilentGatewayFailsTheConnectAfterThreeKeepAlives) {
    ASSERT_NO_FATAL_FAILURE(StartGateway(true));
    ASSERT_NO_FATAL_FAILURE(StartClient());
    kovtest::LogCapture log(5);
    EXPECT_EQ(Connect(), -1);
    EXPECT_TRUE(log.contains("IPSec connection failed: no response"));
    EXPECT_STREQ(g_controlManager->m_ipsecFailureReason.c_str(), "Connection failed");
    EXPECT_TRUE(kovtest::wait_until([&] { return Report("esp_in") == 3; })) << report_.text();
    EXPECT_EQ(Report("esp_out"), 0);
    // Nothing was set up and nothing was handed to the channel.
    EXPECT_EQ(channel_->current_session(), nullptr);
    EXPECT_EQ(plugin_->GetTunnelTransport(), nullptr);
    EXPECT_EQ(Ip("addr show dev tirnelesp0").find(kClientInside), std::string::npos);
    EXPECT_EQ(Ip("route show table all").find("tirnelesp0"), std::string::npos);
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

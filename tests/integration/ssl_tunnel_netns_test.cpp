// The SSL tunnel end to end: tirnel-host with the TUN channel in the
// client's namespace, the test portal, gateway, ESP end and SSL tunnel end
// in the gateway's. With UDP to the gateway dropped the connect falls back
// from ESP to the SSL tunnel; a gateway that offers no ESP is reached over
// TLS at once; the gateway's refusal of the cookie and its end of the
// session end the connection with their reason.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "gateway_network.h"
#include "kovplatform/cert_store.h"
#include "kovplatform/state_dir.h"
#include "service_test_support.h"
#include "test_support.h"
#include "tls_peer.h"
#include "vpn_test_peer.h"

namespace {

using kovtest::ChildProcess;

constexpr char kGatewayOuter[] = "10.200.1.2";
constexpr char kClientInside[] = "10.99.0.2";
constexpr char kGatewayInside[] = "10.99.0.1";
constexpr char kInterface[] = "tirnelssl0";
constexpr char kUser[] = "alice";
constexpr char kPassword[] = "ssl-Secret-77e";
// A cookie as gateways issue them: its '+', '/' and '=' must arrive as they are.
constexpr char kCookie[] = "Zm9v+YmFy/cXV4=";
constexpr char kTunnelRequestLine[] =
    "GET /ssl-tunnel-connect.sslvpn?user=alice&authcookie=Zm9v%2bYmFy%2fcXV4%3d HTTP/1.1";

class SslTunnel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0)
            return;
        kovtest::TestPki::http_set().issue("ssl_gateway", "ec:P-256", "root",
                                           std::string("basicConstraints = critical,CA:FALSE\n"
                                                       "extendedKeyUsage = serverAuth\nsubjectAltName = IP:") +
                                               kGatewayOuter + "\n");
    }

    void SetUp() override {
        const std::string failed = network_.build();
        if (failed.rfind("skip: ", 0) == 0)
            GTEST_SKIP() << failed.substr(6);
        ASSERT_EQ(failed, "");
        gateway_ns_ = network_.gateway.get();
        kovtest::keep_probes_local_in(state_);
        kovplatform::set_state_dir(state_);
        kovplatform::CertStore::root().add_encoded_certificate(
            kovtest::read_file(kovtest::TestPki::http_set().cert("root")));
        kovplatform::set_state_dir("");
        kovtest::write_file(dir_.file("profile.json"),
                            std::string("{\"servers\": [\"") + kGatewayOuter +
                                "\"], \"custom_configuration\": \"<pluginschema><credentials><credential><user>" +
                                kUser + "</user><pass>" + kPassword +
                                "</pass></credential></credentials></pluginschema>\"}");
        kovtest::write_file(dir_.file("prompts.txt"), std::string("text ") + kUser + "\ntext " + kPassword + "\n");
        kovtest::write_file(commands_, "");
    }

    void TearDown() override {
        host_.stop();
        peer_.reset();
    }

    std::string PortalConfig() const {
        std::string text = kovtest::read_file(kovtest::source_dir() + "/data/portal_config/gateway_netns.xml");
        if (!agent_config_.empty())
            text.insert(text.rfind("</policy>"), "  <agent-config>" + agent_config_ + "</agent-config>\n");
        text.insert(text.rfind("</policy>"), "  <root-ca>\n    <entry name=\"ssl-root\">\n      <cert>" +
                                                 kovtest::read_file(kovtest::TestPki::http_set().cert("root")) +
                                                 "</cert>\n    </entry>\n  </root-ca>\n");
        const std::string path = dir_.file("portal-config.xml");
        kovtest::write_file(path, text);
        return path;
    }

    void StartPeer(const std::vector<std::pair<std::string, std::string>>& extra) {
        const kovtest::TestPki& pki = kovtest::TestPki::http_set();
        kovtest::VpnTestPeer::Options o;
        o.address = kGatewayOuter;
        o.port = 443;
        o.cert = pki.cert("ssl_gateway");
        o.key = pki.key("ssl_gateway");
        o.modules = "portal,gateway,esp,ssltunnel";
        o.users = {{kUser, kPassword}};
        o.command_prefix = gateway_ns_->enter();
        o.sets = {{"portal.config", PortalConfig()},
                  {"gateway.ip", kClientInside},
                  {"gateway.mtu", "1300"},
                  {"gateway.routes", "10.99.0.0/24"},
                  {"gateway.cookie", kCookie},
                  {"gateway.enc", "aes-128-gcm"},
                  {"esp.report", esp_report_.path()},
                  {"ssltunnel.tun", "kovgw0"},
                  {"ssltunnel.tun-address", std::string(kGatewayInside) + "/24"},
                  {"ssltunnel.commands", commands_},
                  {"ssltunnel.report", ssl_report_.path()}};
        o.sets.insert(o.sets.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<kovtest::VpnTestPeer>(o);
        ASSERT_TRUE(peer_->ok());
    }

    // Every UDP datagram that reaches the gateway's namespace is dropped and
    // counted.
    void DropUdpAtTheGateway() {
        const std::string rules = dir_.file("drop-udp.nft");
        kovtest::write_file(rules, "table inet sslt {\n  chain input {\n"
                                   "    type filter hook input priority 0; policy accept;\n"
                                   "    meta l4proto udp counter drop\n  }\n}\n");
        ASSERT_EQ(kovtest::run_command(gateway_ns_->shell("nft -f " + rules)), 0);
    }
    long DroppedUdp() const {
        int status = 0;
        const std::string out =
            kovtest::command_output(gateway_ns_->shell("nft list chain inet sslt input"), &status);
        const size_t at = out.find("packets ");
        return status == 0 && at != std::string::npos ? std::stol(out.substr(at + 8)) : -1;
    }

    void StartHost() {
        ASSERT_TRUE(host_.start({kovtest::output_dir() + "/tirnel-host", "connect", "--channel", "tun", "--interface",
                                 kInterface, "--keep-alive", keep_alive_ms_, "--profile", dir_.file("profile.json"),
                                 "--state-dir", state_, "--prompts", dir_.file("prompts.txt")},
                                {ChildProcess::Output::null(), ChildProcess::Output::file(host_err_), ""}));
    }
    // Starts the host; true once it says it is connected.
    bool Connected() {
        StartHost();
        kovtest::wait_until([&] { return HostSaid("tirnel-host: connected") || !host_.running(); },
                            std::chrono::minutes(3));
        return HostSaid("tirnel-host: connected: ");
    }
    int Ping() const {
        return kovtest::run_command(std::string("ping -c 3 -i 0.2 -W 10 ") + kGatewayInside + " > /dev/null");
    }
    int HostExit() {
        if (!kovtest::wait_until([&] { return !host_.running(); }, std::chrono::minutes(3)))
            return -1;
        return host_.wait();
    }
    std::string HostErr() const { return kovtest::read_file(host_err_); }
    bool HostSaid(const std::string& text) const { return HostErr().find(text) != std::string::npos; }
    std::string ClientLog() const { return kovtest::read_file(state_ + "/DiagOutputDir/KovQvS.log"); }
    bool ClientLogged(const std::string& text) const { return ClientLog().find(text) != std::string::npos; }
    void Command(const std::string& text) { kovtest::write_file(commands_, kovtest::read_file(commands_) + text); }
    std::vector<std::string> TunnelRequestLines() const {
        std::vector<std::string> lines;
        for (const kovtest::PeerRequest& r : peer_->requests())
            if (r.path == "/ssl-tunnel-connect.sslvpn")
                lines.push_back(r.request_line);
        return lines;
    }
    bool InterfaceLeft() const {
        return kovtest::command_output("ip link show 2>/dev/null").find(kInterface) != std::string::npos;
    }

    kovtest::TempDir dir_;
    const std::string state_ = dir_.file("state");
    const std::string host_err_ = dir_.file("host-stderr.txt");
    const std::string commands_ = dir_.file("ssl-commands.txt");
    const kovtest::EspEndReport esp_report_{dir_.file("esp-report.json")};
    const kovtest::EspEndReport ssl_report_{dir_.file("ssl-report.json")};
    kovtest::GatewayNetwork network_;
    const kovtest::HeldNetworkNamespace* gateway_ns_ = nullptr;
    std::unique_ptr<kovtest::VpnTestPeer> peer_;
    ChildProcess host_;
    std::string keep_alive_ms_ = "1000";
    std::string agent_config_;
};

// The gateway's frames come whole, or in odd pieces across TLS records.
class SslTunnelFallback : public SslTunnel, public ::testing::WithParamInterface<const char*> {};

TEST_P(SslTunnelFallback, UdpBlockedFallsBackToTlsAndCarriesTraffic) {
    ASSERT_NO_FATAL_FAILURE(DropUdpAtTheGateway());
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"ssltunnel.chunks", GetParam()}}));
    ASSERT_TRUE(Connected()) << HostErr();
    // ESP was tried first, and its datagrams were dropped.
    EXPECT_GT(DroppedUdp(), 0);
    EXPECT_LE(esp_report_.counter("esp_in"), 0);
    EXPECT_TRUE(ClientLogged("IPSec fallback reason is IPSec connection failed")) << ClientLog();
    EXPECT_TRUE(ClientLogged("Send notification of Tavro needed to change the connection type"));
    EXPECT_EQ(TunnelRequestLines(), std::vector<std::string>{kTunnelRequestLine});

    EXPECT_EQ(Ping(), 0) << HostErr();
    EXPECT_GT(ssl_report_.counter("to_tun"), 0);
    EXPECT_GT(ssl_report_.counter("from_tun"), 0);
    EXPECT_EQ(ssl_report_.counter("bad_frames"), 0);
    // The keep-alives go and come back.
    EXPECT_TRUE(kovtest::wait_until([&] { return ssl_report_.counter("keepalives") >= 2; }, std::chrono::minutes(1)));
    // A frame of an unknown type is dropped and the tunnel goes on.
    Command("bad-type\n");
    EXPECT_TRUE(kovtest::wait_until([&] { return ClientLogged("unknown type"); }, std::chrono::minutes(1)));
    EXPECT_EQ(Ping(), 0) << HostErr();
    // No secret in the client's log.
    EXPECT_EQ(ClientLog().find("Zm9v"), std::string::npos);

    kill(host_.pid(), SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_FALSE(InterfaceLeft());
}

INSTANTIATE_TEST_SUITE_P(Chunks, SslTunnelFallback, ::testing::Values("whole", "odd"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(SslTunnel, GatewayWithoutEspConnectsOverTlsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}}));
    ASSERT_TRUE(Connected()) << HostErr();
    EXPECT_TRUE(ClientLogged("IPSec fallback reason is Admin disabled")) << ClientLog();
    EXPECT_FALSE(ClientLogged("Send notification of"));
    EXPECT_LE(esp_report_.counter("esp_in"), 0);
    EXPECT_EQ(TunnelRequestLines().size(), 1u);
    EXPECT_EQ(Ping(), 0) << HostErr();
    kill(host_.pid(), SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
}

// Packets both ways as fast as they go while keep-alives leave every 20 ms
// from another thread: the records reach the gateway in the order they were
// sealed (a record out of order would end its TLS connection).
TEST_F(SslTunnel, FloodWithKeepAlivesKeepsTheRecordsInOrder) {
    keep_alive_ms_ = "20";
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}, {"ssltunnel.chunks", "odd"}}));
    ASSERT_TRUE(Connected()) << HostErr();
    kovtest::run_command(std::string("ping -f -c 1500 -s 1200 -w 60 ") + kGatewayInside + " > /dev/null");
    EXPECT_GT(ssl_report_.counter("to_tun"), 500);
    EXPECT_GT(ssl_report_.counter("keepalives"), 10);
    EXPECT_EQ(ssl_report_.counter("bad_frames"), 0);
    EXPECT_EQ(ssl_report_.counter("tunnels"), 1);
    EXPECT_EQ(Ping(), 0) << HostErr();
    EXPECT_FALSE(HostSaid("connection ended")) << HostErr();
    kill(host_.pid(), SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
}

TEST_F(SslTunnel, RefusedCookieFailsTheConnectWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}, {"ssltunnel.refuse", "on"}}));
    EXPECT_FALSE(Connected());
    EXPECT_NE(HostExit(), 0);
    EXPECT_EQ(ssl_report_.counter("refused"), 1);
    EXPECT_TRUE(ClientLogged("sslvpn connection received invalid authentication cookie")) << ClientLog();
    EXPECT_TRUE(ClientLogged("sslvpn failed to start")) << ClientLog();
    EXPECT_TRUE(HostSaid(std::string("tirnel-host: connection ended: gateway ") + kGatewayOuter +
                         " refused the session's cookie for the TLS tunnel\n"))
        << HostErr();
    EXPECT_FALSE(InterfaceLeft());
}

// A gateway that goes silent (its TLS port dropped, no close): the
// keep-alives go unanswered and the session ends as a dead ESP tunnel does.
TEST_F(SslTunnel, SilentGatewayEndsTheSessionAsStoppedAnswering) {
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}}));
    ASSERT_TRUE(Connected()) << HostErr();
    ASSERT_EQ(Ping(), 0) << HostErr();
    const std::string rules = dir_.file("drop-tls.nft");
    kovtest::write_file(rules, "table inet sslt {\n  chain input {\n"
                               "    type filter hook input priority 0; policy accept;\n"
                               "    tcp dport 443 drop\n  }\n}\n");
    ASSERT_EQ(kovtest::run_command(gateway_ns_->shell("nft -f " + rules)), 0);
    EXPECT_EQ(HostExit(), 1) << HostErr();
    const std::string err = HostErr();
    const size_t last = err.rfind('\n', err.size() - 2);
    EXPECT_EQ(err.substr(last == std::string::npos ? 0 : last + 1),
              std::string("tirnel-host: connection ended: gateway ") + kGatewayOuter + " stopped answering\n")
        << err;
    EXPECT_TRUE(ClientLogged("Tunnel is down due to keep-alive timeout.")) << ClientLog();
    EXPECT_FALSE(InterfaceLeft());
}

// An ESP tunnel that stops getting through, with the portal's fail-over
// hours set: the session ends, and the connects within those hours use the
// TLS tunnel at once.
TEST_F(SslTunnel, DeadEspTunnelFailsOverToTlsForTheNextConnect) {
    agent_config_ = "<ipsec-failover-ssl>1</ipsec-failover-ssl>";
    // The ESP end answers the keep-alives (it has no device of its own: the
    // TLS tunnel's end owns the inside address).
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.gw-address", "10.99.0.254"}, {"esp.gw-address", "10.99.0.254"}}));
    ASSERT_TRUE(Connected()) << HostErr();
    EXPECT_GT(esp_report_.counter("esp_in"), 0);
    ASSERT_TRUE(TunnelRequestLines().empty()) << ClientLog();

    ASSERT_NO_FATAL_FAILURE(DropUdpAtTheGateway());
    EXPECT_EQ(HostExit(), 1) << HostErr();
    EXPECT_TRUE(ClientLogged("IPSec tunnel should failover to SSL")) << ClientLog();
    EXPECT_FALSE(InterfaceLeft());

    ASSERT_TRUE(Connected()) << HostErr();
    EXPECT_TRUE(ClientLogged("IPSec failover SSL will be expired in")) << ClientLog();
    EXPECT_EQ(TunnelRequestLines().size(), 1u);
    EXPECT_EQ(Ping(), 0) << HostErr();
    kill(host_.pid(), SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
}

struct EndCase {
    const char* name;
    const char* commands;
    const char* ending;  // after "connection ended: gateway 10.200.1.2"
};

class SslTunnelEnd : public SslTunnel, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SslTunnelEnd, TheGatewayEndsTheSessionAndTheConnectionSaysWhy) {
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}}));
    ASSERT_TRUE(Connected()) << HostErr();
    ASSERT_EQ(Ping(), 0) << HostErr();
    Command(GetParam().commands);
    EXPECT_EQ(HostExit(), 1) << HostErr();
    EXPECT_TRUE(HostSaid(std::string("tirnel-host: connection ended: gateway ") + kGatewayOuter + GetParam().ending))
        << HostErr();
    // A session the gateway ended is not opened again.
    EXPECT_EQ(TunnelRequestLines().size(), 1u);
    EXPECT_FALSE(InterfaceLeft());
}

INSTANTIATE_TEST_SUITE_P(Ends, SslTunnelEnd,
                         ::testing::Values(EndCase{"Logout", "logout\n", " logged the session out\n"},
                                           EndCase{"Lifetime", "lifetime\nend\n",
                                                   " ended the session: its login lifetime expired\n"},
                                           EndCase{"Inactivity", "inactivity\nend\n",
                                                   " ended the session after inactivity\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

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
#include <regex>
#include <string>
#include <vector>

#include "ssl_tunnel_netns.h"
#include "test_support.h"
#include "tunnel_host_netns.h"

namespace {

using namespace kovtest::ssl_tunnel;

class SslTunnel : public SslTunnelNetns {};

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
    EXPECT_TRUE(kovtest::wait_until(
        [&] { return ssl_report_.counter("to_tun") > 0 && ssl_report_.counter("from_tun") > 0; }))
        << ssl_report_.text();
    EXPECT_EQ(ssl_report_.counter("bad_frames"), 0);
    // The keep-alives go and come back.
    EXPECT_TRUE(kovtest::wait_until([&] { return ssl_report_.counter("keepalives") >= 2; }, std::chrono::minutes(1)));
    // A frame of an unknown type is dropped and the tunnel goes on.
    Command("bad-type\n");
    EXPECT_TRUE(kovtest::wait_until([&] { return ClientLogged("unknown type"); }, std::chrono::minutes(1)));
    EXPECT_EQ(Ping(), 0) << HostErr();
    // No secret in the client's log.
    EXPECT_EQ(ClientLog().find("Zm9v"), std::string::npos);

    host_.send_signal(SIGINT);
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
    // The tunnel's connection is marked as the tunnel's own (the channel's
    // rule set lets it through whatever way it leaves).
    const std::string connections =
        kovtest::command_output(std::string("ss -tnHe state established dst ") + kGatewayOuter + ":443");
    EXPECT_NE(connections.find("fwmark:0x7270"), std::string::npos) << connections;
    // A program bound to the outer device passes the session's routes by,
    // not its rule set: the pings are dropped, and the ending line counts
    // them.
    EXPECT_NE(kovtest::run_command(std::string("ping -c 3 -i 0.2 -W 1 -I kv0 ") + kGatewayInside + " > /dev/null 2>&1"),
              0);
    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_TRUE(HostSaid("tirnel-host: disconnected after ")) << HostErr();
    EXPECT_TRUE(HostSaid(", 3 packets for the VPN's networks dropped on their way around the tunnel\n")) << HostErr();
    EXPECT_FALSE(HostSaid("dropped at the tunnel's socket")) << "a TLS tunnel has no datagram socket: " << HostErr();
    EXPECT_FALSE(HostSaid("closed by the peer")) << "the host's own disconnect closed the stream: " << HostErr();
}

// The connect measures the tunnel's latency with a keep-alive sent as the
// TLS tunnel starts. The host's keep-alive timer is off, so each keep-alive
// the gateway sees is one the tunnel sent of itself: the first has reached
// the gateway when the host reports the connection, and the latency the
// gateway is told (with the host information check) is one measured, not
// the -1 of an echo that never came.
TEST_F(SslTunnel, FirstKeepAliveGoesAsTheTunnelStartsAndGivesTheLatency) {
    keep_alive_ms_ = "0";
    portal_more_ = "  <hip-collection>\n    <hip-report-interval>3600</hip-report-interval>\n"
                   "    <collect-hip-data>yes</collect-hip-data>\n  </hip-collection>\n";
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}}));
    ASSERT_TRUE(Connected()) << HostErr();
    EXPECT_TRUE(kovtest::wait_until([&] { return ssl_report_.counter("keepalives") >= 1; })) << ssl_report_.text();

    ASSERT_TRUE(kovtest::wait_until(
        [&] { return !peer_->requests("/ssl-vpn/hipreportcheck.esp").empty() || !host_.running(); },
        std::chrono::minutes(2)))
        << HostErr();
    const std::vector<kovtest::PeerRequest> checks = peer_->requests("/ssl-vpn/hipreportcheck.esp");
    ASSERT_FALSE(checks.empty()) << HostErr();
    const std::string latency = checks.front().field("posttunnellatency");
    EXPECT_TRUE(std::regex_match(latency, std::regex("[0-9]+ms"))) << "posttunnellatency=" << latency;
    EXPECT_EQ(Ping(), 0) << HostErr();

    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_FALSE(InterfaceLeft());
}

// Packets both ways as fast as they go while keep-alives leave every 20 ms
// from another thread: the records reach the gateway in the order they were
// sealed (a record out of order would end its TLS connection).
TEST_F(SslTunnel, FloodWithKeepAlivesKeepsTheRecordsInOrder) {
    static constexpr char kKeepAliveTimeout[] = "Tunnel is down due to keep-alive timeout.";
    keep_alive_ms_ = "20";
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}, {"ssltunnel.chunks", "odd"}}));
    ASSERT_TRUE(Connected()) << HostErr();
    kovtest::run_command(std::string("ping -f -c 1500 -s 1200 -w 60 ") + kGatewayInside + " > /dev/null");
    EXPECT_TRUE(kovtest::wait_until([&] { return ssl_report_.counter("to_tun") > 500; })) << ssl_report_.text();
    // The keep-alives go on after the flood: how many left during it
    // depends on the machine's speed.
    EXPECT_TRUE(kovtest::wait_until([&] { return ssl_report_.counter("keepalives") > 10; }))
        << ssl_report_.counter("keepalives");
    EXPECT_EQ(ssl_report_.counter("bad_frames"), 0);
    // On a loaded machine the peer can answer five keep-alives in a row too
    // late, and the tunnel is then rightly restarted as dead. A tunnel ended
    // for any other cause (a record out of order ends the TLS connection)
    // shows as a tunnel more than the time-outs account for. The log line of
    // a time-out and the peer's count of the new tunnel come at different
    // moments: the two are compared once they agree, or at the deadline.
    auto timeouts = [&] {
        const std::string log = ClientLog();
        int count = 0;
        for (size_t at = log.find(kKeepAliveTimeout); at != std::string::npos;
             at = log.find(kKeepAliveTimeout, at + 1))
            ++count;
        return count;
    };
    long tunnels = 0;
    int ended = 0;
    kovtest::wait_until([&] {
        ended = timeouts();
        tunnels = ssl_report_.counter("tunnels");
        return tunnels == 1 + ended;
    });
    EXPECT_EQ(tunnels, 1 + ended) << ClientLog();
    EXPECT_EQ(Ping(), 0) << HostErr() << ssl_report_.text();
    EXPECT_FALSE(HostSaid("connection ended")) << HostErr();
    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
}

// A gateway that stops answering the keep-alives while the packets flood
// both ways: the client gives the tunnel up as dead, opens a new one, and
// the traffic crosses the new tunnel.
TEST_F(SslTunnel, TunnelRestartedAfterKeepAliveTimeOutCarriesTrafficAgain) {
    keep_alive_ms_ = "20";
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}, {"ssltunnel.chunks", "odd"}}));
    ASSERT_TRUE(Connected()) << HostErr();
    kovtest::ChildProcess flood;
    ASSERT_TRUE(flood.start({"ping", "-n", "-f", "-s", "1200", "-w", "120", kGatewayInside},
                            kovtest::ChildProcess::Options{}));
    ASSERT_TRUE(kovtest::wait_until([&] { return ssl_report_.counter("to_tun") > 100; }));
    Command("mute\n");
    ASSERT_TRUE(kovtest::wait_until([&] { return ssl_report_.counter("tunnels") >= 2; })) << ClientLog();
    const long before = ssl_report_.counter("to_tun");
    EXPECT_TRUE(kovtest::wait_until([&] { return ssl_report_.counter("to_tun") > before + 100; }))
        << HostErr() << ClientLog();
    flood.send_signal(SIGINT);
    flood.wait();
    // The echo replies cross the new tunnel too.
    EXPECT_EQ(Ping(), 0) << HostErr() << ssl_report_.text();
    EXPECT_TRUE(ClientLogged("Tunnel is down due to keep-alive timeout.")) << ClientLog();
    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
}

TEST_F(SslTunnel, RefusedCookieFailsTheConnectWithItsReason) {
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"gateway.ipsec", "off"}, {"ssltunnel.refuse", "on"}}));
    EXPECT_FALSE(Connected());
    EXPECT_NE(HostExit(), 0);
    EXPECT_TRUE(kovtest::wait_until([&] { return ssl_report_.counter("refused") >= 1; }));
    EXPECT_EQ(ssl_report_.counter("refused"), 1);
    EXPECT_TRUE(ClientLogged("sslvpn connection received invalid authentication cookie")) << ClientLog();
    EXPECT_TRUE(ClientLogged("sslvpn failed to start")) << ClientLog();
    EXPECT_TRUE(HostSaid(std::string("tirnel-host: connection ended: gateway ") + kGatewayOuter +
                         " refused the session's cookie for the TLS tunnel\n"))
        << HostErr();
    EXPECT_FALSE(InterfaceLeft());
}

// ESP gets no answer and the TLS tunnel tried next fails: the ending says
// both, in the order they happened.
TEST_F(SslTunnel, RefusedCookieAfterUnansweredEspNamesBothSteps) {
    ASSERT_NO_FATAL_FAILURE(DropUdpAtTheGateway());
    ASSERT_NO_FATAL_FAILURE(StartPeer({{"ssltunnel.refuse", "on"}}));
    EXPECT_FALSE(Connected());
    EXPECT_EQ(HostExit(), 1) << HostErr();
    EXPECT_GT(DroppedUdp(), 0);
    EXPECT_EQ(kovtest::last_line(HostErr()), std::string("tirnel-host: connection ended: ESP to gateway ") +
                                                 kGatewayOuter + " got no answer, so TLS was tried: gateway " +
                                                 kGatewayOuter + " refused the session's cookie for the TLS tunnel\n")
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
    EXPECT_EQ(kovtest::last_line(err),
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
    host_.send_signal(SIGINT);
    EXPECT_EQ(HostExit(), 0) << HostErr();
    EXPECT_TRUE(HostSaid("tirnel-host: disconnected after ")) << HostErr();
    EXPECT_FALSE(HostSaid("dropped at the tunnel's socket")) << "a TLS tunnel has no datagram socket: " << HostErr();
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
